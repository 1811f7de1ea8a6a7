// RelativePositionControl: the arm controller component. Each joint-state
// sample on "q_cur_in" runs one control cycle that turns the measured arm
// angles, the latest marker observation from "marker_in" and the mode set
// through RelativePositionControlService into a joint velocity command on
// "dq_ref_out", the end-link pose on "end_pose_out" and the reference end
// pose the servo aims at on "ref_pose_out", and appends one line to each of
// seven logs under "./log/". The component owns its ports, the
// servant, the listeners, a Marker (robot model, marker geometry, servo step)
// and a JointMove (quintic joint moves that settle on their goal). Its
// periodic execution does nothing.
//
// Serialisation: the two listeners and the activation callbacks are runs of
// the component's data-triggered step (rtm/DataTriggeredStep.h), which the
// RT layer runs one at a time; the servant holds the step's lock while it
// touches its fields. So none of them sees shared members half updated, and
// the component holds no lock of its own. A cycle stages its three outputs
// on a coalescing writer (rtm/CoalescingWriter.h), which the layer sends
// after the run: with flush connections a write runs the peers' listeners
// synchronously, and a peer writing back to this component must not wait on
// it. A cycle that finds another cycle's write in progress leaves its
// outputs to that writer, which sends the newest before it returns.
#pragma once

#include "JointMove.h"
#include "Marker.h"
#include "RelativePositionControlServiceSVC_impl.h"

#include <rtm/CoalescingWriter.h>
#include <rtm/ConnectorListener.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/Manager.h>
#include <rtm/idl/BasicDataTypeSkel.h>

#include <SampleChecks.h>

#include <boost/numeric/ublas/vector.hpp>

#include <sstream>

class RelativePositionControl;

// Runs the control cycle for each joint-state sample written into "q_cur_in".
class Callback_m_q_cur_in : public RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
{
public:
  explicit Callback_m_q_cur_in(RelativePositionControl* owner) : m_owner(owner) {}
  virtual ~Callback_m_q_cur_in() {}
  using RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>::operator();
  virtual void operator()(const RTC::ConnectorInfo& info, const RTC::TimedDoubleSeq& data);

private:
  RelativePositionControl* m_owner;  // not owned
};

// Takes each marker sample written into "marker_in".
class Callback_m_marker_in : public RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
{
public:
  explicit Callback_m_marker_in(RelativePositionControl* owner) : m_owner(owner) {}
  virtual ~Callback_m_marker_in() {}
  using RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>::operator();
  virtual void operator()(const RTC::ConnectorInfo& info, const RTC::TimedDoubleSeq& data);

private:
  RelativePositionControl* m_owner;  // not owned
};

class RelativePositionControl : public RTC::DataFlowComponentBase
{
public:
  typedef boost::numeric::ublas::vector<double> Vector;

  // Number of arm joints of every joint sample and command.
  static const unsigned int kArmJoints = 6;
  // Longest marker list taken from "marker_in"; a longer one is refused and
  // the previous list stays in force.
  static const unsigned int kMaxMarkers = 64;

  // Ports, servant and members built; nothing registered.
  explicit RelativePositionControl(RTC::Manager* manager);
  virtual ~RelativePositionControl();

  // Registers the ports and the service, makes the two in-ports the triggers
  // of the data-triggered step and its writer its output, then loads the robot model from
  // "<cwd>/../../model/Ostra/Ostra3_WithArm_withCamera.wrl" into the Marker
  // (a failed load leaves the component running with zero commands); <cwd> is
  // the "working_directory" property when set, which also holds "log/".
  // RTC_ERROR (after perror "getcwd") when the working directory is unreadable.
  virtual RTC::ReturnCode_t onInitialize();
  // Installs the two listeners at the first activation, restarts the cycle
  // counter and truncates the seven logs.
  virtual RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id);
  // Clears the Marker's poses, resets the counter and closes the logs. The
  // listeners stay, so samples still run cycles (their log lines dropped).
  virtual RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id);
  // Nothing: the cycle is driven by "q_cur_in".
  virtual RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id);

  // The control cycle for one joint-state sample (rad, path order). A sample
  // whose length is not 6 is reported by the joint-limit check and dropped
  // whole: no model update, no output, no log line.
  void _update_m_q_cur_in(const RTC::ConnectorInfo& info, const RTC::TimedDoubleSeq& data);
  // Takes one marker sample (20 values per marker) and marks it new. A list
  // of more than kMaxMarkers markers is refused with one line per run on
  // standard error: the previous list, also in the log, stays in force.
  void _update_m_marker_in(const RTC::ConnectorInfo& info, const RTC::TimedDoubleSeq& data);

