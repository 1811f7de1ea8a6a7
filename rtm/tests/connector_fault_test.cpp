// Connectors when a peer process dies or hangs: dead connectors go when a
// profile is read, a hung peer holds a writer only for its push timeout and is
// told when its connector was dropped, half connectors can be replaced and
// removed, connector ids are version 4 UUIDs. Peers are real echo processes.
#include "RtmPeerSide.h"
#include "RtmTestSupport.h"

#include <gtest/gtest.h>

#include <testing/Binaries.h>

#include <rtm/NVUtil.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>

namespace
{
using rtmtest::client;
using Clock = std::chrono::steady_clock;

struct ConnectorFaults : ::testing::Test
{
  static void SetUpTestSuite()
  {
    side = ostra::test::PeerHost::instance().create<rtmtest::PeerSide>("FaultSide");
  }
  static rtmtest::PeerSide* side;
};
rtmtest::PeerSide* ConnectorFaults::side = nullptr;

// One echo peer of a test, killed at the end (also when it is stopped).
struct Victim
{
  explicit Victim(const std::string& name) : process(name), ref(process.component(client())) {}
  ~Victim() { process.process().kill(); }
  RTC::PortService_ptr port(const char* name) { return rtctl::RtcClient::port(ref, name); }
  void signal(int sig) { ASSERT_EQ(::kill(process.process().pid(), sig), 0); }

