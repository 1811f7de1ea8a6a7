// The tag recognition stand-in as an RT component: it reads each new camera
// image from "image_in" (the joint controller's "image_out", which repeats a
// frame until the next; a frame equal to the last one read is not a new
// one and is skipped, so each camera frame is detected once), detects the
// AprilTag markers in it (TagDetector) and writes their poses as a marker
// list on "marker_out" (MarkerRecords), serving RecognitionService on the
// port "RecognitionService" (provider "recognition_service") as the marker
// stand-in does. A frame without tags writes an empty list; a frame that is
// short or corrupt writes nothing (the last list stays in force) and each
// run of them is one line on stderr; the buffer's "no image" (-1 everywhere)
// writes nothing, silently.
#pragma once

#include "RecognitionServiceSVC_impl.h"
#include "TagDetector.h"

#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/Manager.h>
#include <rtm/idl/BasicDataTypeSkel.h>

#include <memory>
#include <vector>

class TagRecognizer : public RTC::DataFlowComponentBase
{
 public:
  explicit TagRecognizer(RTC::Manager* manager);

  // Configuration keys (all optional):
  //   tags.model      model file, for the camera's intrinsics (default: the
  //                   system's model path)
  //   tags.tag_size   edge of a tag's black square [m] (default 0.04, kTagSize_m)
  //   tags.model_id   model id looked for at start (default 0)
  // The image is looked for every cycle of the execution context; run it
  // well above the camera's frame rate (the deployment: 200 Hz).
  RTC::ReturnCode_t onInitialize() override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

  // Prints how many frames were recognised.
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id) override;

 private:
  // Whether m_image_in differs from the last frame read; keeps a copy of it.
  bool isNewFrame();
  void recognize();

  RTC::TimedLongSeq m_image_in;
  RTC::InPort<RTC::TimedLongSeq> m_image_inIn;
  RTC::TimedDoubleSeq m_marker_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_marker_outOut;
  RTC::CorbaPort m_RecognitionServicePort;
  RecognitionServiceSVC_impl m_RecognitionService;

  std::unique_ptr<standins::TagDetector> m_detector;
  std::vector<standins::TagDetection> m_detections;
  std::vector<double> m_records;
  std::vector<CORBA::Long> m_last_frame;
  bool m_in_bad_run = false;
  unsigned long m_frames = 0;
};

// Registers the TagRecognizer factory with the manager.
extern "C" void TagRecognizerInit(RTC::Manager* manager);
