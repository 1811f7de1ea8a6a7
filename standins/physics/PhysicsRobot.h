// The robot stand-in in the physics engine, as an RT component with the
// ports of the ideal one (RobotSim): angle, velocity and acceleration
// commands in ("q_ref_in", "dq_ref_in", "ddq_ref_in", 9 each), measured
// angles out ("q_cur_out", 9). Each cycle of its periodic execution context
// (1 kHz) takes the newest angle and velocity commands, runs the 1 ms
// physics steps due by the clock (one, or a few to catch up after a late
// cycle) and publishes the measured angles: delayed by whole cycles and
// noisy when so configured. The acceleration command is taken and not used.
#pragma once

#include "ArmPhysics.h"
#include "MeasuredAngles.h"
#include "StepCost.h"

#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/Manager.h>
#include <rtm/idl/BasicDataTypeSkel.h>

#include <chrono>
#include <memory>
#include <vector>

class PhysicsRobot : public RTC::DataFlowComponentBase
{
 public:
  explicit PhysicsRobot(RTC::Manager* manager);

  // Configuration keys (all optional):
  //   physics.model            model file (default: the system's model path)
  //   physics.initial_posture  "q0,...,q8" (rad, m; default zeros), also the
  //                            configuration parameter "initial_posture": a
  //                            new value puts the arm there at rest
  //   physics.kp, physics.kd, physics.effort  9 values each: the servos'
  //                            gains and effort limits (N m or N; default
  //                            model_export::defaultServos)
  //   physics.noise            standard deviation of the measured angles
  //                            (rad or m, default 0); physics.noise.seed
  //   physics.delay            cycles by which the measured angles are late
  //                            (0 to 100, default 0)
  RTC::ReturnCode_t onInitialize() override;
  // Starts the physics clock at the current posture and publishes it.
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  // Prints one line: steps, their cost (p50, p99) and the steps run late or
  // dropped to keep up with the clock.
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

 private:
  // At most this many steps in one cycle; further steps due are dropped and
  // the clock starts again from now.
  static constexpr long kMaxStepsPerCycle = 20;

  void publish();
  void restartClock();
  void reportRefusals();

  RTC::TimedDoubleSeq m_q_ref_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_q_ref_inIn;
  RTC::TimedDoubleSeq m_dq_ref_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_dq_ref_inIn;
  RTC::TimedDoubleSeq m_ddq_ref_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_ddq_ref_inIn;
  RTC::TimedDoubleSeq m_q_cur_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_q_cur_outOut;

  std::unique_ptr<standins::ArmPhysics> m_arm;
  std::unique_ptr<standins::MeasuredAngles> m_measured;
  std::vector<double> m_initial_posture;  // the configuration parameter
  bool m_posture_changed = false;

  std::chrono::steady_clock::time_point m_clock_start;
  long m_steps_since_start = 0;
  standins::StepCost m_cost;
  unsigned long m_refused = 0;
  std::chrono::steady_clock::time_point m_last_report;
};

// Registers the PhysicsRobot factory with the manager.
extern "C" void PhysicsRobotInit(RTC::Manager* manager);
