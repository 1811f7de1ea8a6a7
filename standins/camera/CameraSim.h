// The camera stand-in as an RT component: from the robot's measured angles
// ("q_cur_in", 9) it renders what the model's vision sensor sees of the
// marker scene's markers, drawn as AprilTag tags (TagRenderer), and writes
// each frame as the system's image buffer ("image_out", 640 x 480 packed RGB
// values) at the sensor's frame rate; the frame's time stamp is the moment
// it was rendered. Nothing is written before the first angles arrive.
#pragma once

#include "MarkerScene.h"
#include "TagRenderer.h"

#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/Manager.h>
#include <rtm/idl/BasicDataTypeSkel.h>

#include <memory>
#include <vector>

class CameraSim : public RTC::DataFlowComponentBase
{
 public:
  explicit CameraSim(RTC::Manager* manager);

  // Configuration keys (all optional):
  //   camera.model        model file (default: the system's model path)
  //   camera.tag_size     edge of a tag's black square [m] (default 0.04, kTagSize_m)
  //   camera.marker<id>   "x,y,z,roll,pitch,yaw" of marker <id> (0 to 3) in the
  //                       model frame [m, rad] (default: the marker scene's)
  //   camera.exposure     gain on every intensity (default 1)
  //   camera.blur         Gaussian blur, standard deviation [pixel] (default 0)
  //   camera.noise        pixel noise, standard deviation [grey levels] (default 0)
  //   camera.noise.seed
  // exposure, blur and noise are also the configuration parameters
  // "exposure", "blur" and "noise", which take effect at the next frame.
  // One frame every round(exec_cxt.periodic.rate / frame rate) cycles.
  RTC::ReturnCode_t onInitialize() override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

 private:
  void buildRenderer();

  RTC::TimedDoubleSeq m_q_cur_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_q_cur_inIn;
  RTC::TimedLongSeq m_image_out;
  RTC::OutPort<RTC::TimedLongSeq> m_image_outOut;

  std::unique_ptr<standins::MarkerScene> m_scene;
  std::unique_ptr<standins::TagRenderer> m_renderer;
  standins::CameraModel m_camera;
  double m_tag_size_m = standins::kTagSize_m;
  standins::ImageEffects m_effects;
  std::vector<standins::TagInCamera> m_tags;
  std::vector<int> m_tag_ids;  // per scene marker
  bool m_have_angles = false;
  unsigned m_cycles_per_frame = 1;
  unsigned m_cycle = 0;
};

// Registers the CameraSim factory with the manager.
extern "C" void CameraSimInit(RTC::Manager* manager);
