// The camera stand-in and the tag recognizer in real processes, wired as in
// the physics deployment but without the joint controller between them (and
// with its pixel noise, so that no two frames are equal): a peer component
// sends the robot's angles to the camera, reads the marker lists and calls
// the recognition service, and sends bad frames of its own.
#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/Components.h>
#include <testing/Eventually.h>
#include <testing/PeerHost.h>
#include <testing/SampleRecorder.h>
#include <testing/Samples.h>
#include <testing/Text.h>

#include <rtctl/RtcClient.h>

#include "MarkerScene.h"
#include "RecognitionService.hh"

#include <hrpModel/VrmlBodyLoader.h>
#include <rtm/CorbaConsumer.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace
{
using ostra::test::values;

// Both child processes and the ground truth load this one file, so their camera and kinematics
// agree.
const std::string kModel = std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";
// Near the console's initial pose, with marker 0 90 mm ahead in the middle of
// the image (at the initial pose itself it is cut by the image's edge).
const std::vector<double> kMarkerCentred = {0, 0, 0.05, 0.2, 2.0, 0, -0.48, 0, 0.05};

// Ports: "q_cur_out" (to the camera), "image_out" (to the recognizer),
// "marker_in" (from it); the service consumer "recognition_service".
class ScenePeer : public RTC::DataFlowComponentBase
{
 public:
  explicit ScenePeer(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager),
        m_q_cur_outOut("q_cur_out", m_q_cur_out),
        m_image_outOut("image_out", m_image_out),
        m_marker_inIn("marker_in", m_marker_in),
        m_servicePort("recognition_service")
  {
  }
  // markers was registered as a plain pointer, so the port must let go of it before the peer's
  // members are destroyed.
  ~ScenePeer() override { m_marker_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &markers); }
  RTC::ReturnCode_t onInitialize() override
  {
    addOutPort("q_cur_out", m_q_cur_outOut);
    addOutPort("image_out", m_image_outOut);
    addInPort("marker_in", m_marker_inIn);
    m_servicePort.registerConsumer("recognition_service", "RecognitionService", service);
    addPort(m_servicePort);
    // Lists are recorded as they arrive at the port, so the peer needs neither a read nor an
    // activation. The false keeps ownership here: markers is a member that the port must not
    // delete.
    m_marker_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &markers, false);
    return RTC::RTC_OK;
  }
  void angles(const std::vector<double>& q)
  {
    m_q_cur_out = ostra::test::sequence(q);
    m_q_cur_outOut.write();
  }
  // Fills the whole frame with one value, so the length and the value alone choose the kind of bad
  // frame. The write happens on the calling test's thread.
  void image(std::size_t length, CORBA::Long value)
  {
    m_image_out.data.length(static_cast<CORBA::ULong>(length));
    for (CORBA::ULong i = 0; i < length; ++i)
      m_image_out.data[i] = value;
    m_image_outOut.write();
  }

  ostra::test::SampleRecorder<RTC::TimedDoubleSeq> markers;
  RTC::CorbaConsumer<RecognitionService> service;

 private:
  RTC::TimedDoubleSeq m_q_cur_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_q_cur_outOut;
  RTC::TimedLongSeq m_image_out;
  RTC::OutPort<RTC::TimedLongSeq> m_image_outOut;
  RTC::TimedDoubleSeq m_marker_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_marker_inIn;
  RTC::CorbaPort m_servicePort;
};

// Members are initialised in the order of their declaration: host comes first because the children
// and the client are given its name server's address.
class TagsProcessTest : public ::testing::Test
{
 protected:
  // The option -f /dev/null gives the processes an empty configuration file, so their settings
  // come from the options listed here. The recognizer runs at 200 Hz against the camera's 30,
  // between 6 and 7 cycles per frame.
  TagsProcessTest()
      : host(ostra::test::PeerHost::instance()),
        camera({ostra::test::binaryPath("standins/camera/CameraSim"), "-f", "/dev/null", "-o",
                "corba.nameservers:" + host.naming().address(), "-o", "exec_cxt.periodic.rate:30", "-o",
                "camera.model:" + kModel, "-o", "camera.noise:2"}),
        recognizer({ostra::test::binaryPath("standins/tags/TagRecognizer"), "-f", "/dev/null", "-o",
                    "corba.nameservers:" + host.naming().address(), "-o", "exec_cxt.periodic.rate:200", "-o",
                    "tags.model:" + kModel}),
        client(host.orb(), host.naming().address())
  {
  }
  ~TagsProcessTest() override
  {
    camera.terminate();
    recognizer.terminate();
    // peer is still null when SetUp() stopped at a failed assertion before creating it.
    if (peer != nullptr)
    {
      RTC::RTObject_var ref = peer->getObjRef();
      rtctl::RtcClient::exit(ref);
    }
  }

