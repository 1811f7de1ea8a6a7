// The split of the robot's full joint vector that the combiner relays (arm
// joints at elements 2 to 7, the gripper joint at 8) and the gripper drive
// rule that turns the latched gripper command and the gripper position into
// the gripper joint's velocity.
#pragma once

#include "BasicDataType.hh"

namespace combiner
{
constexpr CORBA::ULong kFullJoints = 9;     // full joint vector length
constexpr CORBA::ULong kArmJoints = 6;      // arm joint vector length
constexpr CORBA::ULong kFirstArmJoint = 2;  // arm joint k is full element k + 2
constexpr CORBA::ULong kGripperJoint = 8;   // full element of the gripper joint
// Shortest full joint state the arm positions can be cut from.
constexpr CORBA::ULong kArmStateLength = kFirstArmJoint + kArmJoints;

// Gripper positions in the model's unit of the gripper joint, velocities in
// that unit per second.
constexpr double kOpenTarget = 0.09;
constexpr double kOpenTolerance = 0.001;  // the open drive stops this far below the target
constexpr double kOpenVelocity = 0.01;
constexpr double kCloseTarget = 0.06;     // no tolerance
constexpr double kCloseVelocity = -0.01;

// True for the commands whose velocity depends on the gripper position
// (open and close).
bool usesGripperPosition(CORBA::Long command);

// Gripper velocity for `command` (a GripCommand) at gripper position q8:
// open gives kOpenVelocity while kOpenTarget - q8 > kOpenTolerance, close
// gives kCloseVelocity while q8 > kCloseTarget, anything else 0.0. Both
// comparisons are strict, so a NaN position also gives 0.0.
double gripperVelocity(CORBA::Long command, double q8);

// arm_q = elements 2 to 7 of full_q (6 elements), with full_q's time stamp.
// Returns false and leaves arm_q untouched when full_q has fewer than
// kArmStateLength elements.
bool cutArmState(const RTC::TimedDoubleSeq& full_q, RTC::TimedDoubleSeq& arm_q);

// full_dq = [0, 0, arm_dq[0..5], gripper_dq] (9 elements), with arm_dq's time
// stamp; elements of arm_dq beyond the sixth are ignored. Returns false and
// leaves full_dq untouched when arm_dq has fewer than kArmJoints elements.
bool composeJointVelocity(const RTC::TimedDoubleSeq& arm_dq, double gripper_dq,
                          RTC::TimedDoubleSeq& full_dq);
}  // namespace combiner
