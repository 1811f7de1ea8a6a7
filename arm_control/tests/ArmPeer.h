// ArmPeer: a test-side component facing the arm controller. It sends joint
// states and marker lists, records every "dq_ref_out" and "end_pose_out"
// sample, and calls RelativePositionControlService through its consumer.
#pragma once

#include "RelativePositionControlService.hh"
#include "Samples.h"

#include <rtm/CorbaConsumer.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/idl/BasicDataTypeSkel.h>

#include <functional>
#include <mutex>
#include <vector>

namespace arm_test
{
typedef std::vector<double> Values;

// Every sample an in-port received, in arrival order.
class SampleLog : public RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
{
public:
  using RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>::operator();
  void operator()(const RTC::ConnectorInfo&, const RTC::TimedDoubleSeq& data) override;
  std::vector<Values> samples() const;
  std::size_t count() const;
  // Called after each sample is recorded, on the delivering thread.
  std::function<void()> after_sample;

private:
  mutable std::mutex m_mutex;
  std::vector<Values> m_samples;
};

class ArmPeer : public RTC::DataFlowComponentBase
{
public:
  explicit ArmPeer(RTC::Manager* manager);
  ~ArmPeer() override;
  RTC::ReturnCode_t onInitialize() override;

  // Flush connections to "q_cur_in", "marker_in", "dq_ref_out",
  // "end_pose_out" and the service port of the controller.
  void connectTo(RTC::RTObject_ptr controller);

  // One sample on the port facing "q_cur_in" / "marker_in"; with flush
  // connections the controller's cycle, and its outputs, run before this returns.
  void sendJoints(const Values& q);
  void sendMarkers(const Values& records);
  // From now on, answer each of the next `times` "dq_ref_out" samples at
  // once, from inside its delivery, with the joint state q on a second port
  // connected to "q_cur_in": a closed loop without any decoupling.
  void echoJointsOnCommand(const Values& q, int times);

  RelativePositionControlService_ptr service() { return m_service._ptr(); }

  SampleLog dq_ref_out;    // from "dq_ref_out"
  SampleLog end_pose_out;  // from "end_pose_out"

private:
  RTC::TimedDoubleSeq m_q;
  RTC::TimedDoubleSeq m_markers;
  RTC::TimedDoubleSeq m_q_echo;
  RTC::TimedDoubleSeq m_dq;
  RTC::TimedDoubleSeq m_pose;
  RTC::OutPort<RTC::TimedDoubleSeq> m_qOut;
  RTC::OutPort<RTC::TimedDoubleSeq> m_markersOut;
  RTC::OutPort<RTC::TimedDoubleSeq> m_q_echoOut;
  RTC::InPort<RTC::TimedDoubleSeq> m_dqIn;
  RTC::InPort<RTC::TimedDoubleSeq> m_poseIn;
  RTC::CorbaPort m_servicePort;
  RTC::CorbaConsumer<RelativePositionControlService> m_service;
  int m_echoes_left = 0;  // touched only on the delivering thread once started
};
}  // namespace arm_test
