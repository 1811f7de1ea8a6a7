// ArmViewer as a real process: the model from the real model loader through
// the naming service, its four in-ports fed over synchronous (flush)
// connections by a peer in this process, the stream read by a WebSocket
// client. A client that stops reading must not slow the in-ports' writes,
// which return only once the viewer's listener has run.
#include "WebClients.h"

#include "LaunchedSystem.h"

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/Components.h>
#include <testing/Eventually.h>
#include <testing/ModelLoaderProcess.h>
#include <testing/NamingService.h>
#include <testing/PeerHost.h>
#include <testing/RunFolder.h>
#include <testing/Samples.h>

#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataOutPort.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>

namespace
{
using namespace viewer_test;
using namespace ostra::test;
using Clock = std::chrono::steady_clock;

std::string viewerBinary() { return binaryPath("viewer/ArmViewer"); }

// Writes the viewer's four inputs.
class ViewerFeeder : public RTC::DataFlowComponentBase
{
 public:
  explicit ViewerFeeder(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager),
        m_q_outOut("q_out", m_q_out),
        m_end_pose_outOut("end_pose_out", m_end_pose_out),
        m_ref_pose_outOut("ref_pose_out", m_ref_pose_out),
        m_marker_outOut("marker_out", m_marker_out)
  {
  }
  RTC::ReturnCode_t onInitialize() override
  {
    addOutPort("q_out", m_q_outOut);
    addOutPort("end_pose_out", m_end_pose_outOut);
    addOutPort("ref_pose_out", m_ref_pose_outOut);
    addOutPort("marker_out", m_marker_outOut);
    return RTC::RTC_OK;
  }
  // Each returns once the viewer's listener has stored the sample.
  void sendJoints(const std::vector<double>& q) { m_q_outOut.write(m_q_out = sequence(q)); }
  void sendEndPose(const std::vector<double>& record) { m_end_pose_outOut.write(m_end_pose_out = sequence(record)); }
  void sendReference(const std::vector<double>& record) { m_ref_pose_outOut.write(m_ref_pose_out = sequence(record)); }
  void sendMarkers(const std::vector<double>& records) { m_marker_outOut.write(m_marker_out = sequence(records)); }

 private:
  RTC::TimedDoubleSeq m_q_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_q_outOut;
  RTC::TimedDoubleSeq m_end_pose_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_end_pose_outOut;
  RTC::TimedDoubleSeq m_ref_pose_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_ref_pose_outOut;
  RTC::TimedDoubleSeq m_marker_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_marker_outOut;
};

// A 20-value record: confidence, and the pose block (identity rotation,
// translation in mm).
std::vector<double> record(double confidence, double x_mm, double y_mm, double z_mm)
{
  return {0, 0, 0, 1, confidence, 0, 0, 0, 1, 0, 0, x_mm, 0, 1, 0, y_mm, 0, 0, 1, z_mm};
}

class ViewerProcess : public ::testing::Test
{
 protected:
  std::vector<std::string> argv(unsigned short port) const { return argv("127.0.0.1:" + std::to_string(port)); }
  std::vector<std::string> argv(const std::string& address) const
  {
    return {viewerBinary(), "-f", "/dev/null", "-o", "corba.nameservers:" + PeerHost::instance().naming().address(),
            "-o", "exec_cxt.periodic.rate:60", "-o", "viewer.address:" + address};
  }

  RunFolder run;
};
// One model loader at the PeerHost's naming service for the whole executable.
::testing::Environment* const kLoader = ::testing::AddGlobalTestEnvironment(new ModelLoaderEnvironment);

TEST_F(ViewerProcess, AStalledBrowserSlowsNeitherTheInPortsNorTheOtherBrowsers)
{
  const unsigned short port = static_cast<unsigned short>(freeLoopbackPort());
  ChildOptions in_run;
  in_run.cwd = run.workDir("viewer");
  ChildProcess viewer(argv(port), in_run);
  ASSERT_TRUE(viewer.waitForOutput("---------- on Initialize ----------", 30)) << viewer.describe();
  rtctl::RtcClient client(PeerHost::instance().orb(), PeerHost::instance().naming().address());
  RTC::RTObject_var component = waitForComponent(client, "Viewer0");
  ASSERT_FALSE(CORBA::is_nil(component));
  ViewerFeeder* feeder = PeerHost::instance().create<ViewerFeeder>("ViewerFeeder");
  RTC::RTObject_var feeder_ref = feeder->getObjRef();
  connectPorts(feeder_ref, "q_out", component, "q_cur_in");
  connectPorts(feeder_ref, "end_pose_out", component, "end_pose_in");
  connectPorts(feeder_ref, "ref_pose_out", component, "ref_pose_in");
  connectPorts(feeder_ref, "marker_out", component, "marker_in");
  ASSERT_EQ(rtctl::RtcClient::activate(component), RTC::RTC_OK);

  const HttpAnswer scene = httpGet(port, "/scene.json");
  ASSERT_EQ(scene.status, 200);
  EXPECT_EQ(nlohmann::json::parse(scene.body)["joints"].size(), 9u);

  StalledReader stalled(port);
  ASSERT_EQ(stalled.statusLine(), "HTTP/1.1 101 Switching Protocols\r");
  StreamReader reader(port);

  // Three seconds of 1 kHz joint samples, each write timed; end poses and
  // markers beside them at 60 and 30 Hz.
  std::vector<double> write_ms;
  std::vector<double> q(9, 0.0);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 3000; ++i)
  {
    q[2] = 0.001 * i;
    const Clock::time_point before = Clock::now();
    feeder->sendJoints(q);
    write_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    if (i % 16 == 0)
    {
      feeder->sendEndPose(record(1, 10, 20, 1050));
      feeder->sendReference(record(1, 15, 25, 1000));
    }
    if (i % 33 == 0)
    {
      std::vector<double> markers = record(0.95, 0, 0, 100);
      const std::vector<double> second = record(0.2, 20, 0, 100);
      markers.insert(markers.end(), second.begin(), second.end());
      feeder->sendMarkers(markers);
    }
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
  }
  std::sort(write_ms.begin(), write_ms.end());
  const double p99 = write_ms[write_ms.size() * 99 / 100];
  const double slowest = write_ms.back();
  EXPECT_LT(p99, 5.0) << "p99 of the in-port writes [ms]";
  EXPECT_LT(slowest, 100.0) << "slowest in-port write [ms]";

