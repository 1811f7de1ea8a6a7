/*
 * Drives the marker scene and the tag renderer from the component's cycle. Initialization goes
 * from the model to its camera, then to the marker placements, the scene, the effects and the
 * renderer, and each failure is returned before the later steps run. Each cycle feeds waiting
 * joint samples to the scene; once per frame period the scene's marker poses go into m_tags, which
 * the renderer draws straight into the output message. m_tags and m_tag_ids are indexed like the
 * scene's markers.
 */
#include "CameraSim.h"

#include <ComponentHost.h>

#include "StandinConfig.h"

#include <hrpModel/Sensor.h>
#include <rtm/ConfigAdmin.h>
#include <rtm/Manager.h>
#include <rtm/Settings.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <string>

namespace
{
// The system's image buffer: 640 x 480 pixels.
constexpr int kImageWidth = 640;
// Both sizes also fix the length of the output sequence, so a sensor of another size is refused in
// onInitialize().
constexpr int kImageHeight = 480;
}  // namespace

CameraSim::CameraSim(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      m_q_cur_inIn("q_cur_in", m_q_cur_in),
      m_image_outOut("image_out", m_image_out)
{
}

RTC::ReturnCode_t CameraSim::onInitialize()
{
  addInPort("q_cur_in", m_q_cur_inIn);
  addOutPort("image_out", m_image_outOut);

  const coil::Properties& config = RTC::Manager::instance().getConfig();
  const hrp::BodyPtr body = standins::loadModel(config, "camera.model", "CameraSim");
  if (!body)
    return RTC::RTC_ERROR;
  const hrp::VisionSensor* sensor = standins::modelCamera(*body, "CameraSim");
  if (sensor == nullptr)
    return RTC::RTC_ERROR;
  // The negated comparison also refuses a NaN frame rate; the rate is a divisor further down.
  if (sensor->width != kImageWidth || sensor->height != kImageHeight || !(sensor->frameRate > 0.0))
  {
    std::cerr << "CameraSim: vision sensor 0 is " << sensor->width << " x " << sensor->height << " at "
              << sensor->frameRate << " frames/s; the image buffer is " << kImageWidth << " x " << kImageHeight
              << std::endl;
    return RTC::RTC_ERROR;
  }
  m_camera = standins::CameraModel::of(*sensor);

  std::vector<standins::MarkerPlacement> markers = standins::defaultMarkers();
  for (standins::MarkerPlacement& m : markers)
  {
    const std::string key = "camera.marker" + std::to_string(m.model_id);
    const std::string& text = config.getProperty(key);
    std::vector<double> pose;
    // A marker without a key, for example camera.marker2 for id 2, keeps its default placement.
    if (text.empty())
      continue;
    if (!standins::parseNumbers(text, 6, pose))
    {
      std::cerr << "CameraSim: " << key << " needs \"x,y,z,roll,pitch,yaw\" (m, rad), got \"" << text << "\""
                << std::endl;
      return RTC::RTC_ERROR;
    }
    std::copy(pose.begin(), pose.end(), m.xyz_rpy);
  }
  // Filled in the order in which the scene receives the markers, so that index i means the same
  // marker in both.
  for (const standins::MarkerPlacement& m : markers)
    m_tag_ids.push_back(m.model_id);
  m_scene.reset(new standins::MarkerScene(body, markers, standins::ObservationNoise{}));
  m_tags.resize(markers.size());

  // The default passes through the same parser as a configured text.
  if (!RTC::parseValue(config.getProperty("camera.tag_size", standins::joinNumbers({standins::kTagSize_m})), m_tag_size_m) || !(m_tag_size_m > 0.0))
  {
    std::cerr << "CameraSim: camera.tag_size needs a positive number (m)" << std::endl;
    return RTC::RTC_ERROR;
  }
  // The renderer computes its blur kernel and noise table in its constructor, so a changed effect
  // needs a new renderer.
  const auto rebuild = [this] { buildRenderer(); };
  const auto bindEffect = [&](const char* name, double& var, const char* key, const char* fallback) {
    // The setter keeps the address of the member, not the reference parameter, because it outlives
    // this call. A refused text leaves the member unchanged.
    return configuration().bind(
        name, config.getProperty(key, fallback),
        [target = &var](const std::string& text) {
          double v = 0;
          if (!RTC::parseValue(text, v) || !(v >= 0.0) || v > 1000.0)
            return false;
          *target = v;
          return true;
        },
        "a number from 0 to 1000", rebuild);
  };
  if (!bindEffect("exposure", m_effects.exposure, "camera.exposure", "1") ||
      !bindEffect("blur", m_effects.blur_sd_px, "camera.blur", "0") ||
      !bindEffect("noise", m_effects.noise_sd, "camera.noise", "0") ||
      !bindParameter("noise_seed", m_effects.seed, config.getProperty("camera.noise.seed", "1").c_str(), rebuild))
    return RTC::RTC_ERROR;
  // Needs the camera, tag size and effects set above.
  buildRenderer();

  const double ec_rate = RTC::Settings(config).number("exec_cxt.periodic.rate");
  // At 1000 Hz and 30 frames/s, 33.3 rounds to 33 cycles. At 10 Hz, 0.33 would round to 0, so the
  // lower bound gives a frame every cycle.
  m_cycles_per_frame = static_cast<unsigned>(std::max(1.0, std::round(ec_rate / sensor->frameRate)));
  // Sized once, to 307200 values; onExecute() writes through the raw buffer and does not resize
  // it.
  m_image_out.data.length(static_cast<CORBA::ULong>(kImageWidth * kImageHeight));
  std::cout << "CameraSim: " << m_camera.width << " x " << m_camera.height << ", " << markers.size()
            << " tags, one frame every " << m_cycles_per_frame << " cycles" << std::endl;
  return RTC::RTC_OK;
}

// Replacing the renderer also restarts its noise sequence from the seed and empties its cache of
// tag cells.
void CameraSim::buildRenderer()
{
  m_renderer.reset(new standins::TagRenderer(m_camera, m_tag_size_m, m_effects));
}

RTC::ReturnCode_t CameraSim::onExecute(RTC::UniqueId)
{
  // The newest joint state wins; samples that do not fit the model are dropped.
  while (m_q_cur_inIn.isNew())
  {
    m_q_cur_inIn.read();
    if (m_scene->setJointAngles(m_q_cur_in.data, m_q_cur_in.data.length()))
      m_have_angles = true;
  }
  // Comes after the input loop, so samples are taken in every cycle and not only in those that
  // render.
  if (++m_cycle < m_cycles_per_frame)
    return RTC::RTC_OK;
  m_cycle = 0;
  // The counter is already reset, so a frame skipped for lack of angles is tried again a full
  // period later.
  if (!m_have_angles)
    return RTC::RTC_OK;
  // Read once, so that both parts of the time stamp describe the same instant, taken before
  // rendering.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  for (std::size_t i = 0; i < m_tags.size(); ++i)
  {
    m_tags[i].id = m_tag_ids[i];
    m_scene->markerInCamera(i, m_tags[i].p_m, m_tags[i].R);
  }
  m_renderer->render(m_tags, reinterpret_cast<std::int32_t*>(m_image_out.data.get_buffer()));
  m_image_out.tm.sec = static_cast<CORBA::ULong>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // The nanoseconds left after the whole seconds: 12.5 s gives sec 12 and nsec 500000000.
  m_image_out.tm.nsec = static_cast<CORBA::ULong>((std::chrono::duration_cast<std::chrono::nanoseconds>(now) -
                                                   std::chrono::duration_cast<std::chrono::seconds>(now))
                                                      .count());
  m_image_outOut.write();
  return RTC::RTC_OK;
}

static const char* camerasim_spec[] = OSTRA_COMPONENT_PROFILE("CameraSim", "Simulator");

// Registers the CameraSim factory; the executable's host calls it and the
// loadable module exports it.
extern "C" void CameraSimInit(RTC::Manager* manager)
{
  coil::Properties profile(camerasim_spec);
  manager->registerFactory(profile, RTC::Create<CameraSim>, RTC::Delete<CameraSim>);
}
