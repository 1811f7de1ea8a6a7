// The marker recognition stand-in as an RT component. It reads the robot's
// joint angles ("q_cur_in"), sees the markers of its MarkerScene through the
// model's camera and writes marker lists ("marker_out", 20 values per marker,
// the selected model id first) at its own rate. It serves RecognitionService
// on the port "RecognitionService" (provider instance "recognition_service").
#pragma once

#include "MarkerScene.h"
#include "RecognitionServiceSVC_impl.h"

#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/Manager.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/idl/BasicDataTypeSkel.h>

#include <memory>
#include <vector>

class MarkerRecognizer : public RTC::DataFlowComponentBase
{
 public:
  explicit MarkerRecognizer(RTC::Manager* manager);

  // Configuration keys (all optional):
  //   recognizer.model       model file (default: the system's model path)
  //   recognizer.rate        marker lists per second (default 30); one list
  //                          every round(exec_cxt.periodic.rate / rate) cycles
  //   recognizer.model_id    model id looked for at start (default 0)
  //   recognizer.marker<id>  "x,y,z,roll,pitch,yaw" of marker <id> (0 to 3) in
  //                          the model frame [m, rad]
  //   recognizer.noise.position, recognizer.noise.rotation  standard
  //                          deviations [m, rad] (default 0); recognizer.noise.seed
  // All but the model and the model id are also configuration parameters
  // ("rate", "noise_position", "noise_rotation", "noise_seed", "marker0" to
  // "marker3"), so they can be changed while the system runs.
  RTC::ReturnCode_t onInitialize() override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

 private:
  RTC::TimedDoubleSeq m_q_cur_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_q_cur_inIn;
  RTC::TimedDoubleSeq m_marker_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_marker_outOut;
  RTC::CorbaPort m_RecognitionServicePort;
  RecognitionServiceSVC_impl m_RecognitionService;

  // The scene of the current parameters, made again when one changes.
  void buildScene();

  hrp::BodyPtr m_body;
  std::vector<standins::MarkerPlacement> m_markers;  // bound: never resized
  standins::ObservationNoise m_noise;
  double m_rate = 30.0;      // marker lists per second
  double m_ec_rate = 1000.0; // Hz
  std::unique_ptr<standins::MarkerScene> m_scene;
  std::vector<double> m_records;
  bool m_have_angles = false;
  unsigned m_cycles_per_list = 1;
  unsigned m_cycle = 0;
};

// Registers the MarkerRecognizer factory with the manager.
extern "C" void MarkerRecognizerInit(RTC::Manager* manager);
