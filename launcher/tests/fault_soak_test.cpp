// Faults and a soak on the whole system, every process real: the robot killed
// in the middle of a move and restarted, the naming service restarted, a peer
// writing malformed samples at 1 kHz into every input, and memory over ten
// minutes of operation. Long: CTest label soak (scripts/soak.sh).
#include "LaunchedSystem.h"
#include "ProbeComponents.h"

#include <testing/Binaries.h>
#include <testing/NamingService.h>
#include <testing/PeerHost.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

namespace ostra::test
{
namespace
{
const double kMoveTimeoutS = 60.0;
// The component instances of launcher/local.deploy.
const char* const kInstances[] = {"RobotSim0",        "MarkerRecognizer0", "dq_combine0",
                                  "RelativePositionControl0", "Ostra_Controller0", "DummyPlanner0"};

void pause(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

class SystemFault : public ::testing::Test
{
 protected:
  void start(const LaunchOptions& options = {})
  {
    sys = std::make_unique<LaunchedSystem>(options);
    ASSERT_TRUE(sys->waitForPrompt(1, 90.0)) << sys->launcher().describe();
  }

  std::vector<double> measured() { return sys->measured(); }

  void key(const std::string& k) { ASSERT_TRUE(sys->key(k)) << "key " << k << ": " << sys->launcher().describe(); }

  bool atInitialPose() { return ostra::test::atInitialPose(measured(), 1e-3); }

  // Stop, then key 1: a new joint move is planned only after a stopped cycle,
  // which logs both end poses as zeros.
  void expectInitialPoseReached()
  {
    key("4");
    EXPECT_TRUE(pollUntil(
        [&] {
          const std::vector<double> poses = lastLogLine(sys->logPath("arm", "log_xyzrpy.dat"), 12);
          return !poses.empty() && std::all_of(poses.begin(), poses.end(), [](double v) { return v == 0.0; });
        },
        kMoveTimeoutS))
        << "no stopped cycle after key 4";
    key("1");
    EXPECT_TRUE(pollUntil([&] { return atInitialPose(); }, kMoveTimeoutS))
        << "the initial pose was not reached; measured " << ::testing::PrintToString(measured());
  }

  void expectServoConverges()
  {
    key("3");
    EXPECT_TRUE(pollUntil(
        [&] {
          const std::vector<double> q = measured();
          double dp = 1.0, da = 1.0;
          if (q.size() == 9)
            markerError(model, q, kReferenceZ[1], dp, da);
          return dp < 0.002 && da < 0.02;
        },
        kMoveTimeoutS))
        << "the servo did not converge";
  }

  void expectAllAlive(const std::string& except = "")
  {
    for (const auto& [name, pid] : sys->pids())
    {
      if (name != except)
      {
        EXPECT_TRUE(processAlive(pid)) << name << " (pid " << pid << ") ended";
      }
    }
  }

  // Resets every component found in its error state and activates it again.
  void recoverComponents()
  {
    for (const char* instance : kInstances)
    {
      std::string state;
      ASSERT_EQ(rtctl(sys->naming(), {"state", instance}, &state), 0) << instance;
      if (state.find("Error") == std::string::npos)
        continue;
      EXPECT_EQ(rtctl(sys->naming(), {"reset", instance}), 0) << instance;
      EXPECT_EQ(rtctl(sys->naming(), {"activate", instance}), 0) << instance;
    }
  }

  std::unique_ptr<LaunchedSystem> sys;
  RobotModel model;
};

TEST_F(SystemFault, RobotKilledMidMoveAndRestarted)
{
  start();
  key("1");
  ASSERT_TRUE(pollUntil([&] { return measured().size() == 9 && measured()[4] > 0.5; }, kMoveTimeoutS));
  ASSERT_EQ(::kill(sys->pid("robot"), SIGKILL), 0);
  pause(2.0);
  expectAllAlive("robot");

  // The robot comes back where the arm stood, and is wired and activated again.
  const std::vector<double> q = measured();
  std::ostringstream posture;
  posture.precision(17);
  for (std::size_t i = 0; i < q.size(); ++i)
    posture << (i ? "," : "") << q[i];
  ChildOptions in_robot_folder;
  in_robot_folder.cwd = sys->runDir() + "/components/robot";
  ChildProcess robot({robotSimBinary(), "-o", "corba.nameservers:" + sys->naming(), "-o",
                      "exec_cxt.periodic.rate:1000", "-o", "robot.initial_posture:" + posture.str()},
                     in_robot_folder);
  ChildProcess rewire({"/usr/bin/python3", std::string(OSTRA_SOURCE_DIR) + "/launcher/launch.py", "rewire", "robot",
                       "--run-dir", sys->runDir(), "--naming", sys->naming(), "--build", OSTRA_BINARY_DIR});
  const int status = rewire.wait(60.0);
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << rewire.describe();

  expectInitialPoseReached();
  expectServoConverges();
  expectAllAlive("robot");
  EXPECT_TRUE(robot.running()) << robot.describe();
}

TEST_F(SystemFault, NamingServiceRestartedDuringAMove)
{
  NamingService naming;
  LaunchOptions options;
  options.naming = naming.address();
  options.external_naming = true;
  start(options);
  key("1");
  ASSERT_TRUE(pollUntil([&] { return measured().size() == 9 && measured()[4] > 0.5; }, kMoveTimeoutS));
  naming.restart();
  // The data and service connections do not go through the naming service.
  EXPECT_TRUE(pollUntil([&] { return atInitialPose(); }, kMoveTimeoutS)) << "the move did not finish";
  expectServoConverges();
  // The bindings came back with the service: every component is found again.
  for (const char* instance : kInstances)
  {
    std::string state;
    EXPECT_EQ(rtctl(sys->naming(), {"state", instance}, &state), 0) << instance;
    EXPECT_NE(state.find("Active"), std::string::npos) << instance << ": " << state;
  }
  expectAllAlive();
}

TEST_F(SystemFault, PeerWritingMalformedSamplesAtOneKilohertz)
{
  PeerHost& host = PeerHost::instance();
  FaultPeer* peer = host.create<FaultPeer>("FaultPeer");
  LaunchOptions options;
  options.naming = host.naming().address();
  options.external_naming = true;
  start(options);
  key("1");
  ASSERT_TRUE(pollUntil([&] { return atInitialPose(); }, kMoveTimeoutS));

  const char* const inputs[] = {"Ostra_Controller0:q_cur_in", "Ostra_Controller0:dq_ref_in",
                                "dq_combine0:q_cur_in",        "dq_combine0:dq_arm_ref_in",
                                "RelativePositionControl0:q_cur_in", "RelativePositionControl0:marker_in",
                                "RobotSim0:q_ref_in",          "RobotSim0:dq_ref_in",
                                "RobotSim0:ddq_ref_in",        "MarkerRecognizer0:q_cur_in"};
  for (const char* input : inputs)
    ASSERT_EQ(rtctl(sys->naming(), {"connect", "FaultPeer0:fault_out", input}), 0) << input;
  ASSERT_EQ(rtctl(sys->naming(), {"activate", "FaultPeer0"}), 0);
  // Ten seconds' worth of samples at 1 kHz (longer on a loaded machine).
  EXPECT_TRUE(pollUntil([&] { return peer->written() >= 10000; }, 120.0)) << peer->written() << " written";
  ASSERT_EQ(rtctl(sys->naming(), {"deactivate", "FaultPeer0"}), 0);
  expectAllAlive();

  recoverComponents();
  expectInitialPoseReached();
  expectServoConverges();
  expectAllAlive();
}

TEST_F(SystemFault, MemoryFlatOverTenMinutesOfOperation)
{
  start();
  using Clock = std::chrono::steady_clock;
  const auto run = [&] {
    expectInitialPoseReached();
    expectServoConverges();
    key("6");
    pause(3.0);
    key("7");
    pause(3.0);
  };
  // Warm-up: every code path, and the broker's one-off closing of idle
  // connections (about two minutes in, seen as a step of some 300 kB in the
  // otherwise idle model loader), before the baseline is taken.
  const auto warm = Clock::now() + std::chrono::minutes(3);
  for (int round = 0; round < 60 && (round == 0 || Clock::now() < warm); ++round)
    run();
  std::vector<std::pair<std::string, long>> before;
  for (const auto& [name, pid] : sys->pids())
    if (name != "naming")
      before.emplace_back(name, residentKb(pid));
  const auto end = Clock::now() + std::chrono::minutes(10);
  for (int round = 0; round < 200 && Clock::now() < end; ++round)
    run();
  for (const auto& [name, kb] : before)
  {
    const long now = residentKb(sys->pid(name));
    ASSERT_GT(kb, 0) << name;
    EXPECT_LE(now, kb + kb / 20) << name << ": " << kb << " kB after warm-up, " << now << " kB after ten minutes";
    std::cout << name << ": " << kb << " kB -> " << now << " kB" << std::endl;
  }
  expectAllAlive();
}
}  // namespace
}  // namespace ostra::test
