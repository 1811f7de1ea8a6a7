// Two components in two processes: data exchange through connections made
// with the client library, a service call, and a writer whose peer is killed.
#include "RtmPeerSide.h"

#include <gtest/gtest.h>

#include <testing/Binaries.h>

#include <rtm/NVUtil.h>

#include <sys/wait.h>

#include <csignal>

namespace
{
using rtmtest::client;

// Fixture for tests between a component of this process (side) and one echo process (peer) that
// the whole suite shares. Since the ports outlive each test, a test has to remove the connectors
// it made: another test expects to find none, and connecting two ports that are already connected
// is refused.
struct CrossProcess : ::testing::Test
{
  static void SetUpTestSuite()
  {
    side = ostra::test::PeerHost::instance().create<rtmtest::PeerSide>("PeerSide");
    peer = std::make_unique<rtmtest::EchoPeerProcess>();
    remote = peer->component(client());
    ASSERT_FALSE(CORBA::is_nil(remote)) << peer->process().describe();
  }
  static void TearDownTestSuite()
  {
    // Assigning nil to the _var releases the held reference here instead of during static
    // destruction.
    peer.reset();
    remote = RTC::RTObject::_nil();
  }
  // The callers put the result in a _var, which then owns the reference and releases it.
  static RTC::PortService_ptr remotePort(const char* name) { return rtctl::RtcClient::port(remote, name); }