  // The reader got frames all along (those it did not read yet are queued in
  // its socket); a frame after the last write shows the last angles.
  nlohmann::json frame;
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
  do
    frame = nlohmann::json::parse(reader.next());
  while (!(frame["q"].is_array() && frame["q"][2].get<double>() == q[2]) && Clock::now() < give_up);
  ASSERT_TRUE(frame["q"].is_array());
  EXPECT_EQ(frame["q"][2].get<double>(), q[2]);
  EXPECT_LT(frame["q_age"].get<double>(), 1.0);
  ASSERT_EQ(frame["markers"].size(), 2u);
  EXPECT_EQ(frame["markers"][0]["confidence"].get<double>(), 0.95);
  ASSERT_TRUE(frame["reference"].is_array());
  EXPECT_FLOAT_EQ(frame["reference"][3].get<float>(), 0.015f);
  EXPECT_FLOAT_EQ(frame["reference"][11].get<float>(), 1.000f);
  EXPECT_FLOAT_EQ(frame["end_pose"][3].get<float>(), 0.010f);
  EXPECT_FLOAT_EQ(frame["end_pose"][11].get<float>(), 1.050f);

  // Frames are small, so the stalled client's socket buffers hold a while;
  // once they are full it is dropped by itself.
  EXPECT_TRUE(viewer.waitForOutput("Viewer: dropped a stream client", 60, ChildProcess::Stream::Errors))
      << viewer.describe();
  EXPECT_TRUE(viewer.running());
  rtctl::RtcClient::exit(feeder_ref);
}

TEST_F(ViewerProcess, ABusyPortEndsTheProcessWithOneLineAndStatus1)
{
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = taken.local_endpoint().port();
  ChildOptions in_run;
  in_run.cwd = run.workDir("viewer");
  ChildProcess viewer(argv(port), in_run);
  const int status = viewer.wait(20.0);
  ASSERT_TRUE(WIFEXITED(status)) << viewer.describe();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(viewer.errors(), "Viewer: cannot listen on 127.0.0.1:" + std::to_string(port) +
                                 ": Address already in use\n");
}

TEST_F(ViewerProcess, AnInvalidAddressEndsTheProcessWithOneLineAndStatus2)
{
  const struct
  {
    const char* address;
    const char* fault;
  } cases[] = {
      {"999.1.1.1:80", "does not name an IP address"},
      {"127.0.0.1", "has no port"},
      {"127.0.0.1:70000", nullptr},
  };
  for (const auto& c : cases)
  {
    ChildOptions in_run;
    in_run.cwd = run.workDir("viewer");
    ChildProcess viewer(argv(c.address), in_run);
    const int status = viewer.wait(20.0);
    ASSERT_TRUE(WIFEXITED(status)) << c.address << ": " << viewer.describe();
    EXPECT_EQ(WEXITSTATUS(status), 2) << c.address << ": " << viewer.describe();
    const std::string errors = viewer.errors();
    // The range of a port is the settings table's, checked by the manager.
    const std::string who = c.fault != nullptr ? "Viewer" : "manager";
    EXPECT_EQ(errors.rfind(who + ": viewer.address: '" + c.address + "' " + (c.fault ? c.fault : ""), 0), 0u)
        << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }
}

// Far more connections held open than the process has descriptors: the
// viewer neither spins nor locks a new page out.
TEST_F(ViewerProcess, AFloodOfConnectionsBeyondItsDescriptorsCostsLittleAndLetsAPageIn)
{
  const unsigned short port = static_cast<unsigned short>(freeLoopbackPort());
  ChildOptions in_run;
  in_run.cwd = run.workDir("viewer");
  std::vector<std::string> limited = {"prlimit", "--nofile=256:256", "--"};
  const std::vector<std::string> viewer_argv = argv(port);
  limited.insert(limited.end(), viewer_argv.begin(), viewer_argv.end());
  ChildProcess viewer(limited, in_run);
  ASSERT_TRUE(viewer.waitForOutput("Viewer: serving", 30)) << viewer.describe();
  ASSERT_TRUE(eventually([&] { return httpGet(port, "/scene.json").status == 200; }, 30.0)) << viewer.describe();

  asio::io_context io;
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 600; ++i)
  {
    flood.emplace_back(io);
    flood.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the viewer takes them in
  const double cpu_before = cpuSeconds(viewer.pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double cpu_s = cpuSeconds(viewer.pid()) - cpu_before;
  EXPECT_LT(cpu_s, 0.3) << "the viewer's CPU seconds in 3 s with 600 connections held; " << viewer.describe();
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(httpGet(port, "/").status, 200) << viewer.describe();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - before).count(), 2.0) << "seconds to serve a new page";
  StreamReader page(port);
  EXPECT_TRUE(viewer.running());
}
}  // namespace
