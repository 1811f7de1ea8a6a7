// Where everything the page draws is, computed on the robot model from the
// newest samples: the link frames by forward kinematics from the measured
// joint angles, the camera of vision sensor 0, the markers placed in the world
// through the camera, the end pose as the arm controller reports it, and the
// reference end pose the servo drives to. All poses in the model (world)
// frame, metres. One instance per viewer, used from one thread.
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
  // `body` drawn by `scene` (links matched by name); `marker_in_end` is the
  // desired marker pose in the end-link frame (the servo's reference pose),
  // with the translation in millimetres as the exchange pose block has it.
  // The end link is the camera's link.
  ViewState(hrp::BodyPtr body, const SceneDescription& scene, const Transform34& marker_in_end_mm);

  // The frame for the page as one JSON object:
  //   "seq"        frame number, from 1
  //   "q"          the joint angles drawn (null before the first sample), "q_age" [s] or null
  //   "links"      the world pose of each scene link (Transform34, as floats)
  //   "camera"     the camera's world pose, or null without a camera
  //   "markers"    [{"confidence", "pose"}], placed through the camera at the drawn angles, "markers_age"
  //   "end_pose"   the reported end pose or null, "end_pose_age"
  //   "reference"  the reference end pose, or null until the first marker seen
  //                with a confidence above 0.9 (kept while it is not)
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
  Pose m_marker_in_end;
  bool m_have_reference = false;
  Pose m_reference;
  unsigned long m_seq = 0;
};
}  // namespace viewer
