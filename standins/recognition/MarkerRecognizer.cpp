#include "MarkerRecognizer.h"

#include <ComponentHost.h>

#include "StandinConfig.h"

#include <hrpModel/Sensor.h>
#include <rtm/Manager.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

namespace
{
// A finite non-negative number from the configuration, or `fallback` when the key
// is absent; a malformed value gives -1.
double nonNegativeSetting(const coil::Properties& config, const std::string& key, double fallback)
{
  const std::string& text = config.getProperty(key);
  if (text.empty())
    return fallback;
  std::vector<double> value;
  return standins::parseNumbers(text, 1, value) && value[0] >= 0.0 ? value[0] : -1.0;
}
}  // namespace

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
  if (body->sensor<hrp::VisionSensor>(0) == nullptr)
  {
    std::cerr << "MarkerRecognizer: the robot model has no vision sensor 0" << std::endl;
    return RTC::RTC_ERROR;
  }

  std::vector<standins::MarkerPlacement> markers = standins::defaultMarkers();
  for (standins::MarkerPlacement& m : markers)
  {
    const std::string key = "recognizer.marker" + std::to_string(m.model_id);
    const std::string& text = config.getProperty(key);
    std::vector<double> pose;
    if (text.empty())
      continue;
    if (!standins::parseNumbers(text, 6, pose))
    {
      std::cerr << "MarkerRecognizer: " << key << " needs \"x,y,z,roll,pitch,yaw\", got \"" << text << "\""
                << std::endl;
      return RTC::RTC_ERROR;
    }
    std::copy(pose.begin(), pose.end(), m.xyz_rpy);
  }

  standins::ObservationNoise noise;
  noise.position_m = nonNegativeSetting(config, "recognizer.noise.position", 0.0);
  noise.rotation_rad = nonNegativeSetting(config, "recognizer.noise.rotation", 0.0);
  noise.seed = static_cast<unsigned>(std::strtoul(config.getProperty("recognizer.noise.seed", "1").c_str(), nullptr, 10));
  const double rate = nonNegativeSetting(config, "recognizer.rate", 30.0);
  const double ec_rate = nonNegativeSetting(config, "exec_cxt.periodic.rate", 1000.0);
  if (noise.position_m < 0.0 || noise.rotation_rad < 0.0 || rate <= 0.0 || ec_rate <= 0.0)
  {
    std::cerr << "MarkerRecognizer: recognizer.rate, recognizer.noise.* and exec_cxt.periodic.rate must be "
                 "non-negative numbers (the rates positive)"
              << std::endl;
    return RTC::RTC_ERROR;
  }
  m_cycles_per_list = static_cast<unsigned>(std::max(1.0, std::round(ec_rate / rate)));
  m_RecognitionService.setModelID(std::atoi(config.getProperty("recognizer.model_id", "0").c_str()));

  m_scene.reset(new standins::MarkerScene(body, markers, noise));
  m_records.reserve(m_scene->markerCount() * standins::MarkerScene::kRecordLength);
  m_marker_out.data.length(static_cast<CORBA::ULong>(m_scene->markerCount() * standins::MarkerScene::kRecordLength));
  std::cout << "MarkerRecognizer: " << m_scene->markerCount() << " markers, one list every " << m_cycles_per_list
            << " cycles" << std::endl;
  return RTC::RTC_OK;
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
  if (++m_cycle < m_cycles_per_list)
    return RTC::RTC_OK;
  m_cycle = 0;
  if (!m_have_angles)
    return RTC::RTC_OK;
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
