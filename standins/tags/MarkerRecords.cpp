/*
 * Flattens one frame's tag detections into consecutive 20-value records. markerRecords clears the
 * output, then makes one pass for the selected id and one for the rest, so input order survives
 * within each group.
 */
#include "MarkerRecords.h"

#include <cmath>

namespace standins
{
namespace
{
void appendRecord(const TagDetection& d, double frame, std::vector<double>& out)
{
  double centre_u = 0.0, centre_v = 0.0;
  for (const auto& corner : d.corners_px)
  {
    centre_u += corner[0] / 4.0;
    centre_v += corner[1] / 4.0;
  }
  // Truncation drops the fraction: corner columns 100, 140, 141 and 101 average 120.5 and are
  // stored as 120.
  const double head[8] = {double(d.id), 1.0, std::trunc(centre_u), std::trunc(centre_v), d.confidence,
                          std::trunc(d.decision_margin), double(d.hamming), frame};
  out.insert(out.end(), head, head + 8);
  for (int r = 0; r < 3; ++r)
  {
    const double row[4] = {d.R(r, 0), d.R(r, 1), d.R(r, 2), 1000.0 * d.p_m(r)};
    out.insert(out.end(), row, row + 4);
  }
}
}  // namespace

void markerRecords(const std::vector<TagDetection>& detections, int selected, std::uint32_t frame_checksum,
                   std::vector<double>& out)
{
  // A double holds every 32-bit value exactly, so the checksum loses nothing.
  const double frame = frame_checksum;
  out.clear();
  if (detections.empty())
    return;
  bool seen = false;
  // No break here: if the selected id was detected twice, both records lead the list.
  for (const TagDetection& d : detections)
    if (d.id == selected)
    {
      appendRecord(d, frame, out);
      seen = true;
    }
  if (!seen)
  {
    const double unseen[kMarkerRecordLength] = {double(selected), 0, -1, -1, 0, 0, 0, frame, 1, 0, 0, 0,
                                                0, 1, 0, 0, 0, 0, 1, 0};
    out.insert(out.end(), unseen, unseen + kMarkerRecordLength);
  }
  for (const TagDetection& d : detections)
    if (d.id != selected)
      appendRecord(d, frame, out);
}
}  // namespace standins