  // Connects first and activates afterwards, the recognizer before the camera, so that the first
  // image finds its whole path in place. The angles go last, once the camera is active.
  void SetUp() override
  {
    camera_rtc = ostra::test::waitForComponent(client, "CameraSim0", 30.0);
    ASSERT_FALSE(CORBA::is_nil(camera_rtc)) << camera.describe();
    recognizer_rtc = ostra::test::waitForComponent(client, "TagRecognizer0", 30.0);
    ASSERT_FALSE(CORBA::is_nil(recognizer_rtc)) << recognizer.describe();
    peer = host.create<ScenePeer>("ScenePeer");
    RTC::RTObject_var ref = peer->getObjRef();
    ostra::test::connectPorts(ref, "q_cur_out", camera_rtc, "q_cur_in");
    coil::Properties new_only;
    new_only.setProperty("dataport.subscription_type", "new");
    ostra::test::connectPorts(camera_rtc, "image_out", recognizer_rtc, "image_in", new_only);
    // image_in gets a second connection beside the camera's, through which image() feeds bad
    // frames to the same port.
    ostra::test::connectPorts(ref, "image_out", recognizer_rtc, "image_in");
    ostra::test::connectPorts(recognizer_rtc, "marker_out", ref, "marker_in");
    ostra::test::connectPorts(ref, "recognition_service", recognizer_rtc, "RecognitionService");
    ASSERT_EQ(rtctl::RtcClient::activate(recognizer_rtc), RTC::RTC_OK);
    ASSERT_EQ(rtctl::RtcClient::activate(camera_rtc), RTC::RTC_OK);
    peer->angles(kMarkerCentred);
  }

  ostra::test::PeerHost& host;
  ostra::test::ChildProcess camera;
  ostra::test::ChildProcess recognizer;
  rtctl::RtcClient client;
  RTC::RTObject_var camera_rtc;
  RTC::RTObject_var recognizer_rtc;
  ScenePeer* peer = nullptr;
};

TEST_F(TagsProcessTest, ListsTheMarkerAtItsTruePoseAtTheCamerasRate)
{
  ASSERT_TRUE(peer->markers.waitForCount(1, 20.0)) << camera.describe() << recognizer.describe();
  const std::size_t before = peer->markers.count();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Divides by the time that really passed, since the sleep may run over 2 s. At 30 frames a
  // second about 60 lists are due; the bounds allow 48 to 72.
  const double rate =
      (peer->markers.count() - before) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(rate, 24.0) << "lists per second";
  EXPECT_LT(rate, 36.0) << "lists per second";

  // Ground truth: marker 0 of the marker scene, seen from the same angles.
  hrp::BodyPtr body(new hrp::Body);
  ASSERT_TRUE(hrp::loadBodyFromVrmlFile(body, kModel));
  standins::MarkerScene scene(body, standins::defaultMarkers(), standins::ObservationNoise{});
  ASSERT_TRUE(scene.setJointAngles(kMarkerCentred, kMarkerCentred.size()));
  hrp::Vector3 p;
  hrp::Matrix33 R;
  scene.markerInCamera(0, p, R);

  const std::vector<double> list = values(peer->markers.last());
  ASSERT_EQ(list.size(), 20u) << "one tag in view";
  EXPECT_EQ(list[0], 0.0);
  EXPECT_EQ(list[1], 1.0);
  EXPECT_GT(list[4], 0.9) << "confidence";
  hrp::Matrix33 R_found;
  for (int r = 0; r < 3; ++r)
  {
    // In a record, 8 values precede three rows of four, each row three rotation elements and a
    // position: the positions sit at 11, 15 and 19, and the rotation's second row at 12 to 14.
    EXPECT_NEAR(list[11 + 4 * r], 1000.0 * p(r), 1.0) << "position [mm], axis " << r;
    for (int c = 0; c < 3; ++c)
      R_found(r, c) = list[8 + 4 * r + c];
  }
  EXPECT_LT(hrp::omegaFromRot(R.transpose() * R_found).norm(), 0.02) << "rotation error [rad]";
}

