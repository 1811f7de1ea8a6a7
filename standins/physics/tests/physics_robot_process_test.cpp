// PhysicsRobot in a real process at 1 kHz, commanded and read by a peer
// component in this process as the joint controller does: it holds its
// posture against gravity, follows velocity commands in real time, refuses
// bad commands with one line, and reports its steps when deactivated.
#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/Components.h>
#include <testing/Eventually.h>
#include <testing/PeerHost.h>
#include <testing/SampleRecorder.h>
#include <testing/Samples.h>

#include <rtctl/RtcClient.h>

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

// The console's initial pose, gripper half open.
const std::vector<double> kPosture = {0, 0, 0, 0.2, 2.0, 0, -0.6, 0, 0.05};

// Ports: "q_ref_out", "dq_ref_out" (to the robot's commands) and "q_cur_in".
class JointControllerPeer : public RTC::DataFlowComponentBase
{
 public:
  // The port name strings given here are the names SetUp passes to connectPorts, so both places
  // must change together.
  explicit JointControllerPeer(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager),
        m_q_ref_outOut("q_ref_out", m_q_ref_out),
        m_dq_ref_outOut("dq_ref_out", m_dq_ref_out),
        m_q_cur_inIn("q_cur_in", m_q_cur_in)
  {
  }
  // The recorder is a member of this object, so it is taken off the port here, while port and
  // recorder both still exist.
  ~JointControllerPeer() override { m_q_cur_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &q_cur); }
  RTC::ReturnCode_t onInitialize() override
  {
    addInPort("q_cur_in", m_q_cur_inIn);
    addOutPort("q_ref_out", m_q_ref_outOut);
    addOutPort("dq_ref_out", m_dq_ref_outOut);
    // The false keeps ownership with this class: the port must not delete the recorder, which is a
    // member and not a heap object. The listener sees each sample as it is put into the buffer, so
    // the peer never has to read the port.
    m_q_cur_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &q_cur, false);
    return RTC::RTC_OK;
  }
  // The joint controller's law: the measured angles plus one cycle of dq.
  void command(const std::vector<double>& dq)
  {
    // Builds on the last sample received, so one must have arrived before; SetUp waits for it.
    // With a measured 0.2 rad and dq of 0.4 rad/s the command is 0.2 + 0.001 * 0.4 = 0.2004 rad.
    std::vector<double> q = values(q_cur.last());
    for (std::size_t i = 0; i < q.size() && i < dq.size(); ++i)
      q[i] += 0.001 * dq[i];
    send(q, dq);
  }
  // Sends both sequences unchecked, whatever their length or content, so that a test can also send
  // commands the robot has to refuse.
  void send(const std::vector<double>& q, const std::vector<double>& dq)
  {
    m_q_ref_out = ostra::test::sequence(q);
    m_dq_ref_out = ostra::test::sequence(dq);
    m_q_ref_outOut.write();
    m_dq_ref_outOut.write();
  }

  ostra::test::SampleRecorder<RTC::TimedDoubleSeq> q_cur{ostra::test::Recording::LastSample};

 private:
  // Each sequence is declared before the port constructed with it, because members are initialised
  // in declaration order and the port refers to its variable for every write.
  RTC::TimedDoubleSeq m_q_ref_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_q_ref_outOut;
  RTC::TimedDoubleSeq m_dq_ref_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_dq_ref_outOut;
  RTC::TimedDoubleSeq m_q_cur_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_q_cur_inIn;
};

// std::to_string writes six decimals, so 0.2 becomes "0.200000". A posture value with finer digits
// would be rounded on its way to the robot, and the 1e-6 rad checks against kPosture would then
// compare with another angle.
std::string joined(const std::vector<double>& v)
{
  std::string out;
  for (double x : v)
    out += (out.empty() ? "" : ",") + std::to_string(x);
  return out;
}

// Gives each test its own robot process and connects it to a peer created in the test process.
// Tests start with the robot active and one sample received.
class PhysicsRobotProcessTest : public ::testing::Test
{
 protected:
  PhysicsRobotProcessTest()
      : host(ostra::test::PeerHost::instance()),
        process({ostra::test::binaryPath("standins/physics/PhysicsRobot"), "-f", "/dev/null", "-o",
                 "corba.nameservers:" + host.naming().address(), "-o", "exec_cxt.periodic.rate:1000", "-o",
                 std::string("physics.model:") + OSTRA_SOURCE_DIR + "/model/Ostra/Ostra3_WithArm_withCamera.wrl",
                 "-o", "physics.initial_posture:" + joined(kPosture)}),
        client(host.orb(), host.naming().address())
  {
  }
  ~PhysicsRobotProcessTest() override
  {
    // The robot process goes first, then the peer is ended through its component reference, not by
    // delete. peer is still null when SetUp stopped before creating it.
    process.terminate();
    if (peer != nullptr)
    {
      RTC::RTObject_var ref = peer->getObjRef();
      rtctl::RtcClient::exit(ref);
    }
  }

