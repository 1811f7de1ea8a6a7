#include "TagDetector.h"

#include <apriltag/apriltag.h>
#include <apriltag/apriltag_pose.h>
#include <apriltag/tag36h11.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace standins
{
double confidenceOf(double decision_margin)
{
  return decision_margin > 0.0 ? 1.0 - std::exp(-decision_margin / kMarginScale) : 0.0;
}

std::uint32_t frameChecksum(const std::int32_t* pixels, std::size_t count)
{
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < count; ++i)
  {
    hash ^= static_cast<std::uint32_t>(pixels[i]);
    hash *= 16777619u;
  }
  return (hash >> 24) ^ (hash & 0xffffff);
}

TagDetector::TagDetector(const CameraModel& camera, double tag_size_m)
    : m_camera(camera),
      m_tag_size_m(tag_size_m),
      m_family(tag36h11_create()),
      m_detector(apriltag_detector_create()),
      m_grey(static_cast<std::size_t>(camera.width) * camera.height)
{
  apriltag_detector_add_family(m_detector, m_family);
  // One thread; quads found at 1/1.5 of the resolution (the corners are
  // refined at full resolution; at half resolution a 40 mm tag 0.6 m away
  // and tilted by 45 degrees is lost) on a slightly smoothed image, which
  // keeps pixel noise from splitting the segmentation: about 2 ms a clean
  // frame, 6 ms a noisy one.
  m_detector->nthreads = 1;
  m_detector->quad_decimate = 1.5f;
  m_detector->quad_sigma = 0.8f;
}

TagDetector::~TagDetector()
{
  apriltag_detector_destroy(m_detector);
  tag36h11_destroy(m_family);
}

TagDetector::Frame TagDetector::detect(const std::int32_t* pixels, std::size_t count, std::vector<TagDetection>& out)
{
  if (count != m_grey.size())
    return Frame::kShort;
  bool all_missing = true, corrupt = false;
  for (std::size_t i = 0; i < count; ++i)
  {
    const std::int32_t rgb = pixels[i];
    all_missing = all_missing && rgb == -1;
    corrupt = corrupt || rgb < 0 || rgb > 0xffffff;
    // Luma, with weights that sum to 256.
    m_grey[i] = static_cast<std::uint8_t>((77 * ((rgb >> 16) & 0xff) + 150 * ((rgb >> 8) & 0xff) + 29 * (rgb & 0xff)) >> 8);
  }
  if (all_missing)
    return Frame::kNoImage;
  if (corrupt)
    return Frame::kCorrupt;

  image_u8_t image{m_camera.width, m_camera.height, m_camera.width, m_grey.data()};
  zarray_t* found = apriltag_detector_detect(m_detector, &image);
  out.clear();
  // The library's camera frame has +Y down and +Z ahead, its tag frame +Y
  // down and +Z into the tag: both are ours turned by pi about X.
  const hrp::Matrix33 flip = hrp::Vector3(1.0, -1.0, -1.0).asDiagonal();
  for (int i = 0; i < zarray_size(found); ++i)
  {
    apriltag_detection_t* det = nullptr;
    zarray_get(found, i, &det);
    apriltag_detection_info_t info{det, m_tag_size_m, m_camera.fx, m_camera.fy, m_camera.cx, m_camera.cy};
    apriltag_pose_t pose{nullptr, nullptr};
    TagDetection d;
    d.pose_error = estimate_tag_pose(&info, &pose);
    d.id = det->id;
    d.decision_margin = det->decision_margin;
    d.hamming = det->hamming;
    d.confidence = confidenceOf(det->decision_margin);
    for (int c = 0; c < 4; ++c)
    {
      d.corners_px[c][0] = det->p[c][0];
      d.corners_px[c][1] = det->p[c][1];
    }
    hrp::Matrix33 R;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        R(r, c) = MATD_EL(pose.R, r, c);
    d.R = flip * R * flip;
    d.p_m = flip * hrp::Vector3(MATD_EL(pose.t, 0, 0), MATD_EL(pose.t, 1, 0), MATD_EL(pose.t, 2, 0));
    // Debian's library exports no matd_destroy; a matd_t is one allocation
    // (its elements are a flexible array member), which free() releases.
    std::free(pose.R);
    std::free(pose.t);
    out.push_back(d);
  }
  apriltag_detections_destroy(found);
  std::sort(out.begin(), out.end(), [](const TagDetection& a, const TagDetection& b) { return a.id < b.id; });
  return Frame::kImage;
}
}  // namespace standins
