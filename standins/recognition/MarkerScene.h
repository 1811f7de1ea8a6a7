// The marker recognition stand-in's world: square, hexagon, concave and convex
// markers (model ids 0 to 3) fixed in the robot model's frame, seen through the
// model's vision sensor 0. From the robot's joint angles it computes every
// marker's pose in the camera frame and writes marker records.
#pragma once

#include <hrpModel/Body.h>

#include <cstddef>
#include <random>
#include <vector>

namespace standins
{
// A marker's pose in the model frame: position [m], roll-pitch-yaw [rad]
// (attitude Rz(yaw)·Ry(pitch)·Rx(roll)).
struct MarkerPlacement
{
  int model_id;
  double xyz_rpy[6];
};

// Standard deviations of the noise added to each observed pose (0: none).
struct ObservationNoise
{
  double position_m = 0.0;    // per axis
  double rotation_rad = 0.0;  // angle about a random axis
  unsigned seed = 1;
};

// The default scene: marker 0 in front of the arm, where the camera sees it
// at the console's initial pose and the arm can place it at both reference
// poses; markers 1 to 3 beside it.
std::vector<MarkerPlacement> defaultMarkers();

class MarkerScene
{
 public:
  // Marker record layout, 20 values per marker:
  //   0 model id, 1 seen (1) or not (0), 2 and 3 pixel column and row of the
  //   marker's centre (-1 behind the camera), 4 confidence, 5 to 7 zero,
  //   8 to 19 the marker's pose in the camera frame, three rows of
  //   [R(r,0) R(r,1) R(r,2) p(r)] with p in millimetres.
  static constexpr std::size_t kRecordLength = 20;
  static constexpr double kSeenConfidence = 0.95;
  static constexpr double kUnseenConfidence = 0.1;

  // body: the robot model, with a vision sensor of id 0 (precondition).
  MarkerScene(hrp::BodyPtr body, std::vector<MarkerPlacement> markers, ObservationNoise noise);

  std::size_t markerCount() const { return m_markers.size(); }
  std::size_t jointCount() const { return static_cast<std::size_t>(m_body->numJoints()); }

  // Sets the joint angles (one per model joint, model order) and recomputes
  // the camera pose. A sample of another length or with a non-finite value is
  // refused: false, the previous angles stay.
  template <class Values>
  bool setJointAngles(const Values& q, std::size_t length)
  {
    if (length != jointCount())
      return false;
    for (std::size_t i = 0; i < length; ++i)
      if (!std::isfinite(static_cast<double>(q[i])))
        return false;
    for (std::size_t i = 0; i < length; ++i)
      if (hrp::Link* joint = m_body->joint(static_cast<int>(i)))
        joint->q = q[i];
    updateCamera();
    return true;
  }

  // Writes markerCount() records into out (resized to fit): the marker of
  // model id `selected` first, the others after it in placement order.
  void observe(int selected, std::vector<double>& out);

  // Pose of marker i in the camera frame, without noise: position [m], attitude.
  void markerInCamera(std::size_t i, hrp::Vector3& p, hrp::Matrix33& R) const;
  // Inside the view volume: in front of the camera (its -Z), between the near
  // and far clip distances, and within the field of view (taken as the
  // vertical one; the horizontal one follows from the image aspect).
  bool inView(const hrp::Vector3& p_camera) const;

 private:
  struct Marker
  {
    int model_id;
    hrp::Vector3 p_world;
    hrp::Matrix33 R_world;
  };

  void updateCamera();
  void writeRecord(const Marker& marker, double* record);

  hrp::BodyPtr m_body;
  const hrp::VisionSensor* m_camera;
  std::vector<Marker> m_markers;
  ObservationNoise m_noise;
  std::mt19937 m_random;
  std::normal_distribution<double> m_gauss{0.0, 1.0};
  hrp::Vector3 m_p_world_camera;
  hrp::Matrix33 m_R_world_camera;
  double m_tan_half_fovx;
  double m_tan_half_fovy;
};
}  // namespace standins
