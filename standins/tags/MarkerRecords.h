// Tag detections as a marker list in the system's marker record layout (20
// values per marker): 0 model id (the tag's id), 1 seen (1) or not (0), 2
// and 3 pixel column and row of the tag's centre (-1 when not seen), 4
// confidence, 5 the decision margin truncated, 6 the bits corrected, 7 the
// frame's checksum (frameChecksum), 8 to 19 the tag's pose in the camera frame, three rows of
// [R(r,0) R(r,1) R(r,2) p(r)] with p in millimetres.
#pragma once

#include "TagDetector.h"

#include <vector>

namespace standins
{
constexpr std::size_t kMarkerRecordLength = 20;

// The list for one frame: empty without detections. Otherwise the tag of id
// `selected` first, then the others by id; when that tag was not seen but
// others were, its record comes first all the same, unseen, with confidence
// 0 and the identity pose, so that no other tag takes its place in front.
void markerRecords(const std::vector<TagDetection>& detections, int selected, std::uint32_t frame_checksum,
                   std::vector<double>& out);
}  // namespace standins
