// The tag detector against ground truth: tags rendered at known poses by the
// camera stand-in's renderer, found and their poses estimated by the tag
// library. Distances 0.2 to 0.6 m and tilts up to 45 degrees, clean and with
// noise and blur; a tag half outside the image; two tags in one frame; bad
// frames; the marker list built from the detections.
#include "MarkerRecords.h"
#include "TagDetector.h"
#include "TagRenderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <vector>

namespace
{
using standins::CameraModel;
using standins::ImageEffects;
using standins::TagDetection;
using standins::TagDetector;
using standins::TagInCamera;
using standins::TagRenderer;

constexpr double kTagSize = standins::kTagSize_m;
constexpr double kDeg = M_PI / 180.0;

// The model's camera: 640 x 480, 0.8 rad vertical field of view.
CameraModel camera() { return CameraModel::pinhole(640, 480, 0.8, 0.05, 2.0); }

struct PoseError
{
  double position_mm;
  double rotation_deg;
};

// The position error is the distance between the two positions, so 0.0003 m off gives 0.3 mm. The
// transposed true rotation times the found one is the rotation left between them, and the length
// of its rotation vector is the angle, whatever the axis.
PoseError errorOf(const TagInCamera& truth, const TagDetection& found)
{
  return {1000.0 * (found.p_m - truth.p_m).norm(), hrp::omegaFromRot(truth.R.transpose() * found.R).norm() / kDeg};
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Uses a new renderer and detector per call, so no state passes from one case to the next. A
// failed expectation here does not stop the caller.
std::vector<TagDetection> detect(const std::vector<TagInCamera>& tags, const ImageEffects& effects)
{
  TagRenderer renderer(camera(), kTagSize, effects);
  TagDetector detector(camera(), kTagSize);
  std::vector<std::int32_t> image(640 * 480);
  renderer.render(tags, image.data());
  std::vector<TagDetection> found;
  EXPECT_EQ(detector.detect(image.data(), image.size(), found), TagDetector::Frame::kImage);
  return found;
}

struct Condition
{
  const char* name;
  ImageEffects effects;
  // Bounds on the median and the largest error over the grid.
  PoseError median, max;
};

class GroundTruth : public ::testing::TestWithParam<Condition>
{
};

// Each distance with the tag ahead and off the axis, facing the camera and
// tilted by 15, 30 and 45 degrees about three axes.
TEST_P(GroundTruth, PoseErrorOverDistancesAndTilts)
{
  const Condition& c = GetParam();
  std::vector<double> position, rotation;
  int missed = 0, cases = 0;
  // The 1e-9 keeps the 0.6 m step in the grid should the repeated additions of 0.1 end slightly
  // above it. The grid has 5 distances x 2 offsets x 10 poses = 100 frames.
  for (double distance = 0.2; distance <= 0.6 + 1e-9; distance += 0.1)
    for (double offset : {0.0, 0.25})
      for (double tilt : {0.0, 15.0, 30.0, 45.0})
        for (const hrp::Vector3& axis : {hrp::Vector3(1, 0, 0), hrp::Vector3(0, 1, 0), hrp::Vector3(1, 1, 0)})
        {
          // Without tilt the three axes describe the same pose, so only (1, 0, 0) is kept: 1 + 3 x
          // 3 = 10 poses for each distance and offset.
          if (tilt == 0.0 && axis.y() != 0.0)
            continue;
          // A quarter of the way to the image's edge along x and y.
          const double reach = offset * distance * std::tan(0.4);
          // The camera looks along its negative z axis, hence -distance. 0.4 is half the 0.8 rad
          // field of view, so at 0.6 m the offset of 0.25 gives reach = 0.25 * 0.6 * 0.423 = 0.063
          // m. The turn of 0.3 rad is applied first, about the tag's own normal, then the tilt.
          const TagInCamera truth{3, hrp::Vector3(reach, -reach, -distance),
                                  hrp::rodrigues(axis.normalized(), tilt * kDeg) * hrp::rotFromRpy(0, 0, 0.3)};
          ++cases;
          const std::vector<TagDetection> found = detect({truth}, c.effects);
          if (found.size() != 1 || found[0].id != 3)
          {
            ++missed;
            ADD_FAILURE() << c.name << ": not found at " << distance << " m, tilt " << tilt << " deg";
            continue;
          }
          const PoseError e = errorOf(truth, found[0]);
          position.push_back(e.position_mm);
          rotation.push_back(e.rotation_deg);
        }
  const double max_position = *std::max_element(position.begin(), position.end());
  const double max_rotation = *std::max_element(rotation.begin(), rotation.end());
  std::printf("%s, %d frames: position error median %.2f mm, max %.2f mm; rotation error median %.2f deg, max %.2f deg\n",
              c.name, cases, median(position), max_position, median(rotation), max_rotation);
  EXPECT_EQ(missed, 0) << "of " << cases << " frames";
  EXPECT_LT(median(position), c.median.position_mm);
  EXPECT_LT(max_position, c.max.position_mm);
  EXPECT_LT(median(rotation), c.median.rotation_deg);
  EXPECT_LT(max_rotation, c.max.rotation_deg);
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Condition's namespace;
// without it a failing case would show the parameter as raw bytes.
void PrintTo(const Condition& c, std::ostream* os)
{
  *os << c.name;
}

ImageEffects noisyAndBlurred()
{
  ImageEffects e;
  e.blur_sd_px = 1.0;
  e.noise_sd = 6.0;
  return e;
}

INSTANTIATE_TEST_SUITE_P(Images, GroundTruth,
                         ::testing::Values(Condition{"clean", ImageEffects{}, {0.3, 0.3}, {3.0, 3.0}},
                                           Condition{"noise 6, blur 1 px", noisyAndBlurred(), {0.4, 0.4}, {4.0, 4.0}}),
                         [](const ::testing::TestParamInfo<Condition>& info) {
                           // Test names may hold only letters, digits and underscores, which rules
                           // out the condition's own name with its spaces and comma. A third
                           // condition would need another name here, since duplicates are
                           // rejected.
                           return std::string(info.index == 0 ? "Clean" : "NoiseAndBlur");
                         });

TEST(TagDetection, ATagHalfOutsideTheImageIsNotMistaken)
{
  // Tag 1 straddles the right edge; tag 2 is whole.
  const double z = -0.3;
  // By the pinhole relation, a point 320 px (half the image's width) from the centre lies at x =
  // 320 / fx * 0.3 when it is 0.3 m away, which puts the middle of tag 1 on the edge.
  const double edge_x = 320.0 / camera().fx * 0.3;
  const TagInCamera half{1, hrp::Vector3(edge_x, 0.0, z), hrp::Matrix33::Identity()};
  const TagInCamera whole{2, hrp::Vector3(-0.05, 0.0, z), hrp::Matrix33::Identity()};
  const std::vector<TagDetection> found = detect({half, whole}, ImageEffects{});
  ASSERT_FALSE(found.empty());
  for (const TagDetection& d : found)
  {
    ASSERT_TRUE(d.id == 1 || d.id == 2) << "id " << d.id;
    const PoseError e = errorOf(d.id == 1 ? half : whole, d);
    EXPECT_LT(e.position_mm, 2.0) << "id " << d.id;
    EXPECT_LT(e.rotation_deg, 5.0) << "id " << d.id;
  }
  // Together with the count of one below, this says that tag 2 is the single detection; the bounds
  // in the loop would judge tag 1 too if it were read.
  EXPECT_EQ(found.back().id, 2) << "the whole tag is found";
  EXPECT_EQ(found.size(), 1u) << "a tag cut in half is not read";
}

TEST(TagDetection, TwoTagsInOneFrameEachWithItsPose)
{
  const TagInCamera left{0, hrp::Vector3(-0.06, 0.02, -0.35), hrp::rotFromRpy(0.3, -0.2, 0.1)};
  const TagInCamera right{2, hrp::Vector3(0.07, -0.03, -0.45), hrp::rotFromRpy(-0.4, 0.5, 1.2)};
  // The tags go in with id 2 first and are expected back in ascending order of id.
  const std::vector<TagDetection> found = detect({right, left}, ImageEffects{});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, 0);
  EXPECT_EQ(found[1].id, 2);
  for (const TagDetection& d : found)
  {
    const PoseError e = errorOf(d.id == 0 ? left : right, d);
    EXPECT_LT(e.position_mm, 1.0) << "id " << d.id;
    EXPECT_LT(e.rotation_deg, 1.0) << "id " << d.id;
    EXPECT_GT(d.confidence, 0.9) << "id " << d.id;
  }
}

TEST(TagDetection, ConfidenceIsHighForAClearCodeAndLowForABarelyReadOne)
{
  const TagInCamera tag{0, hrp::Vector3(0.0, 0.0, -0.3), hrp::rotFromRpy(0.4, 0.0, 0.0)};
  const std::vector<TagDetection> clear = detect({tag}, ImageEffects{});
  ASSERT_EQ(clear.size(), 1u);
  EXPECT_GT(clear[0].confidence, 0.99) << "margin " << clear[0].decision_margin;
  // Dim, blurred and noisy: still read, but with a small margin.
  ImageEffects poor;
  poor.exposure = 0.25;
  poor.blur_sd_px = 2.0;
  poor.noise_sd = 3.0;
  const std::vector<TagDetection> barely = detect({tag}, poor);
  ASSERT_EQ(barely.size(), 1u);
  EXPECT_LT(barely[0].confidence, 0.9) << "margin " << barely[0].decision_margin;
  EXPECT_GT(barely[0].confidence, 0.0);
  EXPECT_DOUBLE_EQ(standins::confidenceOf(0.0), 0.0);
  EXPECT_GT(standins::confidenceOf(2.31 * standins::kMarginScale), 0.9);
}

TEST(TagDetection, TheFrameChecksumTellsFramesApart)
{
  std::vector<std::int32_t> a(640 * 480, 0x808080), b = a;
  b[12345] = 0x808081;
  EXPECT_NE(standins::frameChecksum(a.data(), a.size()), standins::frameChecksum(b.data(), b.size()));
  EXPECT_EQ(standins::frameChecksum(a.data(), a.size()), standins::frameChecksum(a.data(), a.size()));
  // Below 2^24 the checksum is exact in the double that a marker record stores it in.
  EXPECT_LT(standins::frameChecksum(b.data(), b.size()), 1u << 24);
}

TEST(TagDetection, BadFramesLeaveTheDetectionsAlone)
{
  TagDetector detector(camera(), kTagSize);
  std::vector<TagDetection> found(1);
  // Id 42 marks the entry, so a bad frame that cleared or refilled the list would show in the
  // checks below.
  found[0].id = 42;
  std::vector<std::int32_t> image(640 * 480, 0x404040);
  EXPECT_EQ(detector.detect(image.data(), image.size() - 1, found), TagDetector::Frame::kShort);
  // One above 0xffffff, the largest value that 24 bits hold.
  image[1000] = 0x1000000;
  EXPECT_EQ(detector.detect(image.data(), image.size(), found), TagDetector::Frame::kCorrupt);
  // One negative element makes the frame corrupt; it takes -1 in every element to mean no image.
  image[1000] = -7;
  EXPECT_EQ(detector.detect(image.data(), image.size(), found), TagDetector::Frame::kCorrupt);
  std::fill(image.begin(), image.end(), -1);
  EXPECT_EQ(detector.detect(image.data(), image.size(), found), TagDetector::Frame::kNoImage);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, 42);
  // A plain frame is a frame: no tags.
  std::fill(image.begin(), image.end(), 0x808080);
  EXPECT_EQ(detector.detect(image.data(), image.size(), found), TagDetector::Frame::kImage);
  EXPECT_TRUE(found.empty());
}

// The fractions in the margin and the pixel positions let a test tell truncation from rounding:
// 150.7 must become 150. With all corners equal, their mean is simply (u, v).
TagDetection detection(int id, double u, double v)
{
  TagDetection d{};
  d.id = id;
  d.decision_margin = 150.7;
  d.hamming = 1;
  d.confidence = 0.99;
  for (auto& corner : d.corners_px)
  {
    corner[0] = u;
    corner[1] = v;
  }
  d.R = hrp::rotFromRpy(0.1, 0.2, 0.3);
  d.p_m = hrp::Vector3(0.01, -0.02, -0.1 * (id + 1));
  return d;
}

TEST(MarkerRecords, SelectedTagFirstOthersByIdEmptyWithoutTags)
{
  const std::vector<TagDetection> seen = {detection(0, 10.6, 20.2), detection(2, 30, 40), detection(3, 50, 60)};
  struct Case
  {
    int selected;
    std::vector<int> ids;  // record order
    bool selected_seen;
  };
  // Selecting 1, which is not among the tags seen, still puts a record for it in front, with 0 as
  // its second value and as its confidence, so that list has 4 x 20 = 80 values.
  for (const Case& c : {Case{2, {2, 0, 3}, true}, Case{0, {0, 2, 3}, true}, Case{1, {1, 0, 2, 3}, false}})
  {
    std::vector<double> out;
    standins::markerRecords(seen, c.selected, 0xabcdef, out);
    ASSERT_EQ(out.size(), c.ids.size() * 20) << "selected " << c.selected;
    for (std::size_t k = 0; k < c.ids.size(); ++k)
      EXPECT_EQ(out[20 * k], c.ids[k]) << "record " << k << ", selected " << c.selected;
    EXPECT_EQ(out[4], c.selected_seen ? 0.99 : 0.0);
    EXPECT_EQ(out[1], c.selected_seen ? 1.0 : 0.0);
    for (std::size_t k = 0; k < c.ids.size(); ++k)
      EXPECT_EQ(out[20 * k + 7], double(0xabcdef)) << "the frame's checksum, record " << k;
  }
  std::vector<double> out;
  standins::markerRecords(seen, 0, 17, out);
  const hrp::Matrix33 R = hrp::rotFromRpy(0.1, 0.2, 0.3);
  const std::vector<double> first(out.begin(), out.begin() + 20);
  // One record: id, seen flag, pixel position cut to whole numbers (10.6 to 10), confidence,
  // margin, hamming, checksum, then three rows of rotation plus position in millimetres. For id 0
  // the z of -0.1 m gives -100.
  const std::vector<double> expected = {0, 1, 10, 20, 0.99, 150, 1, 17,
                                        R(0, 0), R(0, 1), R(0, 2), 10.0,
                                        R(1, 0), R(1, 1), R(1, 2), -20.0,
                                        R(2, 0), R(2, 1), R(2, 2), -100.0};
  for (std::size_t i = 0; i < 20; ++i)
    EXPECT_NEAR(first[i], expected[i], 1e-12) << "element " << i;
  // out still holds 60 values from the call above, so this also shows that old records are
  // dropped. With no tags at all the selected one gets no record either.
  standins::markerRecords({}, 0, 17, out);
  EXPECT_TRUE(out.empty());
}
}  // namespace
