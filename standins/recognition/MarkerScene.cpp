/*
 * Computes where each marker appears to the robot's camera and writes it as numeric records. New
 * joint angles move the body, and updateCamera() then stores the camera's pose in the model frame.
 * Observing combines that stored pose with the fixed marker poses, adds noise and projects the
 * centre to pixels. The stored pose is valid only if it is refreshed after every joint change.
 */
#include "MarkerScene.h"

#include <hrpModel/Link.h>
#include <hrpModel/Sensor.h>

#include <cmath>

namespace standins
{
std::vector<MarkerPlacement> defaultMarkers()
{
  // Marker 0 faces the camera about 90 mm ahead of it at the initial pose
  // (0, 0.2, 2.0, 0, -0.6, 0): a few centimetres and degrees away from where
  // the reference poses want it, so both servo targets are a short move.
  return {
      {0, {0.40, 0.02, 0.64, 1.5, 0.0, -1.5}},
      {1, {0.40, -0.06, 0.64, 1.5, 0.0, -1.5}},
      {2, {0.40, 0.02, 0.56, 1.5, 0.0, -1.5}},
      {3, {0.40, -0.06, 0.56, 1.5, 0.0, -1.5}},
  };
}

// The camera pointer belongs to the body, which the shared m_body keeps alive. Equal seeds give
// equal noise sequences.
MarkerScene::MarkerScene(hrp::BodyPtr body, std::vector<MarkerPlacement> markers, ObservationNoise noise)
    : m_body(body), m_camera(body->sensor<hrp::VisionSensor>(0)), m_noise(noise), m_random(noise.seed)
{
  for (const MarkerPlacement& m : markers)
  {
    const double* v = m.xyz_rpy;
    m_markers.push_back({m.model_id, hrp::Vector3(v[0], v[1], v[2]), hrp::rotFromRpy(v[3], v[4], v[5])});
  }
  m_tan_half_fovy = std::tan(m_camera->fovy / 2.0);
  // The aspect scales the tangent, not the angle: 640 by 480 pixels widen it by 4/3. A height of
  // zero falls back to 1 to avoid the division.
  const double aspect = m_camera->height > 0 ? double(m_camera->width) / m_camera->height : 1.0;
  m_tan_half_fovx = m_tan_half_fovy * aspect;
  for (int i = 0; i < m_body->numJoints(); ++i)
    if (hrp::Link* joint = m_body->joint(i))
      joint->q = 0.0;
  updateCamera();
}

void MarkerScene::updateCamera()
{
  // Must come first, because the link position and attitude read below are its results.
  m_body->calcForwardKinematics();
  const hrp::Link* link = m_camera->link;
  m_p_world_camera = link->p + link->R * m_camera->localPos;
  m_R_world_camera = link->R * m_camera->localR;
}

void MarkerScene::markerInCamera(std::size_t i, hrp::Vector3& p, hrp::Matrix33& R) const
{
  const Marker& m = m_markers[i];
  // The transpose of a rotation matrix is its inverse, so this takes the offset from the model
  // frame into the camera frame.
  p = m_R_world_camera.transpose() * (m.p_world - m_p_world_camera);
  R = m_R_world_camera.transpose() * m.R_world;
}

bool MarkerScene::inView(const hrp::Vector3& p) const
{
  // The camera looks along its negative Z axis. At a depth of 0.1 m and a half-angle tangent of
  // 0.5, x may reach 0.05 m to either side.
  const double depth = -p.z();
  return depth >= m_camera->near && depth <= m_camera->far && std::abs(p.x()) <= depth * m_tan_half_fovx &&
         std::abs(p.y()) <= depth * m_tan_half_fovy;
}

// Two passes put the selected marker in front. If no marker has that id, the first pass writes
// nothing and the second writes them all, so the list length stays the same.
void MarkerScene::observe(int selected, std::vector<double>& out)
{
  out.resize(m_markers.size() * kRecordLength);
  double* record = out.data();
  for (const Marker& m : m_markers)
    if (m.model_id == selected)
    {
      writeRecord(m, record);
      record += kRecordLength;
    }
  for (const Marker& m : m_markers)
    if (m.model_id != selected)
    {
      writeRecord(m, record);
      record += kRecordLength;
    }
}

void MarkerScene::writeRecord(const Marker& marker, double* record)
{
  hrp::Vector3 p = m_R_world_camera.transpose() * (marker.p_world - m_p_world_camera);
  hrp::Matrix33 R = m_R_world_camera.transpose() * marker.R_world;
  // Decided before noise is added, so noise cannot make a marker at the edge flicker in and out of
  // view.
  const bool seen = inView(p);
  if (m_noise.position_m > 0.0)
    p += m_noise.position_m * hrp::Vector3(m_gauss(m_random), m_gauss(m_random), m_gauss(m_random));
  if (m_noise.rotation_rad > 0.0)
  {
    hrp::Vector3 axis(m_gauss(m_random), m_gauss(m_random), m_gauss(m_random));
    // A zero vector has no direction and cannot be normalised, so the attitude is then left as it
    // is.
    if (axis.norm() > 0.0)
      R = R * hrp::rodrigues(axis.normalized(), m_noise.rotation_rad * m_gauss(m_random));
  }
  const double depth = -p.z();
  // Focal length in pixels: a height of 480 and a tangent of 0.5 give 480.
  const double focal_px = m_camera->height / (2.0 * m_tan_half_fovy);
  record[0] = marker.model_id;
  record[1] = seen ? 1.0 : 0.0;
  record[2] = depth > 0.0 ? std::trunc(m_camera->width / 2.0 + focal_px * p.x() / depth) : -1.0;
  // The sign differs from the column's because Y points up in the camera frame while rows count
  // downwards. Centres outside the image are not clamped.
  record[3] = depth > 0.0 ? std::trunc(m_camera->height / 2.0 - focal_px * p.y() / depth) : -1.0;
  record[4] = seen ? kSeenConfidence : kUnseenConfidence;
  record[5] = record[6] = record[7] = 0.0;
  for (int r = 0; r < 3; ++r)
  {
    // Row 0 fills places 8 to 11, row 1 places 12 to 15 and row 2 places 16 to 19.
    record[8 + 4 * r] = R(r, 0);
    record[9 + 4 * r] = R(r, 1);
    record[10 + 4 * r] = R(r, 2);
    record[11 + 4 * r] = 1000.0 * p(r);
  }
}
}  // namespace standins
