/*
 * Holds the operator's commands as plain fields that the control cycle polls. Commands take two
 * steps: a set call stores a target and raises its flag, and the matching start call consumes the
 * flag and switches the mode. The operations change fields under the shared lock and print their
 * outcome after releasing it.
 */
#include "RelativePositionControlServiceSVC_impl.h"

#include <iostream>

namespace
{
// Elements 3, 7 and 11 are the translation: -35, 5 and 103.5 mm.
const double kInitialRefPose[12] = {0, -1, 0, -35, -1, 0, 0, 5, 0, 0, -1, 103.5};
// Already in radians, copied without conversion; 2.0 is about 115 degrees.
const double kInitialJointTarget[6] = {0, 0.2, 2.0, 0, -0.6, 0};
const double kPi = 3.141592;  // the degree conversion's own constant, not full precision

void say(const char* line)
{
  std::cout << line << std::endl;
}
}  // namespace

// Both flags start false, so these defaults cannot be started until a set call succeeds.
RelativePositionControlServiceSVC_impl::RelativePositionControlServiceSVC_impl(
    std::mutex& state_lock)
  : m_ref_pose_set(false),
    m_joints_set(false),
    m_mode(0),
    m_ref_pose(12),
    m_joint_target(6),
    m_move_time(8.0),
    m_stop_count(0),
    m_state_lock(state_lock)
{
  std::copy(kInitialRefPose, kInitialRefPose + 12, m_ref_pose.begin());
  std::copy(kInitialJointTarget, kInitialJointTarget + 6, m_joint_target.begin());
}

RelativePositionControlServiceSVC_impl::~RelativePositionControlServiceSVC_impl()
{
}

void RelativePositionControlServiceSVC_impl::moveJoints_start()
{
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(m_state_lock);
    if (m_joints_set)
    {
      m_mode = 1;
      // One target allows one start; a repeated start is refused and leaves the mode as it is.
      m_joints_set = false;
      started = true;
    }
  }
  say(started ? "Move Joints start!" : "Please set target joints...");
}

void RelativePositionControlServiceSVC_impl::RelativePositionControl_start()
{
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(m_state_lock);
    if (m_ref_pose_set)
    {
      m_mode = 2;
      m_ref_pose_set = false;
      started = true;
    }
  }
  say(started ? "Relative Position Control start!" : "Please set reference pose...");
}

void RelativePositionControlServiceSVC_impl::stop()
{
  {
    std::lock_guard<std::mutex> lock(m_state_lock);
    m_mode = 0;
    m_ref_pose_set = false;
    m_joints_set = false;
    // Counted even when already stopped.
    ++m_stop_count;
  }
  say("Move stop!");
}

CORBA::Boolean RelativePositionControlServiceSVC_impl::setReferencePose(const doubleseq& pose)
{
  say("[setReferencePose]");
  const bool sized = pose.length() == 12;
  {
    std::lock_guard<std::mutex> lock(m_state_lock);
    if (sized)
    {
      for (CORBA::ULong i = 0; i < 12; ++i)
        m_ref_pose(i) = pose[i];
    }
    // A wrong length keeps the stored pose but also cancels one still awaiting its start.
    m_ref_pose_set = sized;
  }
  if (!sized)
    say("[setReferencePose] size error.");
  return sized;
}

CORBA::Boolean RelativePositionControlServiceSVC_impl::setJoints(const doubleseq& joints,
                                                                 CORBA::Double move_time)
{
  say("[setJoints]");
  const bool sized = joints.length() == 6;
  {
    std::lock_guard<std::mutex> lock(m_state_lock);
    if (sized)
    {
      // 90 degrees becomes 3.141592 * 90 / 180 = 1.570796 rad.
      for (CORBA::ULong i = 0; i < 6; ++i)
        m_joint_target(i) = kPi * joints[i] / 180.0;
      // Stored under the same lock as the angles, so a planning cycle never pairs a new target
      // with an old duration.
      m_move_time = move_time;
    }
    m_joints_set = sized;
  }
  if (!sized)
    say("[setJoints] size error.");
  return sized;
}