protected:
  RTC::TimedDoubleSeq m_q_cur_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_q_cur_inIn;
  RTC::TimedDoubleSeq m_marker_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_marker_inIn;
  RTC::TimedDoubleSeq m_dq_ref_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_dq_ref_outOut;
  RTC::TimedDoubleSeq m_end_pose_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_end_pose_outOut;
  // The reference end pose, written after "end_pose_out" in the same record
  // layout; values 3 and 4 are 0 when the servo has no reference (not in
  // relative position control, or no confident marker since the last stop).
  RTC::TimedDoubleSeq m_ref_pose_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_ref_pose_outOut;

  RTC::CorbaPort m_RelativePositionControlServicePort;
  RelativePositionControlServiceSVC_impl m_RelativePositionControlService;

  std::stringstream m_model_path;
  std::string m_log_folder;  // "<working directory>/log/"
  Vector m_q_angle;      // model angles after this cycle's update [rad]
  Vector m_q_prev;       // last accepted angles, stand-in for a rejected sample [rad]
  Vector m_delta_q;      // latest servo step [rad]
  Vector m_dq;           // command being built [rad/s]
  Vector m_xyzrpy_cur;   // x, y, z [m], roll, pitch, yaw [rad] of T_model_end
  Vector m_xyzrpy_ref;   // the same of T_model_refend
  bool m_new_marker;     // a marker sample arrived since the last servo step
  Marker m_marker;
  bool m_first_move;     // the next joint-move cycle plans a new move
  JointMove m_joint_move;  // the trajectory, its samples and the settling
  Callback_m_q_cur_in* m_q_cur_in_listener;
  Callback_m_marker_in* m_marker_in_listener;

  // roop_count: the cycles since the last activation or deactivation.
  int cycleCount() const;

private:
  // Modes 0 stopped, 1 joint move, 2 relative position control (m_dq from
  // the mode, before the velocity limit).
  void modeStep(int mode, bool model_ready);
  // Plans the joint move to the servant's target. A target outside a joint's
  // angle limits is not planned: one line on standard output, and an empty
  // move keeps the command zero until the next stop (so does a missing model).
  void planJointMove(bool model_ready);
  // One line naming the joints a given-up move left off target.
  void reportMoveGivenUp();
  // The seven log lines of this cycle.
  void writeLogs();

  Vector m_joint_goal;            // the move's goal, copied from the servant [rad]
  unsigned long m_stops_seen;     // the servant's m_stop_count at the last cycle
  ostra::LastAcceptedSample m_marker_in_accepted;  // the marker list in force, for the log
  ostra::SampleRunReport m_marker_in_report;
  RTC::TimedDoubleSeq m_dq_ref_staged;    // this cycle's "dq_ref_out"
  RTC::TimedDoubleSeq m_end_pose_staged;  // this cycle's "end_pose_out"
  RTC::TimedDoubleSeq m_ref_pose_staged;  // this cycle's "ref_pose_out"
  // The three output ports, written in this order after each cycle.
  RTC::CoalescingWriter m_outputs;
  RTC::CoalescingWriter::Output<RTC::TimedDoubleSeq>& m_dq_ref_output;
  RTC::CoalescingWriter::Output<RTC::TimedDoubleSeq>& m_end_pose_output;
  RTC::CoalescingWriter::Output<RTC::TimedDoubleSeq>& m_ref_pose_output;
};

// Registers the RelativePositionControl factory with the manager.
extern "C" void RelativePositionControlInit(RTC::Manager* manager);
