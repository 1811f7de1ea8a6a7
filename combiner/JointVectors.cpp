/*
 * Cuts the arm joints out of a full state, picks a gripper velocity from command and position, and
 * joins arm and gripper velocities into a full vector. The functions keep no state between calls.
 */
#include "JointVectors.h"

#include "GripServiceSVC_impl.h"

namespace combiner
{
bool usesGripperPosition(CORBA::Long command)
{
  return command == kGripOpen || command == kGripClose;
}

double gripperVelocity(CORBA::Long command, double q8)
{
  // At q8 = 0.085 the remaining gap of 0.005 exceeds the tolerance and gives 0.01; at 0.0895 the
  // gap is 0.0005 and gives 0.0.
  if (command == kGripOpen)
    return (kOpenTarget - q8 > kOpenTolerance) ? kOpenVelocity : 0.0;
  if (command == kGripClose)
    return (q8 > kCloseTarget) ? kCloseVelocity : 0.0;
  return 0.0;
}

bool cutArmState(const RTC::TimedDoubleSeq& full_q, RTC::TimedDoubleSeq& arm_q)
{
  if (full_q.data.length() < kArmStateLength)
    return false;
  arm_q.tm = full_q.tm;
  arm_q.data.length(kArmJoints);
  for (CORBA::ULong k = 0; k < kArmJoints; ++k)
    arm_q.data[k] = full_q.data[k + kFirstArmJoint];
  return true;
}

bool composeJointVelocity(const RTC::TimedDoubleSeq& arm_dq, double gripper_dq,
                          RTC::TimedDoubleSeq& full_dq)
{
  if (arm_dq.data.length() < kArmJoints)
    return false;
  full_dq.tm = arm_dq.tm;
  full_dq.data.length(kFullJoints);
  full_dq.data[0] = 0.0;
  full_dq.data[1] = 0.0;
  for (CORBA::ULong k = 0; k < kArmJoints; ++k)
    full_dq.data[k + kFirstArmJoint] = arm_dq.data[k];
  full_dq.data[kGripperJoint] = gripper_dq;
  return true;
}
}  // namespace combiner