  rtmtest::EchoPeerProcess process;
  RTC::RTObject_var ref;
};

CORBA::ULong connectorsOn(RTC::PortService_ptr port)
{
  RTC::ConnectorProfileList_var list = port->get_connector_profiles();
  return list->length();
}

int runRtctl(const std::vector<std::string>& args, std::string* errors = nullptr)
{
  std::vector<std::string> argv = {ostra::test::rtctlBinary(), "-n",
                                   ostra::test::PeerHost::instance().naming().address()};
  argv.insert(argv.end(), args.begin(), args.end());
  ostra::test::ChildProcess tool(argv);
  const int status = tool.wait(30);
  if (errors != nullptr) *errors = tool.errors();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool eventually(const std::function<bool()>& done, double timeout_s)
{
  const auto end = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (Clock::now() < end)
  {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST_F(ConnectorFaults, ConnectorIdsAreVersion4Uuids)
{
  Victim victim("IdPeer");
  ASSERT_FALSE(CORBA::is_nil(victim.ref));
  RTC::PortService_var in = victim.port("in");
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i)
  {
    ids.push_back(rtctl::RtcClient::connect(side->outOut.getPortRef(), in));
    EXPECT_TRUE(std::regex_match(ids.back(), v4)) << ids.back();
    EXPECT_EQ(rtctl::RtcClient::disconnect(side->outOut.getPortRef(), in), 1);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

// Each port kind with a killed peer; each of the three reads must drop the
// dead connector before it answers (the kinds take turns over the reads).
TEST_F(ConnectorFaults, DeadConnectorsGoWhenAProfileIsRead)
{
  enum Read { kPortProfile, kConnectorProfiles, kPorts };
  for (int round = 0; round < 3; ++round)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    Victim victim("DeadPeer" + std::to_string(round));
    ASSERT_FALSE(CORBA::is_nil(victim.ref));
    RTC::PortService_var peer_in = victim.port("in"), peer_out = victim.port("out"),
                         service = victim.port("service");
    rtctl::RtcClient::connect(side->outOut.getPortRef(), peer_in);
    rtctl::RtcClient::connect(peer_out, side->inIn.getPortRef());
    rtctl::RtcClient::connect(side->clientPort.getPortRef(), service);
    victim.process.process().kill();

    RTC::PortBase* ports[3] = {&side->outOut, &side->inIn, &side->clientPort};
    const char* kinds[3] = {"out-port", "in-port", "service port"};
    // get_ports, which looks at every port, comes last.
    for (int read = kPortProfile; read <= kPorts; ++read)
    {
      const int k = (read - round + 3) % 3;
      ASSERT_EQ(ports[k]->connectorCount(), 1u) << kinds[k];
      RTC::PortService_ptr ref = ports[k]->getPortRef();
      switch (read)
      {
        case kPortProfile:
        {
          RTC::PortProfile_var profile = ref->get_port_profile();
          EXPECT_EQ(profile->connector_profiles.length(), 0u) << kinds[k] << " get_port_profile";
          break;
        }
        case kConnectorProfiles:
          EXPECT_EQ(connectorsOn(ref), 0u) << kinds[k] << " get_connector_profiles";
          break;
        case kPorts:
        {
          RTC::RTObject_var component = side->getObjRef();
          RTC::PortServiceList_var list = component->get_ports();
          // get_ports drops the dead connectors of every port.
          EXPECT_EQ(ports[k]->connectorCount(), 0u) << kinds[k] << " get_ports";
          break;
        }
      }
      EXPECT_EQ(ports[k]->connectorCount(), 0u) << kinds[k];
    }
  }
}

// A flush writer is held by a peer that hangs for one push timeout only: after
// the first push that timed out it no longer waits on that connector (its
// publisher thread tries the peer), drops it after 1 s without an answer,
// and the peer, resumed, is told: the same ports connect again and samples
// flow.
TEST_F(ConnectorFaults, AHungPeerHoldsAFlushWriterForOnePushTimeoutOnly)
{
  Victim victim("HungPeer");
  ASSERT_FALSE(CORBA::is_nil(victim.ref));
  RTC::PortService_var peer_in = victim.port("in"), peer_out = victim.port("out");
  coil::Properties timeout;
  timeout["dataport.push_timeout"] = "0.1";
  rtctl::RtcClient::connect(side->outOut.getPortRef(), peer_in, timeout);
  rtctl::RtcClient::connect(peer_out, side->inIn.getPortRef());
  side->out.data.length(9);
  ASSERT_TRUE(side->outOut.write());

  victim.signal(SIGSTOP);
  ::testing::internal::CaptureStderr();
  int held = 0;  // writes that waited for the peer's push timeout
  const auto end = Clock::now() + std::chrono::milliseconds(1500);
  int writes = 0;
  while (Clock::now() < end)
  {
    const auto t0 = Clock::now();
    side->outOut.write();
    if (Clock::now() - t0 > std::chrono::milliseconds(60)) ++held;
    ++writes;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_LE(held, 1) << "of " << writes << " writes";
  EXPECT_GT(writes, 150);
  EXPECT_EQ(side->outOut.connectorCount(), 0u);
  EXPECT_NE(err.find("no answer within 100 ms"), std::string::npos) << err;
  EXPECT_NE(err.find("dropped: the peer has not answered for 1 s"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;

  victim.signal(SIGCONT);
  EXPECT_TRUE(eventually([&] { return connectorsOn(peer_in) == 0; }, 10.0)) << "the peer kept its half";
  rtctl::RtcClient::connect(side->outOut.getPortRef(), peer_in);
  side->out.tm.sec = 4242;
  ASSERT_TRUE(side->outOut.write());
  EXPECT_EQ(side->arrivals.last.tm.sec, 4242u);  // echoed inside the write
}

// A `new` connection with a handover timeout: while the peer answers, the
// write returns after it has the sample (echoed back by then); once it hangs,
// one write is held about the handover timeout, later ones not at all, and
// the connector is dropped after 1 s. The same whether the writer pushes
// itself (push timeout within the handover timeout) or its publisher thread
// does, and with oneway pushes, which the peer gets in order a little later.
TEST_F(ConnectorFaults, AHandoverWaitsForAnAnsweringPeerOnlyAndDropsAHungOne)
{
  struct Case
  {
    const char* push_timeout;
    const char* handover_timeout;
    bool oneway;
  };
  for (const Case& c : {Case{"0.005", "0.006", false}, Case{"0.25", "0.006", false},
                        Case{"0.005", "0.006", true}})
  {
    SCOPED_TRACE(std::string("push timeout ") + c.push_timeout + (c.oneway ? ", oneway" : ""));
    Victim victim("HandoverPeer");
    ASSERT_FALSE(CORBA::is_nil(victim.ref));
    RTC::PortService_var peer_in = victim.port("in"), peer_out = victim.port("out");
    coil::Properties policy;
    policy["dataport.subscription_type"] = "new";
    policy["dataport.push_timeout"] = c.push_timeout;
    policy["dataport.publisher.handover_timeout"] = c.handover_timeout;
    policy["dataport.publisher.oneway"] = c.oneway ? "YES" : "NO";
    // A oneway connector's two-way put is its publisher thread's: samples
    // written meanwhile wait in the queue, not one replacing the other.
    if (c.oneway) policy["dataport.publisher.push_policy"] = "all";
    rtctl::RtcClient::connect(side->outOut.getPortRef(), peer_in, policy);
    rtctl::RtcClient::connect(peer_out, side->inIn.getPortRef());
    side->out.data.length(9);
    const int echoed_before = side->arrivals.count.load();
    for (CORBA::ULong sec = 100; sec < 200; ++sec)
    {
      side->out.tm.sec = sec;
      ASSERT_TRUE(side->outOut.write());
      if (!c.oneway)
      {
        ASSERT_EQ(side->arrivals.last.tm.sec, sec);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_TRUE(eventually([&] { return side->arrivals.count.load() - echoed_before == 100; }, 5.0))
        << side->arrivals.count.load() - echoed_before << " of 100 echoed";
    EXPECT_EQ(side->arrivals.last.tm.sec, 199u);

    victim.signal(SIGSTOP);
    ::testing::internal::CaptureStderr();
    Clock::duration longest{};
    int held = 0;  // writes that waited for the hung peer
    const auto end = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < end)
    {
      const auto t0 = Clock::now();
      side->outOut.write();
      const auto took = Clock::now() - t0;
      longest = std::max(longest, took);
      if (took > std::chrono::milliseconds(3)) ++held;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const double longest_ms = std::chrono::duration<double, std::milli>(longest).count();
    EXPECT_LT(longest_ms, 50.0);
    EXPECT_LE(held, 3);
    EXPECT_EQ(side->outOut.connectorCount(), 0u);
    EXPECT_NE(err.find("dropped: the peer has not answered for 1 s"), std::string::npos) << err;
    victim.signal(SIGCONT);
    rtctl::RtcClient::disconnect(peer_out, side->inIn.getPortRef());
  }
}

// A sample over the broker's message limit (a 4 MB sample to another
// process) fails that sample only, whatever the connector kind: one line for
// the connector however often it happens, the connector kept, the next
// sample echoed back.
TEST_F(ConnectorFaults, AnOversizedSampleFailsThatSampleOnlyWithOneLineOnEveryKind)
{
  struct Case
  {
    const char* kind;
    std::vector<std::pair<const char*, const char*>> props;
  };
  const std::vector<Case> cases = {
      {"flush", {}},
      {"new", {{"dataport.subscription_type", "new"}}},
      {"periodic", {{"dataport.subscription_type", "periodic"}, {"dataport.publisher.push_rate", "1000"}}},
      {"new with handover", {{"dataport.subscription_type", "new"}, {"dataport.publisher.handover_timeout", "0.3"}}},
      {"new with oneway", {{"dataport.subscription_type", "new"}, {"dataport.publisher.oneway", "YES"}}}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.kind);
    Victim victim("OversizePeer");
    ASSERT_FALSE(CORBA::is_nil(victim.ref));
    RTC::PortService_var peer_in = victim.port("in"), peer_out = victim.port("out");
    coil::Properties policy;
    for (const auto& [key, value] : c.props) policy[key] = value;
    const std::string id = rtctl::RtcClient::connect(side->outOut.getPortRef(), peer_in, policy);
    rtctl::RtcClient::connect(peer_out, side->inIn.getPortRef());
    rtmtest::StderrCapture err;
    side->out.data.length(512 * 1024);  // doubles: 4 MB
    for (int i = 0; i < 2; ++i)
    {
      side->outOut.write();
      ASSERT_TRUE(rtmtest::eventually([&] { return err.has("could not be sent"); })) << err.text();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the publisher tried both
    side->out.data.length(9);
    side->out.tm.sec = 7070;
    side->outOut.write();
    EXPECT_TRUE(rtmtest::eventually([&] { return side->arrivals.count.load() > 0 && side->arrivals.last.tm.sec == 7070u; }));
    err.stop();
    EXPECT_EQ(side->outOut.connectorCount(), 1u);
    EXPECT_NE(err.text().find("connector " + id + ": a sample could not be sent (CORBA::MARSHAL)"), std::string::npos)
        << err.text();
    EXPECT_EQ(err.lines(), 1) << err.text();
    rtctl::RtcClient::disconnect(side->outOut.getPortRef(), peer_in);
    rtctl::RtcClient::disconnect(peer_out, side->inIn.getPortRef());
  }
}

// A sanitizer's shadow memory grows with what the process allocates.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kShadowFactor = 8.0;
#else
constexpr double kShadowFactor = 1.0;
#endif

long residentBytes()
{
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// A recorder's connection (new, every sample queued, 1024 of them) to a
// peer that stops taking 1.2 MB samples: the queue holds at most its byte
// bound (32 MiB), not 1024 samples, and when the connection is taken away
// (the recording ends) the writer goes on at once: the queue is released,
// and the push in progress waited for, off its thread.
TEST_F(ConnectorFaults, AQueuedConnectorIsBoundedInBytesAndLetGoOffTheWritersThread)
{
  Victim victim("RecorderPeer");
  ASSERT_FALSE(CORBA::is_nil(victim.ref));
  RTC::PortService_var peer_in = victim.port("long_in");
  coil::Properties policy;
  policy["dataport.subscription_type"] = "new";
  policy["dataport.publisher.push_policy"] = "all";
  policy["dataport.outport.buffer.length"] = "1024";
  policy["dataport.push_timeout"] = "0.5";
  const std::string id = rtctl::RtcClient::connect(side->long_outOut.getPortRef(), peer_in, policy);
  side->long_out.data.length(307200);
  ASSERT_TRUE(side->long_outOut.write());
  victim.signal(SIGSTOP);
  ::testing::internal::CaptureStderr();

  const long before = residentBytes();
  long peak = before;
  for (int i = 0; i < 300; ++i)
  {
    side->long_out.tm.sec = static_cast<CORBA::ULong>(i);
    side->long_outOut.write();
    peak = std::max(peak, residentBytes());
  }
  // The recording ends: the connector is taken away while the writer goes on.
  std::thread disconnect([&] { side->long_outOut.getPortRef()->notify_disconnect(id.c_str()); });
  Clock::duration longest{};
  const auto end = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < end)
  {
    const auto t0 = Clock::now();
    side->long_outOut.write();
    longest = std::max(longest, Clock::now() - t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double longest_ms = std::chrono::duration<double, std::milli>(longest).count();
  EXPECT_EQ(side->long_outOut.connectorCount(), 0u);
  victim.signal(SIGCONT);
  disconnect.join();
  ::testing::internal::GetCapturedStderr();
  const double grown_mb = static_cast<double>(peak - before) / (1 << 20);
  EXPECT_LT(grown_mb, 100.0 * kShadowFactor) << "the queue of 300 samples of 1.2 MB grew the process";
  EXPECT_LT(longest_ms, 100.0) << "the longest write while the connector was taken away";
}

// A peer process that is alive but no longer serves the connector (its
// in-port forgot it): the put raises OBJECT_NOT_EXIST and the connector is
// dropped. Oneway pushes see no such answer; their two-way put every 0.1 s
// does.
TEST_F(ConnectorFaults, AConnectorItsInPortForgotIsDroppedWithOnewayPushesToo)
{
  for (const char* oneway : {"NO", "YES"})
  {
    SCOPED_TRACE(std::string("oneway ") + oneway);
    Victim victim("ForgetfulPeer");
    ASSERT_FALSE(CORBA::is_nil(victim.ref));
    RTC::PortService_var peer_in = victim.port("in");
    coil::Properties policy;
    policy["dataport.subscription_type"] = "new";
    policy["dataport.push_timeout"] = "0.005";
    policy["dataport.publisher.handover_timeout"] = "0.006";
    policy["dataport.publisher.oneway"] = oneway;
    const std::string id = rtctl::RtcClient::connect(side->outOut.getPortRef(), peer_in, policy);
    side->out.data.length(9);
    ASSERT_TRUE(side->outOut.write());
    // The in-port is the profile's last port: told alone, it forgets alone.
    ASSERT_EQ(peer_in->notify_disconnect(id.c_str()), RTC::RTC_OK);
    ASSERT_EQ(side->outOut.connectorCount(), 1u);

    ::testing::internal::CaptureStderr();
    const auto start = Clock::now();
    while (side->outOut.connectorCount() > 0 && Clock::now() - start < std::chrono::seconds(2))
    {
      side->outOut.write();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double took_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(side->outOut.connectorCount(), 0u);
    EXPECT_LT(took_ms, 500.0);
    EXPECT_NE(err.find("dropped: put raised CORBA::OBJECT_NOT_EXIST"), std::string::npos) << err;
  }
}

// Half connectors: the peer port forgot the connector (here: told alone), the
// other port still holds it. The operator tool's connect replaces it, its
// disconnect removes it, from whichever side it is named.
TEST_F(ConnectorFaults, HalfConnectorsAreReplacedByConnectAndRemovedByDisconnect)
{
  Victim victim("HalfPeer");
  ASSERT_FALSE(CORBA::is_nil(victim.ref));
  RTC::PortService_var peer_in = victim.port("in");
  const auto halfOnPeerIn = [&] {
    // In-port first: notify_disconnect on the out-port then leaves the in-port's half.
    RTC::ConnectorProfile profile;
    profile.name = "half";
    profile.connector_id = "";
    profile.ports.length(2);
    profile.ports[0] = RTC::PortService::_duplicate(peer_in);
    profile.ports[1] = RTC::PortService::_duplicate(side->outOut.getPortRef());
    coil::Properties props;
    props["dataport.interface_type"] = "corba_cdr";
    props["dataport.dataflow_type"] = "push";
    NVUtil::copyFromProperties(profile.properties, props);
    ASSERT_EQ(peer_in->connect(profile), RTC::RTC_OK);
    ASSERT_EQ(side->outOut.getPortRef()->notify_disconnect(profile.connector_id), RTC::RTC_OK);
    ASSERT_EQ(side->outOut.connectorCount(), 0u);
    ASSERT_EQ(connectorsOn(peer_in), 1u);
  };

  halfOnPeerIn();
  std::string errors;
  EXPECT_EQ(runRtctl({"connect", "FaultSide0:out", "HalfPeer:in"}, &errors), 0) << errors;
  EXPECT_EQ(side->outOut.connectorCount(), 1u);
  EXPECT_EQ(connectorsOn(peer_in), 1u);
  EXPECT_EQ(rtctl::RtcClient::disconnect(side->outOut.getPortRef(), peer_in), 1);

  halfOnPeerIn();
  EXPECT_EQ(runRtctl({"disconnect", "FaultSide0:out", "HalfPeer:in"}, &errors), 0) << errors;
  EXPECT_EQ(connectorsOn(peer_in), 0u);

  // Live on both sides, a second connection of the same ports is still refused.
  rtctl::RtcClient::connect(side->outOut.getPortRef(), peer_in);
  EXPECT_NE(runRtctl({"connect", "FaultSide0:out", "HalfPeer:in"}, &errors), 0);
  EXPECT_NE(errors.find("PRECONDITION_NOT_MET"), std::string::npos) << errors;
  EXPECT_EQ(connectorsOn(peer_in), 1u);
}
}  // namespace
