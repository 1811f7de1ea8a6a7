// RobotPeer: a test-side component facing the nine ports of Ostra_Controller.
// It sends measured angles, velocity commands, angle references and images,
// and records every command, state and image sample the controller writes.
#pragma once

#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/idl/BasicDataTypeSkel.h>

#include <testing/SampleRecorder.h>

#include <string>
#include <vector>

namespace ostra::test
{
class RobotPeer : public RTC::DataFlowComponentBase
{
 public:
  explicit RobotPeer(RTC::Manager* manager);
  ~RobotPeer() override;
  RTC::ReturnCode_t onInitialize() override;

  // One sample on the port facing "q_cur_in", "dq_ref_in", "q_ref_in".
  void sendMeasuredAngles(const std::vector<double>& q);
  void sendVelocityCommand(const std::vector<double>& dq);
  void sendAngleReference(const std::vector<double>& q);
  // One sample on the port facing "image_in".
  void sendImage(const RTC::TimedLongSeq& image);

  // Wires the peer to the controller (flush connections): its inputs, and its
  // outputs with or without "image_out".
  void connectControllerInputs(RTC::RTObject_ptr controller);
  void connectControllerOutputs(RTC::RTObject_ptr controller, bool with_image);

  // The last sample of each output: recording allocates nothing in the step.
  SampleRecorder<RTC::TimedDoubleSeq> q_ref_out{Recording::LastSample};    // from "q_ref_out"
  SampleRecorder<RTC::TimedDoubleSeq> dq_ref_out{Recording::LastSample};   // from "dq_ref_out"
  SampleRecorder<RTC::TimedDoubleSeq> ddq_ref_out{Recording::LastSample};  // from "ddq_ref_out"
  SampleRecorder<RTC::TimedDoubleSeq> q_cur_out{Recording::LastSample};    // from "q_cur_out"
  SampleRecorder<RTC::TimedLongSeq> image_out{Recording::LastSample};      // from "image_out"

 private:
  void connect(RTC::RTObject_ptr controller, const char* controller_port, const char* own_port);

  RTC::TimedDoubleSeq m_q_cur;
  RTC::TimedDoubleSeq m_dq_ref;
  RTC::TimedDoubleSeq m_q_ref;
  RTC::TimedLongSeq m_image;
  RTC::OutPort<RTC::TimedDoubleSeq> m_q_curOut;
  RTC::OutPort<RTC::TimedDoubleSeq> m_dq_refOut;
  RTC::OutPort<RTC::TimedDoubleSeq> m_q_refOut;
  RTC::OutPort<RTC::TimedLongSeq> m_imageOut;

  RTC::TimedDoubleSeq m_q_ref_cmd;
  RTC::TimedDoubleSeq m_dq_ref_cmd;
  RTC::TimedDoubleSeq m_ddq_ref_cmd;
  RTC::TimedDoubleSeq m_q_cur_state;
  RTC::TimedLongSeq m_image_state;
  RTC::InPort<RTC::TimedDoubleSeq> m_q_ref_cmdIn;
  RTC::InPort<RTC::TimedDoubleSeq> m_dq_ref_cmdIn;
  RTC::InPort<RTC::TimedDoubleSeq> m_ddq_ref_cmdIn;
  RTC::InPort<RTC::TimedDoubleSeq> m_q_cur_stateIn;
  RTC::InPort<RTC::TimedLongSeq> m_image_stateIn;
};
}  // namespace ostra::test
