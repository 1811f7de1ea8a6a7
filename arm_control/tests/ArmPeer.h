// ArmPeer: a test-side component facing the arm controller. It sends joint
// states and marker lists, records every "dq_ref_out" and "end_pose_out"
// sample, and calls RelativePositionControlService through its consumer.
#pragma once

#include "RelativePositionControlService.hh"

#include <rtm/CorbaConsumer.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/idl/BasicDataTypeSkel.h>

#include <testing/SampleRecorder.h>

#include <vector>

namespace arm_test
{
typedef std::vector<double> Values;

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

  ostra::test::SampleRecorder<RTC::TimedDoubleSeq> dq_ref_out;    // from "dq_ref_out"
  ostra::test::SampleRecorder<RTC::TimedDoubleSeq> end_pose_out;  // from "end_pose_out"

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
