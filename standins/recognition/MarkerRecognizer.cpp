/*
 * Turns joint angle samples into marker lists written at a rate of their own. Initialisation loads
 * the model, binds the parameters and builds the scene, which must exist before the first cycle
 * runs. Each cycle feeds the waiting samples to the scene, and once enough cycles have passed the
 * scene writes its records for the output port. A changed parameter replaces the whole scene,
 * while the body, the marker placements and the last sample stay in the component and carry over.
 */
#include "MarkerRecognizer.h"

#include <ComponentHost.h>

#include "StandinConfig.h"

#include <hrpModel/Sensor.h>
#include <rtm/Manager.h>
#include <rtm/Settings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

MarkerRecognizer::MarkerRecognizer(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      m_q_cur_inIn("q_cur_in", m_q_cur_in),
      m_marker_outOut("marker_out", m_marker_out),
      m_RecognitionServicePort("RecognitionService"),
      m_RecognitionService(0)
{
}

RTC::ReturnCode_t MarkerRecognizer::onInitialize()
{
  addInPort("q_cur_in", m_q_cur_inIn);
  addOutPort("marker_out", m_marker_outOut);
  m_RecognitionServicePort.registerProvider("recognition_service", "RecognitionService", m_RecognitionService);
  addPort(m_RecognitionServicePort);

  const coil::Properties& config = RTC::Manager::instance().getConfig();
  const hrp::BodyPtr body = standins::loadModel(config, "recognizer.model", "MarkerRecognizer");
  if (!body)
    return RTC::RTC_ERROR;
  // MarkerScene has a vision sensor as its precondition, so a model without a usable camera ends
  // initialisation before a scene is made.
  if (standins::modelCamera(*body, "MarkerRecognizer") == nullptr)
    return RTC::RTC_ERROR;

  m_body = body;
  m_markers = standins::defaultMarkers();
  m_ec_rate = RTC::Settings(config).number("exec_cxt.periodic.rate");
  m_RecognitionService.setModelID(std::atoi(config.getProperty("recognizer.model_id", "0").c_str()));

  // Each is a configuration parameter (default from its recognizer.* key); a
  // new value rebuilds the scene at the start of the next cycle.
  const auto rebuild = [this] { buildScene(); };
  // Binds one number to a parameter. The parser stores the value only after it has passed, so a
  // refused text leaves the old number. It holds a pointer to the member because the reference
  // parameter var ends with this call. The rate must be above zero since buildScene() divides by
  // it; a noise of 0 is allowed.
  const auto bindNumber = [&](const char* name, double& var, const char* key, const char* fallback, bool positive) {
    return configuration().bind(
        name, config.getProperty(key, fallback),
        [target = &var, positive](const std::string& text) {
          double v = 0;
          if (!RTC::parseValue(text, v) || v < 0.0 || (positive && v == 0.0))
            return false;
          *target = v;
          return true;
        },
        positive ? "a positive number" : "a non-negative number", rebuild);
  };
  bool bound = bindNumber("rate", m_rate, "recognizer.rate", "30", true) &&
               bindNumber("noise_position", m_noise.position_m, "recognizer.noise.position", "0", false) &&
               bindNumber("noise_rotation", m_noise.rotation_rad, "recognizer.noise.rotation", "0", false) &&
               bindParameter("noise_seed", m_noise.seed, config.getProperty("recognizer.noise.seed", "1").c_str(), rebuild);
  for (standins::MarkerPlacement& m : m_markers)
  {
    const std::string name = "marker" + std::to_string(m.model_id);
    std::vector<double> pose(m.xyz_rpy, m.xyz_rpy + 6);
    // The parser keeps a reference to this element, so m_markers must not reallocate afterwards.
    // The scene takes its placements by value and sees an edited pose only when it is rebuilt.
    bound = bound && configuration().bind(
                         name, config.getProperty("recognizer." + name, standins::joinNumbers(pose)),
                         [&m](const std::string& text) {
                           // Parsed into a separate vector, so that a text without six numbers
                           // leaves the current pose whole.
                           std::vector<double> parsed;
                           if (!standins::parseNumbers(text, 6, parsed))
                             return false;
                           std::copy(parsed.begin(), parsed.end(), m.xyz_rpy);
                           return true;
                         },
                         "\"x,y,z,roll,pitch,yaw\" (m, rad)", rebuild);
  }
  if (!bound)
    return RTC::RTC_ERROR;
  buildScene();
  std::cout << "MarkerRecognizer: " << m_scene->markerCount() << " markers, one list every " << m_cycles_per_list
            << " cycles" << std::endl;
  return RTC::RTC_OK;
}

void MarkerRecognizer::buildScene()
{
  // At 1000 Hz and 30 lists per second, 33.3 rounds to 33 cycles. A rate of 5000 would give 0.2
  // and round to 0; the lower bound makes that one list every cycle.
  m_cycles_per_list = static_cast<unsigned>(std::max(1.0, std::round(m_ec_rate / m_rate)));
  m_scene.reset(new standins::MarkerScene(m_body, m_markers, m_noise));
  // m_q_cur_in still holds the last sample read, so the new scene gets its camera pose without
  // waiting for another.
  if (m_have_angles)
    m_scene->setJointAngles(m_q_cur_in.data, m_q_cur_in.data.length());
  // Sized here so that onExecute can fill both without growing them: four markers take 4 * 20 = 80
  // values.
  m_records.reserve(m_scene->markerCount() * standins::MarkerScene::kRecordLength);
  m_marker_out.data.length(static_cast<CORBA::ULong>(m_scene->markerCount() * standins::MarkerScene::kRecordLength));
}

RTC::ReturnCode_t MarkerRecognizer::onExecute(RTC::UniqueId)
{
  // The newest joint state wins; samples that do not fit the model are dropped.
  while (m_q_cur_inIn.isNew())
  {
    m_q_cur_inIn.read();
    if (m_scene->setJointAngles(m_q_cur_in.data, m_q_cur_in.data.length()))
      m_have_angles = true;
  }
  // With 33 cycles per list, 32 cycles return here and the 33rd goes on. The comparison also holds
  // when a rebuild has lowered the limit below the current count.
  if (++m_cycle < m_cycles_per_list)
    return RTC::RTC_OK;
  m_cycle = 0;
  // Without an accepted joint sample the camera pose is unknown, so this list is left out and a
  // full period is counted again.
  if (!m_have_angles)
    return RTC::RTC_OK;
  // The model id is read for each list, so a new selection shows in the next one.
  m_scene->observe(m_RecognitionService.modelId(), m_records);
  for (CORBA::ULong i = 0; i < m_records.size(); ++i)
    m_marker_out.data[i] = m_records[i];
  m_marker_outOut.write();
  return RTC::RTC_OK;
}

static const char* markerrecognizer_spec[] = OSTRA_COMPONENT_PROFILE("MarkerRecognizer", "Simulator");

// Registers the MarkerRecognizer factory; the executable's host calls it and the loadable
// module exports it.
extern "C" void MarkerRecognizerInit(RTC::Manager* manager)
{
  coil::Properties profile(markerrecognizer_spec);
  manager->registerFactory(profile, RTC::Create<MarkerRecognizer>, RTC::Delete<MarkerRecognizer>);
}
