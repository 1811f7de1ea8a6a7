/*
 * Connects an operator's keyboard to three remote services. Initialization ties one consumer to
 * each port, activation presets the pose and joint arrays, and each execution cycle hands the
 * standard streams, the arrays and the last key to console::runMenuCycle, which does the actual
 * work. The arrays and the key are members, so they persist from one cycle to the next.
 */
#include "DummyPlanner.h"

#include <ComponentHost.h>

#include "OperatorMenu.h"

#include <iostream>

DummyPlanner::DummyPlanner(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      m_recognition_servicePort("recognition_service"),
      m_RelativePositionControlServicePort("RelativePositionControlService"),
      m_GripServicePort("GripService"),
      m_key(0)
{
}

DummyPlanner::~DummyPlanner() = default;

RTC::ReturnCode_t DummyPlanner::onInitialize()
{
  m_recognition_servicePort.registerConsumer("recognition_service", "RecognitionService",
                                             m_recognition_service);
  m_RelativePositionControlServicePort.registerConsumer(
      "RelativePositionControlService", "RelativePositionControlService",
      m_RelativePositionControlService);
  m_GripServicePort.registerConsumer("GripService", "GripService", m_GripService);
  addPort(m_recognition_servicePort);
  addPort(m_RelativePositionControlServicePort);
  addPort(m_GripServicePort);
  std::cout << "---------- on Initialize ----------" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t DummyPlanner::onActivated(RTC::UniqueId)
{
  // Runs on every activation, so values left by earlier keys do not survive a restart.
  console::fillStart2Pose(m_reference_pose);
  console::fillInitialPose(m_target_joints);
  std::cout << "---------- on Activated ----------" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t DummyPlanner::onDeactivated(RTC::UniqueId)
{
  std::cout << "---------- on Deactivated ----------" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t DummyPlanner::onExecute(RTC::UniqueId)
{
  // Taken once the key is in: the wait for it may outlast a rewiring of the ports.
  const auto services = [this] {
    // The structure only borrows these references; the consumers keep owning them, so it must not
    // be stored beyond the cycle.
    return console::ConsoleServices{m_recognition_service._ptr(), m_RelativePositionControlService._ptr(),
                                    m_GripService._ptr()};
  };
  const console::ConsoleStreams streams{std::cin, std::cout, std::cerr, getInstanceName()};
  // Blocks until a key arrives. In the RTC standard, RTC_ERROR moves the component to its error
  // state, where onExecute stops until a reset.
  return console::runMenuCycle(streams, services, m_key, m_reference_pose, m_target_joints)
             ? RTC::RTC_OK
             : RTC::RTC_ERROR;
}

static const char* dummyplanner_spec[] = OSTRA_COMPONENT_PROFILE("DummyPlanner", "test");

// Registers the DummyPlanner factory; the executable's host calls it and the loadable
// module exports it.
extern "C" void DummyPlannerInit(RTC::Manager* manager)
{
  coil::Properties profile(dummyplanner_spec);
  // Each cycle waits for a key: its overruns are the operator's pauses.
  profile.setProperty("exec_cxt.periodic.report_overruns", "NO");
  // The profile must be complete by now, as later changes to this local object are not part of the
  // registration call.
  manager->registerFactory(profile, RTC::Create<DummyPlanner>, RTC::Delete<DummyPlanner>);
}
