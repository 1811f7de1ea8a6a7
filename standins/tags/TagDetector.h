// Finds AprilTag markers (family 36h11) in the system's image buffer and
// estimates each one's pose in the camera frame with the tag library's own
// detector and pose estimator (orthogonal iteration from the homography),
// given the camera's intrinsics and the tags' size. Owns the library's
// detector; one thread at a time.
#pragma once

#include "CameraModel.h"

#include <hrpUtil/Eigen3d.h>

#include <cstdint>
#include <string>
#include <vector>

struct apriltag_detector;
struct apriltag_family;

namespace standins
{
struct TagDetection
{
  int id;
  double decision_margin;  // the library's measure of how clearly the code was read
  int hamming;             // bits corrected
  double confidence;       // confidenceOf(decision_margin)
  double corners_px[4][2]; // image corners (u, v) of the black square
  hrp::Vector3 p_m;        // pose of the tag in the camera frame (tag frame as TagInCamera)
  hrp::Matrix33 R;
  double pose_error;       // the estimator's object-space error
};

// 1 - exp(-margin / kMarginScale): above 0.9 from a margin of 58 (a clearly
// read code; a sharp tag at full contrast gives about 190), below for a code
// read at a quarter of that contrast or less.
constexpr double kMarginScale = 25.0;
double confidenceOf(double decision_margin);

// A 24-bit checksum of a frame's pixels (FNV-1a folded), so that a marker
// list can name the frame it came from; exact in a double and in an int.
std::uint32_t frameChecksum(const std::int32_t* pixels, std::size_t count);

class TagDetector
{
 public:
  enum class Frame
  {
    kImage,    // a frame: detections were made (possibly none)
    kNoImage,  // -1 in every element: the buffer's "no image"
    kShort,    // not width x height values
    kCorrupt   // a value that is not a packed RGB value (0 to 0xFFFFFF)
  };

  // tag_size_m: edge of a tag's black square.
  TagDetector(const CameraModel& camera, double tag_size_m);
  ~TagDetector();
  TagDetector(const TagDetector&) = delete;
  TagDetector& operator=(const TagDetector&) = delete;

  const CameraModel& camera() const { return m_camera; }

  // Reads pixels[0 .. count-1] (packed RGB, rows from the top) and, for a
  // frame, replaces `out` by its detections, ordered by id. For any other
  // result `out` is left as it is.
  Frame detect(const std::int32_t* pixels, std::size_t count, std::vector<TagDetection>& out);

 private:
  CameraModel m_camera;
  double m_tag_size_m;
  apriltag_family* m_family;
  apriltag_detector* m_detector;
  std::vector<std::uint8_t> m_grey;
};
}  // namespace standins
