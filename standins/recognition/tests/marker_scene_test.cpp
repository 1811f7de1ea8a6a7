// The recognition stand-in's geometry on the robot model: markers seen from
// the camera on J6 (looking along its local -Z, +Y up), records in the
// 20-value layout, the selected marker first, the view volume.
#include "MarkerScene.h"

#include <hrpModel/Link.h>
#include <hrpModel/VrmlBodyLoader.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{
using standins::MarkerPlacement;
using standins::MarkerScene;

const std::string kModel = std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";
// The console's initial pose on the full 9-joint vector (arm joints 2 to 7).
const std::vector<double> kInitialPose = {0, 0, 0, 0.2, 2.0, 0, -0.6, 0, 0};

// Reads the model anew on each call, so angles set on one body never reach another. A failed load
// is reported but does not stop the test, since the fatal assertions need a function that returns
// nothing.
hrp::BodyPtr loadModel()
{
  hrp::BodyPtr body(new hrp::Body);
  std::string error;
  EXPECT_TRUE(hrp::loadBodyFromVrmlFile(body, kModel, &error)) << error;
  return body;
}

// The placement that puts a marker at `offset` (pose in the J6 frame) when the
// robot stands at q.
MarkerPlacement placeRelativeToJ6(int model_id, const std::vector<double>& q, const hrp::Vector3& p_j6_marker,
                                  const hrp::Matrix33& R_j6_marker)
{
  hrp::BodyPtr body = loadModel();
  // q needs an entry for each joint of the model. Forward kinematics must follow before J6's pose
  // is read, as setting q alone leaves that pose stale.
  for (int i = 0; i < body->numJoints(); ++i)
    body->joint(i)->q = q[i];
  body->calcForwardKinematics();
  const hrp::Link* j6 = body->link("J6");
  const hrp::Vector3 p = j6->p + j6->R * p_j6_marker;
  const hrp::Vector3 rpy = hrp::rpyFromRot(j6->R * R_j6_marker);
  return {model_id, {p.x(), p.y(), p.z(), rpy.x(), rpy.y(), rpy.z()}};
}

// The reference pose of the console's key 3: the marker 103.5 mm along J6's z,
// facing it.
hrp::Matrix33 referenceAttitude()
{
  hrp::Matrix33 R;
  // Filled row by row. Read by columns, the marker's x axis lies along J6's -y, its y along -x and
  // its z along -z, back towards the link.
  R << 0, -1, 0, -1, 0, 0, 0, 0, -1;
  return R;
}

TEST(MarkerScene, MarkerAtTheReferencePoseSitsOnTheCameraAxis)
{
  const MarkerPlacement placed =
      placeRelativeToJ6(0, kInitialPose, hrp::Vector3(-0.030, 0.005, 0.1035), referenceAttitude());
  MarkerScene scene(loadModel(), {placed}, {});
  // The scene stands in the same pose the placement was computed for, so the arm's pose cancels
  // and only the offset within J6 remains.
  ASSERT_TRUE(scene.setJointAngles(kInitialPose, kInitialPose.size()));
  hrp::Vector3 p;
  hrp::Matrix33 R;
  scene.markerInCamera(0, p, R);
  // Camera at (-30, 0, 20) mm in J6, turned by pi about x: J6's y and z flip.
  EXPECT_NEAR(p.x(), 0.0, 1e-9);
  // From camera to marker in J6 is (0, 0.005, 0.0835), since 0.1035 - 0.020 = 0.0835; the half
  // turn about x negates the last two.
  EXPECT_NEAR(p.y(), -0.005, 1e-9);
  EXPECT_NEAR(p.z(), -0.0835, 1e-9);
  hrp::Matrix33 expected;
  expected << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  EXPECT_TRUE(R.isApprox(expected, 1e-9)) << R;
}

TEST(MarkerScene, RecordLayoutWithTheSelectedMarkerFirst)
{
  MarkerScene scene(loadModel(), standins::defaultMarkers(), {});
  ASSERT_TRUE(scene.setJointAngles(kInitialPose, kInitialPose.size()));
  std::vector<double> out;
  for (int selected : {0, 2, 3, 7})
  {
    scene.observe(selected, out);
    // observe refills out: the size stays at four records although the vector is reused each
    // round.
    ASSERT_EQ(out.size(), 4 * MarkerScene::kRecordLength);
    std::vector<int> order;
    for (std::size_t k = 0; k < 4; ++k)
      order.push_back(static_cast<int>(out[k * MarkerScene::kRecordLength]));
    // Starts with the selected id in front of all four and drops one entry. For 2, {2, 0, 1, 2, 3}
    // loses index 3 and gives {2, 0, 1, 3}; for 7, which no marker has, the leading entry goes.
    std::vector<int> expected = {selected, 0, 1, 2, 3};
    if (selected > 3)
      expected.erase(expected.begin());
    else
      expected.erase(expected.begin() + 1 + selected);
    EXPECT_EQ(order, expected) << "selected " << selected;
  }
  scene.observe(0, out);
  hrp::Vector3 p;
  hrp::Matrix33 R;
  scene.markerInCamera(0, p, R);
  EXPECT_EQ(out[1], 1.0);
  EXPECT_EQ(out[4], MarkerScene::kSeenConfidence);
  for (int r = 0; r < 3; ++r)
  {
    // From index 8 the record holds a 3 x 4 matrix by rows: rotation, then translation in mm. Row
    // 1, for example, has its rotation in 12 to 14 and its translation in 15.
    EXPECT_DOUBLE_EQ(out[11 + 4 * r], 1000.0 * p(r));
    for (int c = 0; c < 3; ++c)
      EXPECT_DOUBLE_EQ(out[8 + 4 * r + c], R(r, c));
  }
}

