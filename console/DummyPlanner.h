// DummyPlanner: the operator's console. Every execution cycle it prints the
// menu, blocks for one key on standard input and makes that key's calls on
// the recognition, arm control and gripper services through its three
// consumer ports. It plans nothing: every target it sends is a constant.
#pragma once

#include "GripService.hh"
#include "RecognitionService.hh"
#include "RelativePositionControlService.hh"

#include <rtm/CorbaConsumer.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/Manager.h>

class DummyPlanner : public RTC::DataFlowComponentBase
{
 public:
  explicit DummyPlanner(RTC::Manager* manager);
  ~DummyPlanner() override;

  // Registers the three consumers, then adds their three ports.
  RTC::ReturnCode_t onInitialize() override;
  // Presets the reference pose (start 2) and the joint target (initial pose).
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id) override;
  // One menu cycle on standard input and output: RTC_OK for keys 1 to 9,
  // RTC_ERROR for any other key or a failed read (standard input stays
  // failed from then on), and for a key whose port is unconnected (one line
  // on standard error, no call). A call to an unreachable server raises its
  // CORBA system exception out of here.
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

 private:
  RTC::CorbaPort m_recognition_servicePort;
  RTC::CorbaPort m_RelativePositionControlServicePort;
  RTC::CorbaPort m_GripServicePort;
  RTC::CorbaConsumer<RecognitionService> m_recognition_service;
  RTC::CorbaConsumer<RelativePositionControlService> m_RelativePositionControlService;
  RTC::CorbaConsumer<GripService> m_GripService;
  doubleseq m_reference_pose;  // 12 values once filled
  doubleseq m_target_joints;   // 6 values in degrees once filled
  CORBA::Long m_key;
};

// Registers the DummyPlanner factory with the manager.
extern "C" void DummyPlannerInit(RTC::Manager* manager);
