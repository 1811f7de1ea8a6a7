/*
 * Relays joint data between an arm controller and a joint controller, adding the gripper's
 * velocity on the way. A joint state is stored and its arm part staged for output; an arm velocity
 * is then combined with the latched gripper command and the stored gripper position. The two
 * handlers therefore share the stored joint state, and an open or close command holds back
 * velocity output until a state with a gripper element has been stored. Samples that cannot be
 * used produce a report and no output.
 */
#include "dq_combine.h"

#include <ComponentHost.h>

#include "JointVectors.h"

#include <iostream>

namespace
{
// Reasons a sample produces no output, for SampleRunReport.
enum Unusable
{
  kShortJointState = 1,
  kShortArmVelocity,
  kNoGripperPosition,
  kNonFinite,
};
}  // namespace

void Callback_m_q_cur_in::operator()(const RTC::ConnectorInfo& info,
                                     const RTC::TimedDoubleSeq& data)
{
  m_owner->_update_m_q_cur_in(info, data);
}

void Callback_m_dq_arm_ref_in::operator()(const RTC::ConnectorInfo& info,
                                          const RTC::TimedDoubleSeq& data)
{
  m_owner->_update_m_dq_arm_ref_in(info, data);
}

// The two output references are bound to what add() returns, so each writer must be declared
// before its reference, and the ports and their buffers before both; members are initialised in
// declaration order, not in the order listed here.
dq_combine::dq_combine(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      m_dq_arm_ref_inIn("dq_arm_ref_in", m_dq_arm_ref_in),
      m_q_cur_inIn("q_cur_in", m_q_cur_in),
      m_dq_ref_outOut("dq_ref_out", m_dq_ref_out),
      m_q_arm_cur_outOut("q_arm_cur_out", m_q_arm_cur_out),
      m_GripServicePort("GripService"),
      m_q_arm_cur_output(m_q_arm_cur_writer.add(m_q_arm_cur_outOut, m_q_arm_cur_out)),
      m_dq_ref_output(m_dq_ref_writer.add(m_dq_ref_outOut, m_dq_ref_out)),
      m_q_cur_in_finite(combiner::kFullJoints)
{
}

dq_combine::~dq_combine()
{
  // Null when the component was never activated. The port keeps only a raw pointer, so the
  // listener is detached before it is deleted.
  if (m_q_cur_in_listener)
  {
    m_q_cur_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, m_q_cur_in_listener.get());
    m_q_cur_in_listener.reset();
  }
  if (m_dq_arm_ref_in_listener)
  {
    m_dq_arm_ref_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE,
                                                  m_dq_arm_ref_in_listener.get());
    m_dq_arm_ref_in_listener.reset();
  }
}

