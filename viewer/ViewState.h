// Where everything the page draws is, computed on the robot model from the
// newest samples: the link frames by forward kinematics from the measured
// joint angles, the camera of vision sensor 0, the markers placed in the world
// through the camera, and the end pose and the reference end pose the servo
// drives to, both as the arm controller reports them. All poses in the model
// (world) frame, metres. One instance per viewer, used from one thread.
#pragma once

#include "LatestSamples.h"
#include "SceneDescription.h"

#include <hrpModel/Body.h>

#include <string>
#include <vector>

namespace viewer
{
class ViewState
{
 public:
  // `body` drawn by `scene` (links matched by name).
  ViewState(hrp::BodyPtr body, const SceneDescription& scene);

  // The frame for the page as one JSON object:
  //   "seq"        frame number, from 1
  //   "q"          the joint angles drawn (null before the first sample), "q_age" [s] or null
  //   "links"      the world pose of each scene link (Transform34, as floats)
  //   "camera"     the camera's world pose, or null without a camera
  //   "markers"    [{"confidence", "pose"}], placed through the camera at the drawn angles, "markers_age"
  //   "end_pose"   the reported end pose or null, "end_pose_age"
  //   "reference"  the reference end pose the servo aims at, or null when the
  //                arm controller reports none (values 3 and 4 of its record
  //                0) or has sent no record; "reference_age"
  //   "rejected"   unusable samples so far, per input
  // Joint samples move the model; the model keeps the last angles when none is new.
  std::string frameJson(const Samples& samples);

 private:
  struct Pose
  {
    hrp::Matrix33 R;
    hrp::Vector3 p;
  };
  static Pose fromBlock(const double* block_mm);
  static std::vector<float> toFloats(const Pose& pose);
  static Pose compose(const Pose& a, const Pose& b);

  hrp::BodyPtr m_body;
  std::vector<hrp::Link*> m_links;  // per scene link; null when the body lacks it
  hrp::Sensor* m_camera = nullptr;
  unsigned long m_seq = 0;
};
}  // namespace viewer
