// Joint moves through a chain that loses steps, every process real and
// started by the launcher: a robot that leaves every tenth angle command for
// the next to replace (robot.drop_every:10), on both shipped deployments, and
// a robot stopped (SIGSTOP) for 2 s at the end of a move. Each move still
// ends at its target, the counts say what was lost, and a robot that does not
// follow is given up with one line and commanded zero, so that nothing winds
// up while it is stopped; resumed and wired again ("launch.py rewire"), it
// stays where it was until the next key 1 moves it to its target.
#include "LaunchedSystem.h"

#include <testing/Text.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

namespace ostra::test
{
namespace
{
const double kMoveTimeoutS = 60.0;
const char kGivenUp[] = "[RelativePositionControl] joint move given up ";

void pause(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A shipped deployment whose robot takes `option` as well.
LaunchOptions withRobotOption(const char* file, const std::string& option)
{
  LaunchOptions options;
  options.viewer = false;
  options.deployment = expandedDeployment(file);
  const std::string robot = "standins/robot/RobotSim";
  const std::size_t line_end = options.deployment.find('\n', options.deployment.find(robot));
  if (line_end == std::string::npos)
    throw std::runtime_error(std::string("no robot line in ") + file);
  options.deployment.insert(line_end, " " + option);
  return options;
}

// The counter of the arm controller's last command log line; -1 when none.
long lastCommandCycle(const std::string& path)
{
  long cycle = -1;
  lastLogLine(path, 6, &cycle);
  return cycle;
}

class DroppedCommands : public ::testing::TestWithParam<const char*>
{
};

TEST_P(DroppedCommands, MovesStillEndAtTheirTargetAndATenthIsCountedReplaced)
{
  LaunchedSystem sys(withRobotOption(GetParam(), "robot.drop_every:10"));
  ASSERT_TRUE(sys.waitForPrompt(1, 90.0)) << sys.launcher().describe();
  EXPECT_EQ(moveByKey(sys, "1", kInitialPose, kMoveTimeoutS), "");
  EXPECT_EQ(moveByKey(sys, "5", kOffPose, kMoveTimeoutS), "");
  const long taken = sys.count("RobotSim0", "commands_taken");
  const long replaced = sys.count("RobotSim0", "commands_replaced");
  ASSERT_GT(taken + replaced, 15000) << "two 8 s moves at 1 kHz; " << sys.lostSteps();
  // Every tenth command that arrived, give or take the one in flight.
  EXPECT_NEAR(static_cast<double>(replaced) / static_cast<double>(taken + replaced), 0.1, 1e-3) << sys.lostSteps();
  EXPECT_EQ(occurrences(sys.launcher().output(), kGivenUp), 0u);
}

INSTANTIATE_TEST_SUITE_P(Deployments, DroppedCommands, ::testing::Values("local.deploy", "local-colocated.deploy"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "local.deploy" ? std::string("OneProcessEach")
                                                                            : std::string("ChainColocated");
                         });

TEST(StoppedRobot, TheMoveIsGivenUpOnceWithoutWindUpAndTheNextMoveReachesItsTarget)
{
  LaunchOptions options;
  options.viewer = false;
  LaunchedSystem sys(options);
  ASSERT_TRUE(sys.waitForPrompt(1, 90.0)) << sys.launcher().describe();
  const pid_t robot = sys.pid("robot");
  ASSERT_GT(robot, 0);

  // Key 1's move takes 8000 cycles of the arm controller; the robot stops 0.5 s
  // before its end, so the settling's grace of 1 s runs out while it is stopped.
  const std::string arm_log = sys.logPath("arm", "log_dq_ref_out.dat");
  const long start = lastCommandCycle(arm_log);
  ASSERT_TRUE(sys.key("1"));
  ASSERT_TRUE(pollUntil([&] { return lastCommandCycle(arm_log) >= start + 7500; }, kMoveTimeoutS));
  const long stale_before = sys.count("Ostra_Controller0", "stale_state_steps");
  ASSERT_EQ(::kill(robot, SIGSTOP), 0);
  pause(2.0);
  const std::vector<double> held = sys.measured();  // the last angles the robot sent
  const std::string during = sys.output("arm");
  ASSERT_EQ(::kill(robot, SIGCONT), 0);

  EXPECT_EQ(occurrences(during, kGivenUp), 1u) << "while the robot was stopped: " << during;
  EXPECT_NE(during.find("off target: joint 1 (J2) by "), std::string::npos) << during;
  EXPECT_NE(during.find(", joint 2 (J3) by "), std::string::npos) << during;
  EXPECT_NE(during.find("; commanding zero\n"), std::string::npos) << during;
  EXPECT_GE(sys.count("Ostra_Controller0", "stale_state_steps") - stale_before, 1500) << sys.lostSteps();

  // Silent for more than 1 s, the robot lost its command connections: the
  // launcher wires it again. Resumed, it takes commands built on the angles it
  // held and stays there, as the arm commands zero.
  const long taken_before = sys.count("RobotSim0", "commands_taken");
  ASSERT_EQ(sys.launcherCommand({"rewire", "robot"}), "");
  pause(0.3);
  const std::vector<double> resumed = sys.exactMeasured();
  pause(1.0);
  const std::vector<double> later = sys.exactMeasured();
  ASSERT_EQ(held.size(), 9u);
  ASSERT_EQ(resumed.size(), 9u);
  EXPECT_EQ(resumed, later) << "the arm moved on after the move was given up";
  for (int j = 2; j < 8; ++j)
    EXPECT_NEAR(resumed[j], held[j], 3e-3) << "joint " << j << " wound up while the robot was stopped";
  EXPECT_EQ(lastLogLine(arm_log, 6), std::vector<double>(6, 0.0));
  EXPECT_GT(armDistance(resumed, kInitialPose), kMoveTolerance) << "the stop came too late to leave the move short";
  EXPECT_EQ(occurrences(sys.output("arm"), kGivenUp), 1u);
  EXPECT_GT(sys.count("RobotSim0", "commands_taken"), taken_before + 500) << "the robot takes commands again";

  // A new key 1 plans from where the arm stands and reaches the target.
  EXPECT_EQ(moveByKey(sys, "1", kInitialPose, kMoveTimeoutS), "");
}
}  // namespace
}  // namespace ostra::test
