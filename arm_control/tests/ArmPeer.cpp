/*
 * Plays the robot and the marker source towards a controller: it publishes joint states and marker
 * lists, while its recorders listen on the two in-ports as samples are written to their buffers.
 * The ports are registered in onInitialize, so connectTo, which picks them by name, has to come
 * after it. An armed echo publishes from inside a recorder callback, nested in the delivery of the
 * command it answers.
 */
#include "ArmPeer.h"

#include <testing/Components.h>
#include <testing/Samples.h>

namespace arm_test
{
ArmPeer::ArmPeer(RTC::Manager* manager)
  : RTC::DataFlowComponentBase(manager),
    m_qOut("q", m_q),
    m_markersOut("markers", m_markers),
    m_q_echoOut("q_echo", m_q_echo),
    m_dqIn("dq", m_dq),
    m_poseIn("pose", m_pose),
    m_servicePort("RelativePositionControlService")
{
}

ArmPeer::~ArmPeer()
{
  // The recorders are members, so they are taken off the ports while both still exist.
  m_dqIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &dq_ref_out);
  m_poseIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &end_pose_out);
}

RTC::ReturnCode_t ArmPeer::onInitialize()
{
  addInPort("dq", m_dqIn);
  addInPort("pose", m_poseIn);
  addOutPort("q", m_qOut);
  addOutPort("markers", m_markersOut);
  addOutPort("q_echo", m_q_echoOut);
  m_servicePort.registerConsumer("RelativePositionControlService",
                                 "RelativePositionControlService", m_service);
  addPort(m_servicePort);
  // The false keeps the port from deleting a recorder that this object owns.
  m_dqIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &dq_ref_out, false);
  m_poseIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &end_pose_out, false);
  return RTC::RTC_OK;
}

void ArmPeer::connectTo(RTC::RTObject_ptr controller)
{
  RTC::RTObject_var self = getObjRef();
  const char* const pairs[6][2] = {{"q", "q_cur_in"},
                                   {"q_echo", "q_cur_in"},
                                   {"markers", "marker_in"},
                                   {"dq", "dq_ref_out"},
                                   {"pose", "end_pose_out"},
                                   {"RelativePositionControlService",
                                    "RelativePositionControlService"}};
  for (const auto& pair : pairs)
    ostra::test::connectPorts(self, pair[0], controller, pair[1]);
}

void ArmPeer::sendJoints(const Values& q)
{
  m_q = ostra::test::sequence(q);
  m_qOut.write();
}

void ArmPeer::sendMarkers(const Values& records)
{
  m_markers = ostra::test::sequence(records);
  m_markersOut.write();
}

void ArmPeer::echoJointsOnCommand(const Values& q, int times)
{
  m_q_echo = ostra::test::sequence(q);
  m_echoes_left = times;
  dq_ref_out.afterEachSample([this](const RTC::TimedDoubleSeq&) {
    if (m_echoes_left > 0)
    {
      // Counted down before the write, because the write can deliver the next command and re-enter
      // this callback; with times = 2 the nesting ends after two echoes.
      --m_echoes_left;
      m_q_echoOut.write();
    }
  });
}
}  // namespace arm_test
