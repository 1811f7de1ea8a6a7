/*
 * Plays the robot's side of the controller's ports. Each send method copies its argument into the
 * variable bound to an out-port and writes that port once. In the other direction nothing reads
 * the in-ports: recorders registered as listeners take each sample as it is written into the
 * port's buffer. onInitialize() registers ports and recorders, and the two connect methods do the
 * wiring afterwards.
 */
#include "RobotPeer.h"

#include <testing/Components.h>
#include <testing/Samples.h>

namespace ostra::test
{
// The ports keep references to the sample variables, which the class declares before them so that
// they exist first.
RobotPeer::RobotPeer(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      m_q_curOut("q_cur", m_q_cur),
      m_dq_refOut("dq_ref", m_dq_ref),
      m_q_refOut("q_ref", m_q_ref),
      m_imageOut("image", m_image),
      m_q_ref_cmdIn("q_ref_cmd", m_q_ref_cmd),
      m_dq_ref_cmdIn("dq_ref_cmd", m_dq_ref_cmd),
      m_ddq_ref_cmdIn("ddq_ref_cmd", m_ddq_ref_cmd),
      m_q_cur_stateIn("q_cur_state", m_q_cur_state),
      m_image_stateIn("image_state", m_image_state)
{
}

RobotPeer::~RobotPeer()
{
  // The in-ports hold plain pointers to the recorders, which are members of this object, so they
  // are withdrawn before any member is destroyed.
  m_q_ref_cmdIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &q_ref_out);
  m_dq_ref_cmdIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &dq_ref_out);
  m_ddq_ref_cmdIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &ddq_ref_out);
  m_q_cur_stateIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &q_cur_out);
  m_image_stateIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &image_out);
}

RTC::ReturnCode_t RobotPeer::onInitialize()
{
  addInPort("q_ref_cmd", m_q_ref_cmdIn);
  addInPort("dq_ref_cmd", m_dq_ref_cmdIn);
  addInPort("ddq_ref_cmd", m_ddq_ref_cmdIn);
  addInPort("q_cur_state", m_q_cur_stateIn);
  addInPort("image_state", m_image_stateIn);
  addOutPort("q_cur", m_q_curOut);
  addOutPort("dq_ref", m_dq_refOut);
  addOutPort("q_ref", m_q_refOut);
  addOutPort("image", m_imageOut);
  // The false argument leaves ownership of the recorder with this object. With true the port would
  // delete a member that was never allocated on its own.
  m_q_ref_cmdIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &q_ref_out, false);
  m_dq_ref_cmdIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &dq_ref_out, false);
  m_ddq_ref_cmdIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &ddq_ref_out, false);
  m_q_cur_stateIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &q_cur_out, false);
  m_image_stateIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &image_out, false);
  return RTC::RTC_OK;
}

void RobotPeer::sendMeasuredAngles(const std::vector<double>& q)
{
  m_q_cur = sequence(q);
  m_q_curOut.write();
}

void RobotPeer::sendVelocityCommand(const std::vector<double>& dq)
{
  m_dq_ref = sequence(dq);
  m_dq_refOut.write();
}

void RobotPeer::sendAngleReference(const std::vector<double>& q)
{
  m_q_ref = sequence(q);
  m_q_refOut.write();
}

void RobotPeer::sendImage(const RTC::TimedLongSeq& image)
{
  m_image = image;
  m_imageOut.write();
}

void RobotPeer::connect(RTC::RTObject_ptr controller, const char* controller_port, const char* own_port)
{
  // The _var releases this object's reference when the method returns.
  RTC::RTObject_var self = getObjRef();
  connectPorts(controller, controller_port, self.in(), own_port);
}

void RobotPeer::connectControllerInputs(RTC::RTObject_ptr controller)
{
  connect(controller, "q_cur_in", "q_cur");
  connect(controller, "dq_ref_in", "dq_ref");
  connect(controller, "q_ref_in", "q_ref");
  connect(controller, "image_in", "image");
}

void RobotPeer::connectControllerOutputs(RTC::RTObject_ptr controller, bool with_image)
{
  connect(controller, "q_ref_out", "q_ref_cmd");
  connect(controller, "dq_ref_out", "dq_ref_cmd");
  connect(controller, "ddq_ref_out", "ddq_ref_cmd");
  connect(controller, "q_cur_out", "q_cur_state");
  // Without this connection image_out stays unrecorded, so its recorder must not be relied on.
  if (with_image)
    connect(controller, "image_out", "image_state");
}
}  // namespace ostra::test