TEST(MarkerScene, DefaultMarkerZeroIsSeenAtTheInitialPoseOnly)
{
  MarkerScene scene(loadModel(), standins::defaultMarkers(), {});
  std::vector<double> out;
  ASSERT_TRUE(scene.setJointAngles(kInitialPose, kInitialPose.size()));
  scene.observe(0, out);
  EXPECT_EQ(out[4], MarkerScene::kSeenConfidence);
  const std::vector<double> off_pose(9, 0.0);  // arm straight up: camera looks at the ceiling
  ASSERT_TRUE(scene.setJointAngles(off_pose, off_pose.size()));
  scene.observe(0, out);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(out[4], MarkerScene::kUnseenConfidence);
}

struct ViewCase
{
  const char* what;
  double x, y, z;  // camera frame [m]
  bool seen;
};

class MarkerSceneView : public ::testing::TestWithParam<ViewCase>
{
};

TEST_P(MarkerSceneView, ViewVolumeOfCameraZero)
{
  // Camera 0: fovy 0.8 rad, 640 x 480, clip 0.05 to 2.0 m.
  const ViewCase& c = GetParam();
  MarkerScene scene(loadModel(), {}, {});
  EXPECT_EQ(scene.inView(hrp::Vector3(c.x, c.y, c.z)), c.seen) << c.what;
}

// Half the image height and width at 1 m depth, about 0.423 and 0.564. The edge cases at z = -1
// lie 1% to either side, clear of rounding.
const double kTanY = std::tan(0.4);
const double kTanX = std::tan(0.4) * 640.0 / 480.0;

// A point on the front clip counts as seen. As a float, 0.05 is slightly above the double 0.05, so
// a point at the plain double would be nearer than the clip.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerSceneView,
    ::testing::Values(ViewCase{"straight ahead", 0, 0, -0.5, true}, ViewCase{"behind", 0, 0, 0.5, false},
                      ViewCase{"nearer than the front clip", 0, 0, -0.04, false},
                      ViewCase{"at the front clip", 0, 0, -static_cast<double>(0.05f), true},  // clips travel as floats
                      ViewCase{"beyond the back clip", 0, 0, -2.1, false},
                      ViewCase{"inside the top edge", 0, 0.99 * kTanY, -1.0, true},
                      ViewCase{"above the top edge", 0, 1.01 * kTanY, -1.0, false},
                      ViewCase{"inside the left edge", -0.99 * kTanX, 0, -1.0, true},
                      ViewCase{"left of the left edge", -1.01 * kTanX, 0, -1.0, false}));

TEST(MarkerScene, RefusesJointStatesThatDoNotFit)
{
  MarkerScene scene(loadModel(), standins::defaultMarkers(), {});
  ASSERT_TRUE(scene.setJointAngles(kInitialPose, kInitialPose.size()));
  std::vector<double> before, after;
  scene.observe(0, before);
  std::vector<double> nan_pose = kInitialPose;
  nan_pose[4] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(scene.setJointAngles(nan_pose, nan_pose.size()));
  EXPECT_FALSE(scene.setJointAngles(kInitialPose, 6));
  scene.observe(0, after);
  // Exact equality works because this scene has no noise, and a NaN that got in would fail it,
  // being unequal to itself.
  EXPECT_EQ(before, after);
}

TEST(MarkerScene, NoiseStaysNearTheTruePose)
{
  standins::ObservationNoise noise;
  noise.position_m = 0.001;
  noise.rotation_rad = 0.01;
  MarkerScene noisy(loadModel(), standins::defaultMarkers(), noise);
  MarkerScene exact(loadModel(), standins::defaultMarkers(), {});
  ASSERT_TRUE(noisy.setJointAngles(kInitialPose, kInitialPose.size()));
  ASSERT_TRUE(exact.setJointAngles(kInitialPose, kInitialPose.size()));
  std::vector<double> truth, seen;
  exact.observe(0, truth);
  double sum_sq = 0.0;
  const int n = 400;
  for (int k = 0; k < n; ++k)
  {
    noisy.observe(0, seen);
    for (int idx : {11, 15, 19})
      sum_sq += std::pow(seen[idx] - truth[idx], 2);
  }
  // Three coordinates over 400 draws give 1200 squares, in mm. A position noise of 0.001 m should
  // give about 1, and for normal noise that many samples scatter by only a few percent, well
  // inside the bounds.
  const double rms_mm = std::sqrt(sum_sq / (3 * n));
  EXPECT_GT(rms_mm, 0.8);
  EXPECT_LT(rms_mm, 1.2);
}
}  // namespace
