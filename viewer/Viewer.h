// Viewer: the live 3D view of the arm. Its in-ports take the robot's measured
// joint angles ("q_cur_in", 9 values), the arm controller's end pose
// ("end_pose_in", one 20-value record), the reference end pose the arm
// controller's servo aims at ("ref_pose_in", one record in the same layout)
// and the recognizer's marker lists ("marker_in", 20 values per marker); the
// listeners only keep the newest sample of each. Each cycle of its periodic
// execution (at most 60 a second) turns the newest samples into one frame for
// the page's stream. The web
// server (page, scene, stream) is the component's: it listens from
// initialisation to finalisation, so the page is there, showing "no data",
// while the component is inactive. The model with its geometry comes from the
// model loader service at initialisation.
#pragma once

#include "LatestSamples.h"
#include "StreamServer.h"
#include "ViewState.h"

#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/Manager.h>
#include <rtm/idl/BasicDataTypeSkel.h>

#include <chrono>
#include <memory>

class Viewer;

// Keeps every sample arriving at one in-port as the newest of its input.
class Callback_sample : public RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
{
 public:
  Callback_sample(Viewer* owner, viewer::LatestSamples::Input input) : m_owner(owner), m_input(input) {}
  void operator()(const RTC::ConnectorInfo& info, const RTC::TimedDoubleSeq& data) override;

 private:
  Viewer* m_owner;  // not owned
  viewer::LatestSamples::Input m_input;
};

class Viewer : public RTC::DataFlowComponentBase
{
 public:
  explicit Viewer(RTC::Manager* manager);
  // Detaches and deletes the listeners that were installed.
  ~Viewer() override;

  // Registers the four in-ports, starts the web server on "viewer.address"
  // (the component's property, else the manager's configuration; default
  // 127.0.0.1:8089) and prints its URL ("Viewer: serving http://..."), loads
  // the model with its geometry through the model loader
  // ("<cwd>/../../model/Ostra/Ostra3_WithArm_withCamera.wrl", <cwd> the
  // "working_directory" property when set) and publishes its scene.
  // RTC_ERROR with one line on standard error when the address is invalid or
  // cannot be bound, a page file is missing, or the model cannot be loaded.
  RTC::ReturnCode_t onInitialize() override;
  // Stops the web server: every browser is disconnected, the port closed.
  RTC::ReturnCode_t onFinalize() override;
  // Installs the listeners the first time only; they stay afterwards.
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id) override;
  // Broadcasts one frame when one is due: at most 60 a second.
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

  void _update_sample(viewer::LatestSamples::Input input, const RTC::TimedDoubleSeq& data);

 private:
  RTC::TimedDoubleSeq m_q_cur_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_q_cur_inIn;
  RTC::TimedDoubleSeq m_end_pose_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_end_pose_inIn;
  RTC::TimedDoubleSeq m_ref_pose_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_ref_pose_inIn;
  RTC::TimedDoubleSeq m_marker_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_marker_inIn;
  std::unique_ptr<Callback_sample> m_q_cur_in_listener;
  std::unique_ptr<Callback_sample> m_end_pose_in_listener;
  std::unique_ptr<Callback_sample> m_ref_pose_in_listener;
  std::unique_ptr<Callback_sample> m_marker_in_listener;

  std::unique_ptr<viewer::StreamServer> m_server;
  std::unique_ptr<viewer::LatestSamples> m_samples;
  std::unique_ptr<viewer::ViewState> m_view;  // execution context thread only
  viewer::Samples m_snapshot;
  std::chrono::steady_clock::time_point m_next_frame;  // when the next frame is due
};

// Registers the Viewer factory with the manager.
extern "C" void ViewerInit(RTC::Manager* manager);
