/*
 * Connects the component's ports to the web page: listeners store incoming samples, and each
 * execution cycle that is due turns a snapshot of them into a frame and broadcasts it.
 * Initialisation creates the server, the sample store and the view, which the listeners and the
 * cycle then use without checking for null. Activation installs the listeners, so samples are
 * stored only after initialisation has succeeded.
 */
#include "Viewer.h"

#include "ModelSource.h"
#include "ViewerSettings.h"
#include "WebFiles.h"

#include <ComponentHost.h>
#include <ModelLoad.h>

#include <algorithm>
#include <iostream>

namespace
{
const char* const kAddressKey = "viewer.address";
const char* const kModelFile = "/../../model/Ostra/Ostra3_WithArm_withCamera.wrl";
// About 16.67 ms, cast to the clock's whole ticks so that it can be added to its time points.
const auto kFramePeriod = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
    std::chrono::duration<double>(1.0 / 60.0));
const auto kFrameSlack = std::chrono::milliseconds(2);
}  // namespace

void Callback_sample::operator()(const RTC::ConnectorInfo&, const RTC::TimedDoubleSeq& data)
{
  m_owner->_update_sample(m_input, data);
}

Viewer::Viewer(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      m_q_cur_inIn("q_cur_in", m_q_cur_in),
      m_end_pose_inIn("end_pose_in", m_end_pose_in),
      m_ref_pose_inIn("ref_pose_in", m_ref_pose_in),
      m_marker_inIn("marker_in", m_marker_in)
{
}

Viewer::~Viewer()
{
  // The listeners were added without passing ownership to the ports. Each is detached before it is
  // deleted, as the port would otherwise keep a dangling pointer.
  const std::pair<RTC::InPort<RTC::TimedDoubleSeq>*, std::unique_ptr<Callback_sample>*> listeners[] = {
      {&m_q_cur_inIn, &m_q_cur_in_listener},
      {&m_end_pose_inIn, &m_end_pose_in_listener},
      {&m_ref_pose_inIn, &m_ref_pose_in_listener},
      {&m_marker_inIn, &m_marker_in_listener},
  };
  for (const auto& [port, listener] : listeners)
    if (*listener)
    {
      port->removeConnectorDataListener(RTC::ON_BUFFER_WRITE, listener->get());
      listener->reset();
    }
}

RTC::ReturnCode_t Viewer::onInitialize()
{
  addInPort("q_cur_in", m_q_cur_inIn);
  addInPort("end_pose_in", m_end_pose_inIn);
  addInPort("ref_pose_in", m_ref_pose_inIn);
  addInPort("marker_in", m_marker_inIn);
  std::cout << "---------- on Initialize ----------" << std::endl;

  // The component's own address (a property given at creation) before the process's.
  coil::Properties config(RTC::Manager::instance().getConfig());
  const std::string own_address = getProperties().getProperty(kAddressKey);
  if (!own_address.empty())
    config.setProperty(kAddressKey, own_address);
  viewer::ViewerSettings settings;
  viewer::ServerOptions options;
  std::string error;
  // The second call is skipped when the first fails, so error describes the first problem.
  if (!viewer::ViewerSettings::read(config, settings, &error) ||
      !viewer::loadWebFiles(VIEWER_WEB_DIR, VIEWER_THREE_DIR, options.files, &error))
  {
    std::cerr << "Viewer: " << error << std::endl;
    return RTC::RTC_ERROR;
  }
  options.host = settings.host;
  options.port = settings.port;
  // The server starts before the model is loaded; until setScene() below, requests for the scene
  // get a 503.
  m_server = viewer::StreamServer::listen(options, &error);
  if (!m_server)
  {
    std::cerr << "Viewer: " << error << std::endl;
    return RTC::RTC_ERROR;
  }
  // An IPv6 address needs brackets in a URL: "::1" is printed as "[::1]". The port comes from the
  // server because the configured one may be 0.
  const bool v6 = settings.host.find(':') != std::string::npos;
  std::cout << "Viewer: serving http://" << (v6 ? "[" : "") << settings.host << (v6 ? "]" : "") << ":"
            << m_server->port() << "/" << std::endl;

  std::string directory;
  if (!ostra::componentWorkingDirectory(getProperties(), directory))
    return RTC::RTC_ERROR;
  const std::string url = directory + kModelFile;
  hrp::BodyPtr body;
  viewer::SceneDescription scene;
  CosNaming::NamingContext_var naming = getNameServer();
  if (!viewer::loadModelWithGeometry(naming.in(), url, body, scene, &error))
  {
    std::cerr << getInstanceName() << ": cannot load the robot model " << url << ": " << error << std::endl;
    return RTC::RTC_ERROR;
  }
  // Sized by the loaded model's joint count, so it can only be created once the body exists.
  m_samples = std::make_unique<viewer::LatestSamples>(body->numJoints());
  m_view = std::make_unique<viewer::ViewState>(body, scene);
  m_server->setScene(viewer::sceneJson(scene));
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Viewer::onFinalize()
{
  m_server.reset();
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Viewer::onActivated(RTC::UniqueId)
{
  const std::tuple<RTC::InPort<RTC::TimedDoubleSeq>*, std::unique_ptr<Callback_sample>*,
                   viewer::LatestSamples::Input>
      listeners[] = {
          {&m_q_cur_inIn, &m_q_cur_in_listener, viewer::LatestSamples::kJoints},
          {&m_end_pose_inIn, &m_end_pose_in_listener, viewer::LatestSamples::kEndPose},
          {&m_ref_pose_inIn, &m_ref_pose_in_listener, viewer::LatestSamples::kReference},
          {&m_marker_inIn, &m_marker_in_listener, viewer::LatestSamples::kMarkers},
      };
  // A listener that already exists is kept, so a second activation does not register it twice and
  // store each sample two times. The false argument leaves ownership with this component.
  for (const auto& [port, listener, input] : listeners)
    if (!*listener)
    {
      listener->reset(new Callback_sample(this, input));
      port->addConnectorDataListener(RTC::ON_BUFFER_WRITE, listener->get(), false);
    }
  std::cout << "---------- on Activated ----------" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Viewer::onDeactivated(RTC::UniqueId)
{
  std::cout << "---------- on Deactivated ----------" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Viewer::onExecute(RTC::UniqueId)
{
  // At most 60 frames a second whatever the context's rate; a cycle that
  // comes a little early still sends.
  const auto now = std::chrono::steady_clock::now();
  if (now + kFrameSlack < m_next_frame)
    return RTC::RTC_OK;
  // The first term keeps a steady rhythm, the second prevents a burst after a delay. With a frame
  // due at 100 ms, a cycle at 98.5 ms sends and the next is due at 116.67; a cycle at 150 ms sets
  // it to 164.67 instead of catching up on the missed frames.
  m_next_frame = std::max(m_next_frame + kFramePeriod, now + kFramePeriod - kFrameSlack);
  m_samples->snapshot(m_snapshot);
  m_server->broadcast(m_view->frameJson(m_snapshot));
  return RTC::RTC_OK;
}

void Viewer::_update_sample(viewer::LatestSamples::Input input, const RTC::TimedDoubleSeq& data)
{
  // m_samples exists by now: it is created at initialisation, and the listeners that lead here are
  // installed at activation.
  m_samples->store(input, data.data.get_buffer(), data.data.length());
}

static const char* viewer_spec[] = OSTRA_COMPONENT_PROFILE("Viewer", "viewer");

// Registers the Viewer factory; the executable's host calls it and the loadable
// module exports it.
extern "C" void ViewerInit(RTC::Manager* manager)
{
  coil::Properties profile(viewer_spec);
  manager->registerFactory(profile, RTC::Create<Viewer>, RTC::Delete<Viewer>);
}
