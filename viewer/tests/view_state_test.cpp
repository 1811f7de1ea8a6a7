// The frame the page draws, on the robot model of model/: link frames, the
// camera and markers placed through it, checked against the model library's
// own kinematics; the end and reference poses as the arm controller's Marker
// reports them.
#include "ViewState.h"

#include <Marker.h>

#include <hrpModel/Link.h>
#include <hrpModel/Sensor.h>
#include <hrpModel/VrmlBodyLoader.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace
{
const std::string kModel = std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";
const double kFloat = 2e-6;  // frames carry floats

// Each call loads a separate body, so the expected kinematics are never computed on the body that
// the view itself moves.
hrp::BodyPtr robot()
{
  hrp::BodyPtr body = new hrp::Body();
  std::string error;
  if (!hrp::loadBodyFromVrmlFile(body, kModel, &error))
    ADD_FAILURE() << error;
  return body;
}

// Copies names and parents from the body and leaves the shapes empty. The root is handled apart
// because it has no parent to ask for an index.
viewer::SceneDescription sceneOf(const hrp::Body& body)
{
  viewer::SceneDescription scene;
  for (int i = 0; i < body.numLinks(); ++i)
    scene.links.push_back({body.link(i)->name, i == 0 ? -1 : body.link(i)->parent->index, {}});
  return scene;
}

// A marker record facing the camera at (x, y, z) mm in the camera frame.
std::vector<double> markerRecord(double confidence, double x, double y, double z)
{
  // Confidence is value 4 and the 3x4 pose fills values 8 to 19 row by row, which puts x, y and z
  // at 11, 15 and 19. The marker's z axis is (0, 0, -1), pointing back at the camera.
  return {0, 0, 0, 1, confidence, 0, 0, 0, 0, -1, 0, x, -1, 0, 0, y, 0, 0, -1, z};
}

void expectPose(const nlohmann::json& pose, const hrp::Matrix33& R, const hrp::Vector3& p, const std::string& what)
{
  // A null pose has to stop the helper here, before it is indexed. The array is a row-major 3x4
  // pose, so row r has its rotation from 4r and its position at 4r + 3.
  ASSERT_TRUE(pose.is_array()) << what;
  for (int r = 0; r < 3; ++r)
  {
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(pose[4 * r + c].get<double>(), R(r, c), kFloat) << what << " R(" << r << "," << c << ")";
    EXPECT_NEAR(pose[4 * r + 3].get<double>(), p(r), kFloat) << what << " p(" << r << ")";
  }
}

viewer::Sample sample(std::vector<double> values, double age_s)
{
  viewer::Sample s;
  s.values = std::move(values);
  s.age_s = age_s;
  return s;
}

TEST(ViewState, LinksCameraAndMarkersFollowTheMeasuredAnglesOnTheModel)
{
  hrp::BodyPtr body = robot();
  viewer::ViewState view(body, sceneOf(*body));
  // All nine angles differ, so two joints exchanged by mistake would show in the link frames.
  const std::vector<double> q = {0.3, 0.05, 0.1, 0.2, 2.0, -0.4, -0.6, 0.7, 0.08};
  std::vector<double> markers = markerRecord(0.95, 10, -5, 120);
  const std::vector<double> faint = markerRecord(0.3, -20, 15, 300);
  // Records simply follow one another: 40 values make two markers.
  markers.insert(markers.end(), faint.begin(), faint.end());
  viewer::Samples samples;
  samples.joints = sample(q, 0.004);
  samples.markers = sample(markers, 0.02);

  const nlohmann::json frame = nlohmann::json::parse(view.frameJson(samples));

  hrp::BodyPtr expected = robot();
  for (int id = 0; id < 9; ++id)
    expected->joint(id)->q = q[id];
  // Must come after all the angles are set; the link poses read below are its results.
  expected->calcForwardKinematics();
  ASSERT_EQ(frame["links"].size(), static_cast<std::size_t>(expected->numLinks()));
  for (int i = 0; i < expected->numLinks(); ++i)
    expectPose(frame["links"][i], expected->link(i)->attitude(), expected->link(i)->p, expected->link(i)->name);

  const hrp::Sensor* camera = expected->sensor(hrp::Sensor::VISION, 0);
  const hrp::Matrix33 R_cam = camera->link->R * camera->localR;
  // The sensor's local pose is relative to its link, so it is carried into the world through the
  // link's pose.
  const hrp::Vector3 p_cam = camera->link->p + camera->link->R * camera->localPos;
  expectPose(frame["camera"], R_cam, p_cam, "camera");

  ASSERT_EQ(frame["markers"].size(), 2u);
  // The same positions as in the two records, in metres: 10, -5, 120 mm become 0.010, -0.005,
  // 0.120.
  const double positions[2][3] = {{0.010, -0.005, 0.120}, {-0.020, 0.015, 0.300}};
  hrp::Matrix33 R_marker;
  R_marker << 0, -1, 0, -1, 0, 0, 0, 0, -1;
  for (int m = 0; m < 2; ++m)
  {
    const hrp::Vector3 p_marker(positions[m][0], positions[m][1], positions[m][2]);
    // The record gives the marker in the camera frame, so the camera's pose is applied to both
    // rotation and position.
    expectPose(frame["markers"][m]["pose"], R_cam * R_marker, p_cam + R_cam * p_marker, "marker " + std::to_string(m));
  }
  EXPECT_EQ(frame["markers"][0]["confidence"].get<double>(), 0.95);
  // A marker of low confidence is still passed on, with its confidence beside it.
  EXPECT_EQ(frame["markers"][1]["confidence"].get<double>(), 0.3);
  // Compared exactly, unlike the poses: the angles must survive the trip through JSON without
  // loss.
  EXPECT_EQ(frame["q"].get<std::vector<double>>(), q);
  EXPECT_EQ(frame["q_age"].get<double>(), 0.004);
  // An input without a sample gives null for the value and for its age, not a negative number.
  EXPECT_TRUE(frame["end_pose"].is_null());
  EXPECT_TRUE(frame["end_pose_age"].is_null());
  EXPECT_EQ(frame["seq"].get<int>(), 1);
}

// The values of a record the arm controller writes.
std::vector<double> values(const RTC::TimedDoubleSeq& record)
{
  return std::vector<double>(record.data.get_buffer(), record.data.get_buffer() + record.data.length());
}

TEST(ViewState, TheReferenceIsTheArmControllersWhileItsServoAimsAtOne)
{
  hrp::BodyPtr body = robot();
  viewer::ViewState view(body, sceneOf(*body));
  const std::vector<double> q = {0, 0, 0.0, 0.2, 2.0, 0.0, -0.6, 0.1, 0.05};

  // The arm controller's reference for a marker seen at key 3's reference pose.
  Marker arm;
  ASSERT_TRUE(arm.setup(robot(), "BASE", "J6", 0));
  Marker::Vector offset(12), record(20), q_arm(6);
  // Where the marker is wanted in the camera frame, as a 3x4 pose in mm: at (-30, 5, 103.5), while
  // the record below has it at (12, -4, 140).
  const double key3[12] = {0, -1, 0, -30, -1, 0, 0, 5, 0, 0, -1, 103.5};
  std::copy(key3, key3 + 12, offset.begin());
  const std::vector<double> seen = markerRecord(0.95, 12, -4, 140);
  std::copy(seen.begin(), seen.end(), record.begin());
  // The arm takes six of the nine angles, those of joints 2 to 7.
  std::copy(q.begin() + 2, q.begin() + 8, q_arm.begin());
  ASSERT_TRUE(arm.set_offset(offset));
  ASSERT_TRUE(arm.set_cur_marker(record));
  // Comes after the offset and the marker record are in place; has_ref_end() then confirms that
  // there is a reference to compare with.
  ASSERT_TRUE(arm.update(q_arm.data().begin(), 6));
  ASSERT_TRUE(arm.has_ref_end());
  const Marker::Pose& ref = arm.ref_end();
  hrp::Matrix33 R_ref;
  hrp::Vector3 p_ref;
  for (int r = 0; r < 3; ++r)
  {
    for (int c = 0; c < 3; ++c)
      R_ref(r, c) = ref(r, c);
    p_ref(r) = ref(r, 3);
  }
  // Two records from the same Marker, which differ only in the flag that says whether the
  // reference is in force.
  RTC::TimedDoubleSeq in_force, none;
  arm.get_ref_end_pose(in_force, true);
  arm.get_ref_end_pose(none, false);

  viewer::Samples samples;
  samples.joints = sample(q, 0.0);
  samples.markers = sample(seen, 0.0);
  samples.end_pose = sample(markerRecord(1.0, 100, 200, 1050), 0.01);
  // Joints and a marker are given, yet nothing is drawn: the view does not work out a reference of
  // its own.
  EXPECT_TRUE(nlohmann::json::parse(view.frameJson(samples))["reference"].is_null()) << "no record yet";

  samples.reference = sample(values(in_force), 0.002);
  const nlohmann::json aimed = nlohmann::json::parse(view.frameJson(samples));
  expectPose(aimed["reference"], R_ref, p_ref, "reference");
  EXPECT_EQ(aimed["reference_age"].get<double>(), 0.002);

  // This record is present and fresh, so the null below stems from what it says and not from a
  // missing sample.
  samples.reference = sample(values(none), 0.0);
  const nlohmann::json idle = nlohmann::json::parse(view.frameJson(samples));
  EXPECT_TRUE(idle["reference"].is_null()) << "the servo aims at none";
  // The number counts the frames made by this view, and this is its third frameJson call.
  EXPECT_EQ(idle["seq"].get<int>(), 3);

  // The end pose is drawn as reported, in metres.
  hrp::Matrix33 R_end;
  R_end << 0, -1, 0, -1, 0, 0, 0, 0, -1;
  // The record's 100, 200, 1050 mm must come out as 0.1, 0.2, 1.05 m.
  expectPose(idle["end_pose"], R_end, hrp::Vector3(0.1, 0.2, 1.05), "end pose");
}
}  // namespace
