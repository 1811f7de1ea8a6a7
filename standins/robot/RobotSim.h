// The robot stand-in as an RT component: an ideal position servo over the 9
// joints of the robot model. Each cycle of its periodic execution context it
// moves to the newest joint angle command ("q_ref_in") and publishes the
// measured joint angles ("q_cur_out"); the velocity and acceleration commands
// are taken and not needed by an ideal servo.
#pragma once

#include "IdealServo.h"

#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/idl/BasicDataTypeSkel.h>

#include <chrono>
#include <memory>

class RobotSim : public RTC::DataFlowComponentBase
{
 public:
  explicit RobotSim(RTC::Manager* manager);

  // Loads the model (key robot.model, default the system's model path) and
  // takes the start posture from robot.initial_posture ("q0,...,q8", rad;
  // default all zeros), clamped into the angle limits.
  RTC::ReturnCode_t onInitialize() override;
  // Publishes the current posture at once, so readers start from it.
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

 private:
  void publish();
  // At most one line a second about refused commands, never one per cycle.
  void reportRefusals();

  RTC::TimedDoubleSeq m_q_ref_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_q_ref_inIn;
  RTC::TimedDoubleSeq m_dq_ref_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_dq_ref_inIn;
  RTC::TimedDoubleSeq m_ddq_ref_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_ddq_ref_inIn;
  RTC::TimedDoubleSeq m_q_cur_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_q_cur_outOut;

  std::unique_ptr<standins::IdealServo> m_servo;
  unsigned long m_refused = 0;
  std::chrono::steady_clock::time_point m_last_report;
};
