// dq_combine: the velocity combiner between the arm controller and the joint
// controller. Each joint state arriving on "q_cur_in" is cut to the six arm
// angles and sent on "q_arm_cur_out"; each arm velocity arriving on
// "dq_arm_ref_in" is merged with the gripper velocity into the 9-joint command
// on "dq_ref_out". It serves the gripper service on "GripService". All work
// runs in the two data listeners, installed at the first activation and kept
// from then on; the periodic execution does nothing. Both in-ports trigger
// the component's data-triggered step (rtm/DataTriggeredStep.h), so the RT
// layer runs the listeners one at a time, and each output goes through a
// coalescing writer (rtm/CoalescingWriter.h) that the layer sends after the
// run: with synchronous connections a write runs the peer's listeners, which
// may write back into this component on another thread before it returns.
#pragma once

#include "GripServiceSVC_impl.h"
#include "SampleChecks.h"

#include <rtm/CoalescingWriter.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/Manager.h>
#include <rtm/idl/BasicDataTypeSkel.h>

#include <memory>

class dq_combine;

class Callback_m_q_cur_in : public RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
{
 public:
  explicit Callback_m_q_cur_in(dq_combine* owner) : m_owner(owner) {}
  void operator()(const RTC::ConnectorInfo& info, const RTC::TimedDoubleSeq& data) override;

 private:
  dq_combine* m_owner;  // not owned
};

class Callback_m_dq_arm_ref_in : public RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
{
 public:
  explicit Callback_m_dq_arm_ref_in(dq_combine* owner) : m_owner(owner) {}
  void operator()(const RTC::ConnectorInfo& info, const RTC::TimedDoubleSeq& data) override;

 private:
  dq_combine* m_owner;  // not owned
};

class dq_combine : public RTC::DataFlowComponentBase
{
 public:
  explicit dq_combine(RTC::Manager* manager);
  // Detaches and deletes the listeners that were installed.
  ~dq_combine() override;

  // Registers q_cur_in, dq_arm_ref_in, q_arm_cur_out, dq_ref_out and the
  // GripService port with its servant; the in-ports trigger the step, whose
  // outputs are the two writers.
  RTC::ReturnCode_t onInitialize() override;
  // Installs each listener the first time only.
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

  // A full joint state arrived (at least 8 elements): stores it as the
  // gripper position source and writes elements 2 to 7 on q_arm_cur_out.
  // A shorter sample is stored but writes nothing; a sample with a NaN or
  // infinite element writes nothing and the previous joint state stays
  // stored.
  void _update_m_q_cur_in(const RTC::ConnectorInfo& info, const RTC::TimedDoubleSeq& data);
  // Arm velocities arrived (at least 6 elements): writes
  // [0, 0, data[0..5], gripper velocity] on dq_ref_out. Writes nothing for a
  // shorter sample or one with a NaN or infinite element, nor while open or
  // close is commanded and the stored joint state has no gripper element.
  void _update_m_dq_arm_ref_in(const RTC::ConnectorInfo& info, const RTC::TimedDoubleSeq& data);

 private:
  // Copies element 8 of the stored joint state into q8; false when the
  // stored state has fewer than 9 elements (stored_length tells how many).
  bool storedGripperPosition(double& q8, CORBA::ULong& stored_length);

  RTC::TimedDoubleSeq m_dq_arm_ref_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_dq_arm_ref_inIn;
  RTC::TimedDoubleSeq m_q_cur_in;  // latest finite joint state read
  RTC::InPort<RTC::TimedDoubleSeq> m_q_cur_inIn;
  RTC::TimedDoubleSeq m_dq_ref_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_dq_ref_outOut;
  RTC::TimedDoubleSeq m_q_arm_cur_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_q_arm_cur_outOut;
  RTC::CorbaPort m_GripServicePort;
  GripServiceSVC_impl m_GripService;
  std::unique_ptr<Callback_m_q_cur_in> m_q_cur_in_listener;
  std::unique_ptr<Callback_m_dq_arm_ref_in> m_dq_arm_ref_in_listener;

  RTC::CoalescingWriter m_q_arm_cur_writer;
  RTC::CoalescingWriter::Output<RTC::TimedDoubleSeq>& m_q_arm_cur_output;
  RTC::CoalescingWriter m_dq_ref_writer;
  RTC::CoalescingWriter::Output<RTC::TimedDoubleSeq>& m_dq_ref_output;
  ostra::LastAcceptedSample m_q_cur_in_finite;
  ostra::SampleRunReport m_q_cur_in_report;
  ostra::SampleRunReport m_dq_arm_ref_in_report;
};

// Registers the dq_combine factory with the manager.
extern "C" void dq_combineInit(RTC::Manager* manager);