  void SetUp() override
  {
    // A nil reference after 30 s ends SetUp before the peer exists, and the process description
    // goes into the failure message.
    robot = ostra::test::waitForComponent(client, "PhysicsRobot0", 30.0);
    ASSERT_FALSE(CORBA::is_nil(robot)) << process.describe();
    peer = host.create<JointControllerPeer>("JointControllerPeer");
    RTC::RTObject_var ref = peer->getObjRef();
    ostra::test::connectPorts(ref, "q_ref_out", robot, "q_ref_in");
    ostra::test::connectPorts(ref, "dq_ref_out", robot, "dq_ref_in");
    ostra::test::connectPorts(robot, "q_cur_out", ref, "q_cur_in");
    // Activated only when all three connections stand; the wait after it ensures that the tests
    // can use q_cur.last() from their first line.
    ASSERT_EQ(rtctl::RtcClient::activate(robot), RTC::RTC_OK);
    ASSERT_TRUE(peer->q_cur.waitForCount(1, 10.0)) << process.describe();
  }

  // Compares the latest sample joint by joint with q. at() throws if the sample is shorter than q,
  // so the test fails instead of reading past the end.
  double largestDistance(const std::vector<double>& q)
  {
    const std::vector<double> now = values(peer->q_cur.last());
    double worst = 0.0;
    for (std::size_t i = 0; i < q.size(); ++i)
      worst = std::max(worst, std::abs(now.at(i) - q[i]));
    return worst;
  }

  // Declared before process and client because their initialisers take the naming address and the
  // ORB from it.
  ostra::test::PeerHost& host;
  ostra::test::ChildProcess process;
  rtctl::RtcClient client;
  RTC::RTObject_var robot;
  JointControllerPeer* peer = nullptr;
};

TEST_F(PhysicsRobotProcessTest, HoldsItsPostureAndPublishesAtItsRate)
{
  const std::size_t before = peer->q_cur.count();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The time really slept is used, as sleep_for may last longer than asked: 2020 samples in 2.02 s
  // still give 1000 per second.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = (peer->q_cur.count() - before) / elapsed;
  EXPECT_GT(rate, 900.0) << "samples per second";
  EXPECT_LT(rate, 1100.0) << "samples per second";
  EXPECT_LT(largestDistance(kPosture), 1e-6) << "drift under gravity, rad";
}

TEST_F(PhysicsRobotProcessTest, FollowsVelocityCommandsInRealTime)
{
  // 0.4 rad/s on the shoulder (joint 3) for about a second, commanded every
  // millisecond as the joint controller does, then zero.
  std::vector<double> dq(9, 0.0);
  dq[3] = 0.4;
  const double q_start = values(peer->q_cur.last()).at(3);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1))
  {
    peer->command(dq);
    // The deadline moves on by exactly 1 ms each round, so a late wake-up does not lengthen the
    // periods after it; sleep_until returns at once while the loop is behind.
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  // The expected travel scales with the time really spent commanding: 1.002 s gives 0.4008 rad,
  // with a tolerance of 0.04008 rad.
  const double moving_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  dq[3] = 0.0;
  // With dq at zero each command asks for the angle just measured, which lets the joint settle
  // before its travel is read.
  for (int i = 0; i < 300; ++i)
  {
    peer->command(dq);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double moved = values(peer->q_cur.last()).at(3) - q_start;
  EXPECT_NEAR(moved, 0.4 * moving_s, 0.1 * 0.4 * moving_s) << "rad in " << moving_s << " s";
  const double stopped = values(peer->q_cur.last()).at(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NEAR(values(peer->q_cur.last()).at(3), stopped, 1e-5) << "the arm came to rest";
}

TEST_F(PhysicsRobotProcessTest, RefusesBadCommandsAndSummarisesItsStepsWhenDeactivated)
{
  std::vector<double> q = kPosture;
  q[4] = std::nan("");
  // Two separate reasons for refusal: nine values with a NaN among them, then finite values but
  // only three of them.
  peer->send(q, std::vector<double>(9, 0.0));
  peer->send({1, 2, 3}, {1, 2, 3});
  // The text before and after the count is searched for separately, so the test does not depend on
  // how many refusals one line reports.
  EXPECT_TRUE(ostra::test::eventually(
      [&] { return process.errors().find("PhysicsRobot: refused ") != std::string::npos; }, 10.0))
      << process.describe();
  EXPECT_NE(process.errors().find(" joint commands (not 9 finite values)\n"), std::string::npos) << process.errors();
  // About 200 steps at 1 kHz, time enough for a wrongly accepted command to show as movement.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(largestDistance(kPosture), 1e-6);

  ASSERT_EQ(rtctl::RtcClient::deactivate(robot), RTC::RTC_OK);
  // The line comes from another process, so it is polled for instead of being expected as soon as
  // deactivate returns.
  EXPECT_TRUE(ostra::test::eventually(
      [&] { return process.output().find(" physics steps, cost p50 ") != std::string::npos; }, 10.0))
      << process.describe();
  EXPECT_NE(process.output().find(" dropped\n"), std::string::npos) << process.output();
}
}  // namespace
