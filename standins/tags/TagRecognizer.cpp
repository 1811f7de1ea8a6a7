/*
 * Turns camera image samples into marker lists inside a component's execution cycle.
 * onInitialize() reads the configuration and the model's camera and builds m_detector, which
 * recognize() dereferences, so it has to succeed before onExecute() runs. onExecute() drains the
 * input port into m_image_in, isNewFrame() compares that sample with m_last_frame and stores it
 * there, and recognize() then reads both: the pixels from the first, the checksum from the second.
 * m_detections and m_records are members so that their storage carries over from frame to frame.
 */
#include "TagRecognizer.h"

#include <ComponentHost.h>

#include "MarkerRecords.h"
#include "StandinConfig.h"
#include "TagRenderer.h"

#include <hrpModel/Sensor.h>
#include <rtm/ConfigAdmin.h>
#include <rtm/Manager.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

// recognize() hands the CORBA buffer to the detector through a reinterpret_cast to std::int32_t,
// which needs elements of equal size.
static_assert(sizeof(CORBA::Long) == sizeof(std::int32_t), "image elements are 32-bit");

TagRecognizer::TagRecognizer(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      m_image_inIn("image_in", m_image_in),
      m_marker_outOut("marker_out", m_marker_out),
      m_RecognitionServicePort("RecognitionService"),
      m_RecognitionService(0)
{
}

RTC::ReturnCode_t TagRecognizer::onInitialize()
{
  addInPort("image_in", m_image_inIn);
  addOutPort("marker_out", m_marker_outOut);
  m_RecognitionServicePort.registerProvider("recognition_service", "RecognitionService", m_RecognitionService);
  addPort(m_RecognitionServicePort);

  const coil::Properties& config = RTC::Manager::instance().getConfig();
  const hrp::BodyPtr body = standins::loadModel(config, "tags.model", "TagRecognizer");
  if (!body)
    return RTC::RTC_ERROR;
  const hrp::VisionSensor* sensor = standins::modelCamera(*body, "TagRecognizer");
  if (sensor == nullptr)
    return RTC::RTC_ERROR;
  double tag_size_m = 0.0;
  // The default passes through the same parser as a configured value. Writing the test as !(x >
  // 0.0) also rejects NaN, which x <= 0.0 would let through.
  if (!RTC::parseValue(config.getProperty("tags.tag_size", standins::joinNumbers({standins::kTagSize_m})), tag_size_m) || !(tag_size_m > 0.0))
  {
    std::cerr << "TagRecognizer: tags.tag_size needs a positive number (m)" << std::endl;
    return RTC::RTC_ERROR;
  }
  int model_id = 0;
  if (!RTC::parseValue(config.getProperty("tags.model_id", "0"), model_id))
  {
    std::cerr << "TagRecognizer: tags.model_id needs an integer" << std::endl;
    return RTC::RTC_ERROR;
  }
  m_RecognitionService.setModelID(model_id);
  m_detector.reset(new standins::TagDetector(standins::CameraModel::of(*sensor), tag_size_m));
  // A list of up to the four markers' records is sized once; more tags in
  // one frame grow it.
  m_records.reserve(8 * standins::kMarkerRecordLength);
  std::cout << "TagRecognizer: tags of " << tag_size_m * 1000 << " mm in " << sensor->width << " x "
            << sensor->height << " images" << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t TagRecognizer::onExecute(RTC::UniqueId)
{
  // Each new frame is read once; when several wait, the newest.
  bool fresh = false;
  while (m_image_inIn.isNew())
  {
    m_image_inIn.read();
    fresh = true;
  }
  if (fresh && isNewFrame())
    recognize();
  return RTC::RTC_OK;
}

// The lengths are compared first, so memcmp stays inside both buffers. Bad frames are stored too:
// a repeated bad frame is skipped, and frames A, A, B, A give true, false, true, true.
bool TagRecognizer::isNewFrame()
{
  const CORBA::ULong n = m_image_in.data.length();
  const CORBA::Long* pixels = m_image_in.data.get_buffer();
  if (n == m_last_frame.size() && std::memcmp(pixels, m_last_frame.data(), n * sizeof(CORBA::Long)) == 0)
    return false;
  m_last_frame.assign(pixels, pixels + n);
  return true;
}

void TagRecognizer::recognize()
{
  using Frame = standins::TagDetector::Frame;
  const Frame frame = m_detector->detect(reinterpret_cast<const std::int32_t*>(m_image_in.data.get_buffer()),
                                         m_image_in.data.length(), m_detections);
  // m_in_bad_run stays as it is here, so a frame without an image between two bad ones does not
  // split their run into two messages.
  if (frame == Frame::kNoImage)
    return;
  if (frame != Frame::kImage)
  {
    if (!m_in_bad_run)
      std::cerr << "TagRecognizer: "
                << (frame == Frame::kShort ? "an image of " + std::to_string(m_image_in.data.length()) +
                                                 " values, not " +
                                                 std::to_string(m_detector->camera().width * m_detector->camera().height)
                                           : std::string("an image with values that are not RGB"))
                << "; the last marker list stays until a good image" << std::endl;
    m_in_bad_run = true;
    return;
  }
  m_in_bad_run = false;
  ++m_frames;
  // The checksum comes from m_last_frame, which isNewFrame() has just filled with this same image,
  // so recognize() relies on that call coming first.
  standins::markerRecords(m_detections, m_RecognitionService.modelId(),
                          standins::frameChecksum(m_last_frame.data(), m_last_frame.size()), m_records);
  m_marker_out.data.length(static_cast<CORBA::ULong>(m_records.size()));
  for (CORBA::ULong i = 0; i < m_records.size(); ++i)
    m_marker_out.data[i] = m_records[i];
  m_marker_outOut.write();
}

RTC::ReturnCode_t TagRecognizer::onDeactivated(RTC::UniqueId)
{
  // m_frames is not reset, so the count runs over earlier activations too; bad frames and frames
  // without an image are not in it.
  std::cout << "TagRecognizer: " << m_frames << " frames recognised" << std::endl;
  return RTC::RTC_OK;
}

static const char* tagrecognizer_spec[] = OSTRA_COMPONENT_PROFILE("TagRecognizer", "Simulator");

// Registers the TagRecognizer factory; the executable's host calls it and the
// loadable module exports it.
extern "C" void TagRecognizerInit(RTC::Manager* manager)
{
  coil::Properties profile(tagrecognizer_spec);
  manager->registerFactory(profile, RTC::Create<TagRecognizer>, RTC::Delete<TagRecognizer>);
}
