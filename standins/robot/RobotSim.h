// The robot stand-in as an RT component: an ideal position servo over the 9
// joints of the robot model. It publishes the measured joint angles
// ("q_cur_out") every cycle of its periodic execution context, unless a
// command's angles were published since the last cycle. An angle
// command ("q_ref_in") is reached at once: by default on its arrival, and the
// new angles are published right then (while the cycle is writing, by the
// cycle's writer right after its write), so a controller that adds one cycle
// of velocity to the measured angles always starts from its own last command
// and loses no step to the phase between its loop and the robot's. With
// robot.publish_on_command set to NO the newest command is taken at the next
// cycle instead. The velocity and acceleration commands are taken and not
// needed by an ideal servo.
//
// What became of the angle commands is counted since activation and shown in
// the profile: counts.commands_taken, counts.commands_replaced (replaced by a
// newer command before they were taken: the older ones of a cycle with
// robot.publish_on_command NO, and those robot.drop_every leaves out) and
// counts.idle_cycles (cycles in which no command was taken). With
// robot.drop_every:N every Nth command that arrives is left for the next one
// to replace, as a driver that misses a command does (0, the default: none).
#pragma once

#include "IdealServo.h"

#include <rtm/CoalescingWriter.h>
#include <rtm/ConnectorListener.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/Manager.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/idl/BasicDataTypeSkel.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class RobotSim;

// Applies each angle command as it is written into the in-port's buffer.
class Callback_m_q_ref_in : public RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
{
 public:
  explicit Callback_m_q_ref_in(RobotSim* owner) : m_owner(owner) {}
  void operator()(const RTC::ConnectorInfo& info, const RTC::TimedDoubleSeq& data) override;

 private:
  RobotSim* m_owner;
};

class RobotSim : public RTC::DataFlowComponentBase
{
 public:
  explicit RobotSim(RTC::Manager* manager);
  ~RobotSim() override;

  // Loads the model (key robot.model, default the system's model path) and
  // takes the start posture from robot.initial_posture ("q0,...,q8", rad;
  // default all zeros), clamped into the angle limits. The posture is the
  // configuration parameter "initial_posture" (a new value moves the servo
  // there at once).
  RTC::ReturnCode_t onInitialize() override;
  // Publishes the current posture at once, so readers start from it.
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

  // The listener's entry: one angle command, while active.
  void _update_m_q_ref_in(const RTC::TimedDoubleSeq& data);

 private:
  // Applies one arrived angle command, unless robot.drop_every leaves it out
  // (false, counted as replaced); the caller counts what it took.
  bool takeCommand(const RTC::TimedDoubleSeq& q_ref);
  void command(const RTC::TimedDoubleSeq& q_ref);
  // Stages the servo's angles on q_cur_out's coalescing writer and sends
  // them: one thread writes at a time, so an angle sample copied before a
  // command never lands after the command's own, and a thread that finds
  // another writing leaves it the newest angles and returns at once.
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

  Callback_m_q_ref_in* m_q_ref_in_listener = nullptr;
  bool m_publish_on_command = true;
  unsigned long m_drop_every = 0;  // robot.drop_every
  unsigned long m_arrived = 0;     // commands arrived since activation (under m_lock)
  bool m_took_command = false;     // a command was taken since the last cycle (under m_lock)
  std::atomic<uint64_t> m_commands_taken{0};
  std::atomic<uint64_t> m_commands_replaced{0};
  std::atomic<uint64_t> m_idle_cycles{0};
  std::vector<double> m_initial_posture;  // rad; the configuration parameter
  std::atomic<bool> m_active{false};

  RTC::CoalescingWriter m_q_cur_writer;
  RTC::CoalescingWriter::Output<RTC::TimedDoubleSeq>& m_q_cur_output;

  // Guards the servo, the command flag and the refusal count; never held
  // across a port write.
  std::mutex m_lock;
  std::unique_ptr<standins::IdealServo> m_servo;
  bool m_command_published = false;  // a command's angles went out since the last cycle
  unsigned long m_refused = 0;
  std::chrono::steady_clock::time_point m_last_report;
};

// Registers the RobotSim factory with the manager.
extern "C" void RobotSimInit(RTC::Manager* manager);