RTC::ReturnCode_t dq_combine::onInitialize()
{
  addInPort("q_cur_in", m_q_cur_inIn);
  addInPort("dq_arm_ref_in", m_dq_arm_ref_inIn);
  addOutPort("q_arm_cur_out", m_q_arm_cur_outOut);
  addOutPort("dq_ref_out", m_dq_ref_outOut);
  m_GripServicePort.registerProvider("GripService", "GripService", m_GripService);
  addPort(m_GripServicePort);
  // Sharing one step keeps the velocity handler from reading m_q_cur_in while the joint state
  // handler replaces it.
  dataTriggeredStep().triggeredBy(m_q_cur_inIn);
  dataTriggeredStep().triggeredBy(m_dq_arm_ref_inIn);
  dataTriggeredStep().sends(m_q_arm_cur_writer);
  dataTriggeredStep().sends(m_dq_ref_writer);
  std::cout << "---------- on Initialize ----------" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t dq_combine::onActivated(RTC::UniqueId)
{
  // Without this check a second activation would delete a listener the port still points to. The
  // false argument leaves ownership with this component.
  if (!m_q_cur_in_listener)
  {
    m_q_cur_in_listener.reset(new Callback_m_q_cur_in(this));
    m_q_cur_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, m_q_cur_in_listener.get(), false);
  }
  if (!m_dq_arm_ref_in_listener)
  {
    m_dq_arm_ref_in_listener.reset(new Callback_m_dq_arm_ref_in(this));
    m_dq_arm_ref_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE,
                                               m_dq_arm_ref_in_listener.get(), false);
  }
  std::cout << "---------- on Activated ----------" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t dq_combine::onDeactivated(RTC::UniqueId)
{
  std::cout << "---------- on Deactivated ----------" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t dq_combine::onExecute(RTC::UniqueId)
{
  return RTC::RTC_OK;
}

void dq_combine::_update_m_q_cur_in(const RTC::ConnectorInfo&, const RTC::TimedDoubleSeq& data)
{
  ostra::NonFinite ignored;
  // Runs before any early return, so a finite state too short for the arm cut still replaces the
  // stored one. The verdict is ignored because the check on data below does the reporting.
  if (m_q_cur_inIn.read())
    m_q_cur_in_finite.admitFinite(m_q_cur_in, ignored);
  const CORBA::ULong bad = ostra::firstNonFinite(data);
  if (bad < data.data.length())
  {
    if (m_q_cur_in_report.opensRun(kNonFinite))
      ostra::reportNonFinite(std::cerr, getInstanceName(), "q_cur_in", {bad, data.data[bad]},
                             "q_arm_cur_out is not written and the previous joint state stays in force "
                             "until a finite sample arrives");
    return;
  }
  bool cut = false;
  // The lambda's result is also kept in cut, which decides below whether to report. Eight elements
  // are enough here, seven are not.
  m_q_arm_cur_writer.stage([&] { return cut = combiner::cutArmState(data, m_q_arm_cur_output.staged()); });
  if (!cut)
  {
    if (m_q_cur_in_report.opensRun(kShortJointState))
      std::cerr << getInstanceName() << ": q_cur_in sample of " << data.data.length()
                << " elements is shorter than " << combiner::kArmStateLength
                << "; q_arm_cur_out is not written until a long enough one arrives" << std::endl;
    return;
  }
  m_q_cur_in_report.sampleUsed();
}

bool dq_combine::storedGripperPosition(double& q8, CORBA::ULong& stored_length)
{
  stored_length = m_q_cur_in.data.length();
  // Length 8 fails because the gripper is element 8; length 9 passes.
  if (stored_length <= combiner::kGripperJoint)
    return false;
  q8 = m_q_cur_in.data[combiner::kGripperJoint];
  return true;
}

void dq_combine::_update_m_dq_arm_ref_in(const RTC::ConnectorInfo&,
                                         const RTC::TimedDoubleSeq& data)
{
  m_dq_arm_ref_inIn.read();
  const CORBA::ULong bad = ostra::firstNonFinite(data);
  if (bad < data.data.length())
  {
    if (m_dq_arm_ref_in_report.opensRun(kNonFinite))
      ostra::reportNonFinite(std::cerr, getInstanceName(), "dq_arm_ref_in", {bad, data.data[bad]},
                             "dq_ref_out is not written until a finite sample arrives");
    return;
  }
  if (data.data.length() < combiner::kArmJoints)
  {
    if (m_dq_arm_ref_in_report.opensRun(kShortArmVelocity))
      std::cerr << getInstanceName() << ": dq_arm_ref_in sample of " << data.data.length()
                << " elements is shorter than " << combiner::kArmJoints
                << "; dq_ref_out is not written until a long enough one arrives" << std::endl;
    return;
  }
  // Loaded once, so the position check and the velocity use the same command even if a service
  // call replaces it meanwhile.
  const CORBA::Long command = m_GripService.m_command.load();
  double gripper_dq = 0.0;
  // With no command latched the velocity stays 0.0 and arm velocities pass even before any joint
  // state has arrived.
  if (combiner::usesGripperPosition(command))
  {
    double q8 = 0.0;
    CORBA::ULong stored_length = 0;
    if (!storedGripperPosition(q8, stored_length))
    {
      if (m_dq_arm_ref_in_report.opensRun(kNoGripperPosition))
        std::cerr << getInstanceName() << ": gripper command set but the joint state from q_cur_in has "
                  << stored_length << " elements, fewer than " << combiner::kFullJoints
                  << "; dq_ref_out is not written until one with the gripper joint arrives"
                  << std::endl;
      return;
    }
    // Open at 0.05 gives 0.01, since 0.04 remains; at 0.0895 it gives 0.0. Close at 0.07 gives
    // -0.01, and at 0.06 gives 0.0.
    gripper_dq = combiner::gripperVelocity(command, q8);
  }
  // The length check above already guarantees six elements, so the composition cannot refuse the
  // sample.
  m_dq_ref_writer.stage([&] { return combiner::composeJointVelocity(data, gripper_dq, m_dq_ref_output.staged()); });
  m_dq_arm_ref_in_report.sampleUsed();
}

static const char* dq_combine_spec[] = OSTRA_COMPONENT_PROFILE("dq_combine", "test");

// Registers the dq_combine factory; the executable's host calls it and the loadable
// module exports it.
extern "C" void dq_combineInit(RTC::Manager* manager)
{
  coil::Properties profile(dq_combine_spec);
  manager->registerFactory(profile, RTC::Create<dq_combine>, RTC::Delete<dq_combine>);
}
