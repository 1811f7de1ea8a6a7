// RobotSim in a real process at 1 kHz, commanded and read by a peer component
// in this process over synchronous (flush) connections, as the joint
// controller drives it: each command's angles must be the robot's latest
// published sample once the command's write returns, and stay so until the
// next command, although the execution context publishes as well.
#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/Eventually.h>
#include <testing/Components.h>
#include <testing/PeerHost.h>
#include <testing/SampleRecorder.h>
#include <testing/Samples.h>

#include <rtctl/RtcClient.h>

#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/NVUtil.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace
{
using ostra::test::values;

// Ports: "q_ref_out" (to q_ref_in) and "q_cur_in" (from q_cur_out).
class RobotPeer : public RTC::DataFlowComponentBase
{
 public:
  explicit RobotPeer(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager), m_q_ref_outOut("q_ref_out", m_q_ref_out), m_q_cur_inIn("q_cur_in", m_q_cur_in)
  {
  }
  ~RobotPeer() override { m_q_cur_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &q_cur); }
  RTC::ReturnCode_t onInitialize() override
  {
    addInPort("q_cur_in", m_q_cur_inIn);
    addOutPort("q_ref_out", m_q_ref_outOut);
    m_q_cur_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &q_cur, false);
    return RTC::RTC_OK;
  }
  void command(const std::vector<double>& q)
  {
    m_q_ref_out = ostra::test::sequence(q);
    m_q_ref_outOut.write();
  }

  ostra::test::SampleRecorder<RTC::TimedDoubleSeq> q_cur{ostra::test::Recording::LastSample};

 private:
  RTC::TimedDoubleSeq m_q_ref_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_q_ref_outOut;
  RTC::TimedDoubleSeq m_q_cur_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_q_cur_inIn;
};

std::vector<std::string> robotCommand(const std::string& naming, const std::vector<std::string>& options)
{
  std::vector<std::string> argv = {ostra::test::robotSimBinary(), "-f", "/dev/null", "-o", "corba.nameservers:" + naming,
                                   "-o", "exec_cxt.periodic.rate:1000", "-o",
                                   std::string("robot.model:") + OSTRA_SOURCE_DIR +
                                       "/model/Ostra/Ostra3_WithArm_withCamera.wrl"};
  for (const std::string& option : options)
    argv.insert(argv.end(), {"-o", option});
  return argv;
}

class RobotProcessTest : public ::testing::Test
{
 protected:
  explicit RobotProcessTest(const std::vector<std::string>& options = {})
      : host(ostra::test::PeerHost::instance()),
        process(robotCommand(host.naming().address(), options)),
        client(host.orb(), host.naming().address())
  {
  }
  ~RobotProcessTest() override
  {
    process.terminate();
    if (peer != nullptr)
    {
      RTC::RTObject_var ref = peer->getObjRef();
      rtctl::RtcClient::exit(ref);
    }
  }