TEST_F(TagsProcessTest, TheSelectedModelComesFirstAndNoTagGivesAnEmptyList)
{
  ASSERT_TRUE(peer->markers.waitForCount(1, 20.0)) << camera.describe() << recognizer.describe();
  peer->service->setModelID(2);
  EXPECT_EQ(peer->service->getModelID(), 2);
  // Lists made before the call may still arrive, hence the polling. The 40 values are two records:
  // marker 2 from 0 with confidence 0 at 4, marker 0 from 20 with its confidence at 24.
  EXPECT_TRUE(ostra::test::eventually(
      [&] {
        const std::vector<double> list = values(peer->markers.last());
        return list.size() == 40 && list[0] == 2.0 && list[4] == 0.0 && list[20] == 0.0 && list[24] > 0.9;
      },
      10.0))
      << "marker 2 (unseen) first, then marker 0";

  // Turned away from the markers: empty lists.
  std::vector<double> away = kMarkerCentred;
  away[2] = 2.5;
  peer->angles(away);
  // Model 2 is still selected, yet with no tag in view it gets no record either.
  EXPECT_TRUE(ostra::test::eventually([&] { return peer->markers.last().data.length() == 0; }, 10.0));
}

TEST_F(TagsProcessTest, EachRunOfBadFramesIsOneLineAndTheLastListStays)
{
  ASSERT_TRUE(peer->markers.waitForCount(1, 20.0)) << camera.describe() << recognizer.describe();
  ASSERT_EQ(rtctl::RtcClient::deactivate(camera_rtc), RTC::RTC_OK);
  // Gives images already under way time to be detected and listed; otherwise a late list would
  // change the count taken next.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t lists = peer->markers.count();
  const std::vector<double> last = values(peer->markers.last());
  // One run: short, corrupt and short again, and the buffer's "no image".
  const std::pair<std::size_t, CORBA::Long> run[] = {{1000, 0}, {640 * 480, 0x2000000}, {5, 0}, {640 * 480, -1}};
  for (const auto& [length, value] : run)
  {
    peer->image(length, value);
    // 50 ms is ten cycles of the recognizer at 200 Hz, enough to read each frame by itself; frames
    // that wait together would be reduced to the newest.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(peer->markers.count(), lists) << "a bad frame wrote a list";
  EXPECT_EQ(values(peer->markers.last()), last);
  // Good frames again, then a second run.
  ASSERT_EQ(rtctl::RtcClient::activate(camera_rtc), RTC::RTC_OK);
  // New lists show that good images were recognised, which ends the first run; the frame of 7
  // values then starts the second.
  ASSERT_TRUE(peer->markers.waitForCount(lists + 3, 20.0));
  ASSERT_EQ(rtctl::RtcClient::deactivate(camera_rtc), RTC::RTC_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  peer->image(7, 0);
  // The start-up line with the same prefix goes to standard output, so the error stream holds one
  // line for each of the two runs.
  EXPECT_TRUE(ostra::test::eventually(
      [&] { return ostra::test::occurrences(recognizer.errors(), "TagRecognizer: ") == 2; }, 10.0))
      << recognizer.errors();
  const std::string errors = recognizer.errors();
  // Only the first frame of a run is described: 1000 values against 640 * 480 = 307200. The
  // corrupt frame and the one of 5 values add nothing.
  EXPECT_EQ(ostra::test::occurrences(errors, "TagRecognizer: an image of 1000 values, not 307200; the last marker "
                                             "list stays until a good image\n"),
            1u)
      << errors;
  EXPECT_EQ(ostra::test::occurrences(errors, "TagRecognizer: an image of 7 values, not 307200"), 1u) << errors;
}
}  // namespace