  static rtmtest::PeerSide* side;
  static std::unique_ptr<rtmtest::EchoPeerProcess> peer;
  static RTC::RTObject_var remote;
};
rtmtest::PeerSide* CrossProcess::side = nullptr;
std::unique_ptr<rtmtest::EchoPeerProcess> CrossProcess::peer;
RTC::RTObject_var CrossProcess::remote;

// Each write goes from side's out to the peer's in, and the peer sends it back from its out to
// side's in. Both connectors are therefore needed before the first write, and an arrival proves
// both legs.
TEST_F(CrossProcess, DoubleSamplesEchoInsideTheWrite)
{
  RTC::PortService_var peer_in = remotePort("in"), peer_out = remotePort("out");
  rtctl::RtcClient::connect(side->outOut.getPortRef(), peer_in);
  rtctl::RtcClient::connect(peer_out, side->inIn.getPortRef());
  // The arrival counter runs on across the suite's tests, so only the difference from this start
  // value means anything.
  const int before = side->arrivals.count.load();
  for (int i = 1; i <= 200; ++i)
  {
    side->out.tm.sec = static_cast<CORBA::ULong>(i);
    side->out.data.length(9);
    // The values depend on both sample and index, so an echo of an earlier sample would show:
    // element 8 is 18 in the first sample and 2008 in the last.
    for (CORBA::ULong k = 0; k < 9; ++k) side->out.data[k] = i * 10.0 + k;
    ASSERT_TRUE(side->outOut.write());
    // flush: the echo has arrived before write() returns
    ASSERT_EQ(side->arrivals.count.load(), before + i);
    ASSERT_EQ(side->arrivals.last.tm.sec, static_cast<CORBA::ULong>(i));
    ASSERT_EQ(side->arrivals.last.data.length(), 9u);
    EXPECT_EQ(side->arrivals.last.data[8], i * 10.0 + 8);
  }
  // Nothing reads the in-port during the loop, so the ring overruns while the arrival counter
  // still sees every sample. Of samples 1 to 200 the last eight, 193 to 200, remain, and the first
  // read gives 193.
  ASSERT_TRUE(side->inIn.read());
  EXPECT_EQ(side->in.tm.sec, 193u);  // the oldest of the eight the ring kept
  EXPECT_EQ(rtctl::RtcClient::disconnect(side->outOut.getPortRef(), peer_in), 1);
  EXPECT_EQ(rtctl::RtcClient::disconnect(peer_out, side->inIn.getPortRef()), 1);
}

TEST_F(CrossProcess, BigEndianSamplesCrossProcessesIntact)
{
  RTC::PortService_var peer_in = remotePort("in"), peer_out = remotePort("out");
  coil::Properties big;
  // Only the outbound connector gets this property. The echo returns over a connector made without
  // it, so the peer has to decode the sample and encode it anew.
  big["dataport.serializer.cdr.endian"] = "big,little";
  rtctl::RtcClient::connect(side->outOut.getPortRef(), peer_in, big);
  rtctl::RtcClient::connect(peer_out, side->inIn.getPortRef());
  const int before = side->arrivals.count.load();
  side->out.tm.sec = 77;
  side->out.data.length(9);
  for (CORBA::ULong k = 0; k < 9; ++k) side->out.data[k] = -1.5 * k;
  ASSERT_TRUE(side->outOut.write());
  ASSERT_EQ(side->arrivals.count.load(), before + 1);
  EXPECT_EQ(side->arrivals.last.tm.sec, 77u);
  // -1.5 * 8 is exactly -12.0 in binary floating point, so comparing for equality is sound here
  // and needs no tolerance.
  EXPECT_EQ(side->arrivals.last.data[8], -12.0);
  EXPECT_EQ(rtctl::RtcClient::disconnect(side->outOut.getPortRef(), peer_in), 1);
  EXPECT_EQ(rtctl::RtcClient::disconnect(peer_out, side->inIn.getPortRef()), 1);
}

// The connection made is the one asked for: direct between two processes
// cannot be, so it is refused (BAD_PARAMETER) and neither side keeps a half.
TEST_F(CrossProcess, AskingForDirectAcrossProcessesIsRefused)
{
  RTC::PortService_var peer_in = remotePort("in"), peer_out = remotePort("out");
  coil::Properties direct;
  direct["dataport.interface_type"] = "direct";
  // Tried from both ends, once with the local port and once with the peer's port named first,
  // since either side could be left holding a half.
  EXPECT_THROW(rtctl::RtcClient::connect(side->outOut.getPortRef(), peer_in, direct), std::exception);
  EXPECT_THROW(rtctl::RtcClient::connect(peer_out, side->inIn.getPortRef(), direct), std::exception);
  EXPECT_EQ(side->outOut.connectorCount(), 0u);
  EXPECT_EQ(side->inIn.connectorCount(), 0u);
  // connectorCount() is at hand only for ports of this process; the peer's ports have to be asked
  // through their profiles.
  RTC::ConnectorProfileList_var in_profiles = peer_in->get_connector_profiles();
  RTC::ConnectorProfileList_var out_profiles = peer_out->get_connector_profiles();
  EXPECT_EQ(in_profiles->length(), 0u);
  EXPECT_EQ(out_profiles->length(), 0u);
}

// Connects two ports with the operator tool, as an operator would.
void connectWithTool(const std::string& from, const std::string& to)
{
  ostra::test::ChildProcess tool({ostra::test::rtctlBinary(), "-n",
                                  ostra::test::PeerHost::instance().naming().address(), "connect", from, to});
  const int status = tool.wait(30);
  // WEXITSTATUS has a meaning only after a normal exit, hence the WIFEXITED test before it. A
  // failed ASSERT leaves this function only; the calling test runs on.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tool.describe();
}

TEST_F(CrossProcess, ImageSizedLongSamplesArriveIntact)
{
  RTC::PortService_var peer_in = remotePort("long_in"), peer_out = remotePort("long_out");
  connectWithTool("PeerSide0:long_out", "RtmEchoPeer0:long_in");
  connectWithTool("RtmEchoPeer0:long_out", "PeerSide0:long_in");
  const int before = side->long_arrivals.count.load();
  // 307200 longs of 4 bytes are 1228800 bytes, which stays below the 2 MB message limit that the
  // next test exceeds.
  side->long_out.data.length(307200);
  for (int i = 1; i <= 5; ++i)
  {
    // The factor i makes each sample differ from the one before: element 1 is 0, 1, 2, 3, 4 over
    // the five rounds. The largest value, 307199 * 5 - 1 = 1535994, fits a 32-bit long.
    for (CORBA::ULong k = 0; k < 307200; ++k) side->long_out.data[k] = static_cast<CORBA::Long>(k) * i - 1;
    ASSERT_TRUE(side->long_outOut.write());
    ASSERT_EQ(side->long_arrivals.count.load(), before + i);
    const RTC::TimedLongSeq& got = side->long_arrivals.last;
    ASSERT_EQ(got.data.length(), 307200u);
    CORBA::ULong mismatches = 0;
    // Adding up the comparisons gives one assertion per sample instead of 307200. The length check
    // above must come first, as it keeps the index within the received sequence.
    for (CORBA::ULong k = 0; k < 307200; ++k) mismatches += got.data[k] != side->long_out.data[k];
    EXPECT_EQ(mismatches, 0u) << "sample " << i;
  }
  EXPECT_EQ(rtctl::RtcClient::disconnect(side->long_outOut.getPortRef(), peer_in), 1);
  EXPECT_EQ(rtctl::RtcClient::disconnect(peer_out, side->long_inIn.getPortRef()), 1);
}

TEST_F(CrossProcess, ASampleOverTheMessageLimitFailsOnlyItsWrite)
{
  RTC::PortService_var peer_in = remotePort("long_in"), peer_out = remotePort("long_out");
  rtctl::RtcClient::connect(side->long_outOut.getPortRef(), peer_in);
  rtctl::RtcClient::connect(peer_out, side->long_inIn.getPortRef());
  const int before = side->long_arrivals.count.load();
  side->long_out.data.length(1000000);  // 4 MB: over the ORB's 2 MB message limit
  ::testing::internal::CaptureStderr();
  // The write itself reports the failure because the connector pushes inside write(). The second
  // failure must add no further line to the log, and the connector must survive both.
  EXPECT_FALSE(side->long_outOut.write());
  EXPECT_FALSE(side->long_outOut.write());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("could not be sent (CORBA::MARSHAL)"), std::string::npos) << err;
  EXPECT_EQ(side->long_outOut.connectorCount(), 1u);
  side->long_out.data.length(307200);
  EXPECT_TRUE(side->long_outOut.write());
  // Exactly one more than at the start: neither oversized sample reached the peer, and the same
  // connector carried the smaller one there and back.
  EXPECT_EQ(side->long_arrivals.count.load(), before + 1);
  EXPECT_EQ(rtctl::RtcClient::disconnect(side->long_outOut.getPortRef(), peer_in), 1);
  EXPECT_EQ(rtctl::RtcClient::disconnect(peer_out, side->long_inIn.getPortRef()), 1);
}