  // The value of "counts.<name>" in the robot's profile; -1 when absent.
  long count(const char* name)
  {
    RTC::ComponentProfile_var profile = robot->get_component_profile();
    const std::string text = NVUtil::toString(profile->properties, (std::string("counts.") + name).c_str());
    return text.empty() ? -1 : std::stol(text);
  }
  // Commands joint 2 to 0.001 * (i + 1) for i = 0 .. n-1, 1 ms apart.
  void commandSteps(int n)
  {
    std::vector<double> q(9, 0.0);
    for (int i = 0; i < n; ++i)
    {
      q[2] = 0.001 * (i + 1);
      peer->command(q);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void SetUp() override
  {
    robot = ostra::test::waitForComponent(client, "RobotSim0", 30.0);
    ASSERT_FALSE(CORBA::is_nil(robot)) << process.describe();
    peer = host.create<RobotPeer>("RobotPeer");
    RTC::RTObject_var ref = peer->getObjRef();
    ostra::test::connectPorts(ref, "q_ref_out", robot, "q_ref_in");
    ostra::test::connectPorts(robot, "q_cur_out", ref, "q_cur_in");
    ASSERT_EQ(rtctl::RtcClient::activate(robot), RTC::RTC_OK);
  }

  ostra::test::PeerHost& host;
  ostra::test::ChildProcess process;
  rtctl::RtcClient client;
  RTC::RTObject_var robot;
  RobotPeer* peer = nullptr;
};

// A command's angles are out when its call returns, or, when it met the
// cycle's write, right after that write (sent from the cycle's thread: the
// command does not wait for it); no older sample lands after them.
TEST_F(RobotProcessTest, EachCommandIsTheLatestSampleFromItsWriteToTheNext)
{
  int lost = 0, overtaken = 0;
  std::vector<double> q(9, 0.0);
  q[8] = 0.05;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int i = 0;
  for (; i < 2000 && std::chrono::steady_clock::now() < end; ++i)
  {
    for (int j = 2; j < 8; ++j)
      q[j] = 0.001 * ((i + j) % 100);
    peer->command(q);
    const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (values(peer->q_cur.last()) != q && std::chrono::steady_clock::now() < given_up)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (values(peer->q_cur.last()) != q)
      ++lost;  // the command's own angles never went out
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    if (values(peer->q_cur.last()) != q)
      ++overtaken;  // an older sample landed after the command's own
  }
  EXPECT_GE(i, 1000) << "too few commands in the time allowed";
  EXPECT_EQ(lost, 0) << "of " << i << " commands";
  EXPECT_EQ(overtaken, 0) << "of " << i << " commands";
}

// Commanded more often than its cycle, the robot publishes each command's
// angles and no cycle repeats them: about one sample per command.
TEST_F(RobotProcessTest, ACycleAfterACommandDoesNotRepeatItsAngles)
{
  std::vector<double> q(9, 0.0);
  const std::size_t before = peer->q_cur.count();
  const int commands = 500;
  for (int i = 0; i < commands; ++i)
  {
    q[2] = 0.001 * (i % 100);
    peer->command(q);
    std::this_thread::sleep_for(std::chrono::microseconds(700));
  }
  const std::size_t samples = peer->q_cur.count() - before;
  EXPECT_GE(samples, static_cast<std::size_t>(commands));
  EXPECT_LT(samples, static_cast<std::size_t>(commands) * 3 / 2) << "cycles repeated the commands' angles";
}

TEST_F(RobotProcessTest, PublishesEveryCycleAndRefusesABadCommandWhole)
{
  const std::vector<double> q = {0, 0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.07};
  peer->command(q);
  // Without commands, samples keep coming from the execution context alone.
  const std::size_t before = peer->q_cur.count();
  EXPECT_TRUE(ostra::test::eventually([&] { return peer->q_cur.count() > before + 50; }, 10.0))
      << "no periodic publication";
  peer->command({9, 9, 9, 9, 9});
  peer->command({0, 0, 0.1, 0.2, std::nan(""), 0.4, 0.5, 0.6, 0.07});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(values(peer->q_cur.last()), q);
}

// The start posture is a configuration parameter: rtctl config changes it on
// the running robot, which takes it at its next cycle; a value that does not
// parse is refused with one line and the posture stays.
TEST_F(RobotProcessTest, ConfigurationMovesTheRunningRobot)
{
  const auto rtctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {ostra::test::rtctlBinary(), "-n", host.naming().address(), "config", "RobotSim0"});
    auto tool = std::make_unique<ostra::test::ChildProcess>(args);
    EXPECT_EQ(WEXITSTATUS(tool->wait(30)), 0) << tool->describe();
    return tool->output();
  };
  EXPECT_EQ(rtctl({}), "default (active)\n  initial_posture=0,0,0,0,0,0,0,0,0\n");
  const std::vector<double> posture = {0, 0, 0.1, -0.2, 0.3, 0, 0.5, 0, 0.02};
  rtctl({"default", "initial_posture=0,0,0.1,-0.2,0.3,0,0.5,0,0.02"});
  EXPECT_TRUE(ostra::test::eventually([&] { return values(peer->q_cur.last()) == posture; }, 10.0))
      << process.describe();
  EXPECT_EQ(rtctl({"default"}), "default (active)\n  initial_posture=0,0,0.1,-0.2,0.3,0,0.5,0,0.02\n");

  rtctl({"default", "initial_posture=1,2,3"});
  EXPECT_TRUE(ostra::test::eventually(
      [&] { return process.errors().find("initial_posture: '1,2,3' is not") != std::string::npos; }, 10.0))
      << process.describe();
  EXPECT_NE(process.errors().find("RobotSim0: configuration parameter initial_posture: '1,2,3' is not 9 "
                                  "comma-separated numbers (rad); it keeps its value\n"),
            std::string::npos)
      << process.errors();
  EXPECT_EQ(values(peer->q_cur.last()), posture);
}
// Every command arriving is taken; a cycle without one counts as idle.
TEST_F(RobotProcessTest, CountsTheCommandsTakenAndTheCyclesWithout)
{
  commandSteps(300);
  EXPECT_EQ(count("commands_taken"), 300);
  EXPECT_EQ(count("commands_replaced"), 0);
  const long idle = count("idle_cycles");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(count("idle_cycles"), idle + 100) << "cycles without a command";
}

class DroppingRobotProcessTest : public RobotProcessTest
{
 protected:
  DroppingRobotProcessTest() : RobotProcessTest({"robot.drop_every:10"}) {}
};

// robot.drop_every:10 leaves every tenth command for the next to replace: the
// robot never reaches it, and the counts say a tenth were replaced.
TEST_F(DroppingRobotProcessTest, EveryTenthCommandIsReplacedAndCountedSo)
{
  std::vector<double> q(9, 0.0);
  int unreached = 0, reached = 0;
  for (int i = 1; i <= 300; ++i)
  {
    q[2] = 0.001 * i;
    peer->command(q);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (values(peer->q_cur.last()) == q ? reached : unreached) += 1;
  }
  EXPECT_EQ(unreached, 30);
  EXPECT_EQ(reached, 270);
  EXPECT_EQ(count("commands_taken"), 270);
  EXPECT_EQ(count("commands_replaced"), 30);
}

TEST(RobotProcess, RefusesADropCountThatIsNotAWholeNumber)
{
  for (const char* value : {"-1", "ten", "1.5"})
  {
    ostra::test::ChildProcess robot(robotCommand(ostra::test::PeerHost::instance().naming().address(),
                                                 {std::string("robot.drop_every:") + value}));
    const int status = robot.wait(30.0);
    EXPECT_NE(status, -1) << value;
    EXPECT_NE(robot.errors().find(std::string("RobotSim: robot.drop_every needs a whole number of commands (0: none), got \"") +
                                  value + "\"\n"),
              std::string::npos)
        << robot.describe();
  }
}
}  // namespace
