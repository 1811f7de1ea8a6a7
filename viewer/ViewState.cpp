/*
 * Turns the newest samples into the JSON frame that the page draws. Each frame first puts the
 * measured angles into the body and runs forward kinematics, then reads the link and camera poses
 * from it, and finally places the markers relative to that camera. The order matters, since links,
 * camera and markers must all reflect the same angles. The body keeps its angles between calls, so
 * a frame without joint values repeats the last posture.
 */
#include "ViewState.h"

#include <hrpModel/Link.h>
#include <hrpModel/Sensor.h>

#include <nlohmann/json.hpp>

namespace viewer
{
namespace
{
const std::size_t kRecordSize = 20;
// Values 8 to 19, twelve numbers, which fill the record to its end.
const std::size_t kPoseAt = 8;       // the pose block inside a record
const std::size_t kConfidenceAt = 4;
const double kMetresPerMillimetre = 0.001;

// A negative age becomes null.
nlohmann::json age(const Sample& sample)
{
  return sample.age_s < 0.0 ? nlohmann::json() : nlohmann::json(sample.age_s);
}
}  // namespace

ViewState::ViewState(hrp::BodyPtr body, const SceneDescription& scene) : m_body(std::move(body))
{
  // One entry per scene link in scene order, so that the index in the frame matches the scene's
  // list.
  for (const SceneLink& link : scene.links)
    m_links.push_back(m_body->link(link.name));
  m_camera = m_body->sensor(hrp::Sensor::VISION, 0);
  // Gives the links valid poses even if a frame is made before any joint sample.
  m_body->calcForwardKinematics();
}

// Reads a 3x4 block stored row by row: the rotation is in columns 0 to 2, the translation at
// indices 3, 7 and 11. Only the translation is scaled, so 250 mm becomes 0.25 m.
ViewState::Pose ViewState::fromBlock(const double* block_mm)
{
  Pose pose;
  for (int r = 0; r < 3; ++r)
  {
    for (int c = 0; c < 3; ++c)
      pose.R(r, c) = block_mm[4 * r + c];
    pose.p(r) = kMetresPerMillimetre * block_mm[4 * r + 3];
  }
  return pose;
}

std::vector<float> ViewState::toFloats(const Pose& pose)
{
  std::vector<float> out(12);
  for (int r = 0; r < 3; ++r)
  {
    for (int c = 0; c < 3; ++c)
      out[4 * r + c] = static_cast<float>(pose.R(r, c));
    out[4 * r + 3] = static_cast<float>(pose.p(r));
  }
  return out;
}

// Expresses b, given in the frame of a, in the frame in which a itself is given.
ViewState::Pose ViewState::compose(const Pose& a, const Pose& b)
{
  return Pose{a.R * b.R, a.p + a.R * b.p};
}

std::string ViewState::frameJson(const Samples& samples)
{
  const std::vector<double>& q = samples.joints.values;
  if (!q.empty())
  {
    // Values go by joint id. With a list shorter than the joint count the remaining joints keep
    // their angle; surplus values are ignored.
    for (int id = 0; id < m_body->numJoints(); ++id)
      if (hrp::Link* joint = m_body->joint(id); joint != nullptr && static_cast<std::size_t>(id) < q.size())
        joint->q = q[id];
    m_body->calcForwardKinematics();
  }

  nlohmann::json links = nlohmann::json::array();
  for (hrp::Link* link : m_links)
    links.push_back(link ? nlohmann::json(toFloats(Pose{link->attitude(), link->p})) : nlohmann::json());

  nlohmann::json camera;
  nlohmann::json markers = nlohmann::json::array();
  if (m_camera != nullptr)
  {
    const hrp::Link* end = m_camera->link;
    const Pose world_camera{end->R * m_camera->localR, end->p + end->R * m_camera->localPos};
    camera = toFloats(world_camera);
    const std::vector<double>& list = samples.markers.values;
    // Only full records are read: 50 values give two markers and the last ten are left out.
    for (std::size_t at = 0; at + kRecordSize <= list.size(); at += kRecordSize)
    {
      const Pose camera_marker = fromBlock(&list[at + kPoseAt]);
      markers.push_back({{"confidence", list[at + kConfidenceAt]},
                         {"pose", toFloats(compose(world_camera, camera_marker))}});
    }
  }

  // The pose block of a 20-value record, or null without one.
  const auto recordPose = [](const std::vector<double>& record) {
    return record.size() == kRecordSize ? nlohmann::json(toFloats(fromBlock(&record[kPoseAt]))) : nlohmann::json();
  };
  // The arm controller flags a reference in force in the record's confidence slot.
  const std::vector<double>& reference = samples.reference.values;
  // The size is tested first, so the slot is read only from a full record.
  const bool in_force = reference.size() == kRecordSize && reference[kConfidenceAt] != 0.0;

  const nlohmann::json frame = {
      {"seq", ++m_seq},
      {"q", q.empty() ? nlohmann::json() : nlohmann::json(q)},
      {"q_age", age(samples.joints)},
      {"links", links},
      {"camera", camera},
      {"markers", markers},
      {"markers_age", age(samples.markers)},
      {"end_pose", recordPose(samples.end_pose.values)},
      {"end_pose_age", age(samples.end_pose)},
      {"reference", in_force ? recordPose(reference) : nlohmann::json()},
      {"reference_age", age(samples.reference)},
      {"rejected",
       {{"q", samples.joints.rejected}, {"end_pose", samples.end_pose.rejected},
        {"markers", samples.markers.rejected}, {"reference", samples.reference.rejected}}},
  };
  return frame.dump();
}
}  // namespace viewer