// The provider answers only while its component is active: before the first
// activation and after a deactivation a call raises OBJECT_NOT_EXIST (minor
// OMG 1, not completed), through the same reference.
TEST_F(CrossProcess, ConsumerCallsTheProviderOfTheOtherProcessWhileItIsActive)
{
  EXPECT_THROW(side->echo->echo("unconnected"), CORBA::SystemException);
  RTC::PortService_var service = remotePort("service");
  rtctl::RtcClient::connect(side->clientPort.getPortRef(), service);
  // Catches OBJECT_NOT_EXIST only; any other exception leaves the lambda and fails the test.
  // COMPLETED_NO tells the caller that the operation did not run.
  const auto expectNotExist = [&](const char* when) {
    try
    {
      CORBA::String_var answer = side->echo->echo(when);
      ADD_FAILURE() << "the provider answered " << when;
    }
    catch (const CORBA::OBJECT_NOT_EXIST& e)
    {
      EXPECT_EQ(e.minor(), 0x4f4d0001u) << when;
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO) << when;
    }
  };
  expectNotExist("before the first activation");
  RTC::ExecutionContextList_var contexts = remote->get_owned_contexts();
  // The echo call that follows has no wait or retry, so the provider must be answering by the time
  // activate_component returns.
  ASSERT_EQ(contexts[0]->activate_component(remote), RTC::RTC_OK);
  CORBA::String_var answer = side->echo->echo("across");
  EXPECT_STREQ(answer, "across");
  RTC::TimedDoubleSeq sample;
  sample.data.length(9);
  sample.data[4] = 4.5;
  RTC::TimedDoubleSeq_var back = side->echo->roundTrip(sample);
  EXPECT_EQ(back->data[4], 4.5);
  ASSERT_EQ(contexts[0]->deactivate_component(remote), RTC::RTC_OK);
  expectNotExist("after the deactivation");
  // Activating again without a new connection shows that the consumer's reference outlives a
  // deactivation.
  ASSERT_EQ(contexts[0]->activate_component(remote), RTC::RTC_OK);
  answer = side->echo->echo("again");
  EXPECT_STREQ(answer, "again");
  ASSERT_EQ(contexts[0]->deactivate_component(remote), RTC::RTC_OK);
  EXPECT_EQ(rtctl::RtcClient::disconnect(side->clientPort.getPortRef(), service), 1);
  // Disconnecting takes the provider away from the consumer, so a call fails as it did before
  // connecting.
  EXPECT_THROW(side->echo->echo("disconnected"), CORBA::SystemException);
}

TEST_F(CrossProcess, AKilledPeerDropsItsConnectorWithoutBlockingTheWriter)
{
  // A process of its own is killed here, so the suite's shared peer stays usable whatever order
  // the tests run in.
  rtmtest::EchoPeerProcess victim_process("RtmEchoVictim");
  RTC::RTObject_var victim = victim_process.component(client());
  ASSERT_FALSE(CORBA::is_nil(victim)) << victim_process.process().describe();
  RTC::PortService_var victim_in = rtctl::RtcClient::port(victim, "in");
  rtctl::RtcClient::connect(side->outOut.getPortRef(), victim_in);
  side->out.data.length(9);
  ASSERT_TRUE(side->outOut.write());
  victim_process.process().kill();

  ::testing::internal::CaptureStderr();
  // The first write after the kill runs into the dead peer, returns false and drops the connector.
  // The second has no connector left that could fail, so it returns true and logs nothing, which
  // leaves one line for both.
  EXPECT_FALSE(side->outOut.write());
  EXPECT_TRUE(side->outOut.write());  // the connector is gone
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("PeerSide0.out: connector"), std::string::npos) << err;
  EXPECT_NE(err.find("dropped"), std::string::npos) << err;
  EXPECT_EQ(side->outOut.connectorCount(), 0u);
}
}  // namespace
