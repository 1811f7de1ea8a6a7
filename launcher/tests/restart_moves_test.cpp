// Restarts and rewiring, then moves: in the middle of a move the robot and
// the combiner are killed and started again by hand (the robot where the arm
// stood), "launch.py rewire" wires each again, and every joint move
// afterwards must reach its target whole. In the last round a second combiner
// is also started beside the running one: it must not take the name, or the
// chain would carry every sample twice and moves would stop short. Then
// "launch.py restart" of the arm controller while the console waits for its
// key, alone and as a member of a co-located group: the console servos
// through the restarted one.
#include "LaunchedSystem.h"

#include <testing/Text.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace ostra::test
{
namespace
{
const double kMoveTimeoutS = 60.0;
const int kRounds = 2;

// The program and the -o options the deployment gives component `name`.
std::vector<std::string> deployedCommand(const std::string& name, const std::string& naming)
{
  for (const std::string& line : lines(readFile(std::string(OSTRA_SOURCE_DIR) + "/launcher/local.deploy")))
  {
    std::istringstream fields(line);
    std::string kind, component, host, program, instance;
    fields >> kind >> component >> host >> program >> instance;
    if (kind != "component" || component != name)
      continue;
    std::vector<std::string> argv = {std::string(OSTRA_BINARY_DIR) + "/" + program, "-o", "corba.nameservers:" + naming};
    for (std::string option; fields >> option;)
      argv.insert(argv.end(), {"-o", option});
    return argv;
  }
  return {};
}

class RestartAndMove : public ::testing::Test
{
 protected:
  // Kills the launcher's (or the last restarted) process of `name`, starts it
  // again in its folder and rewires it.
  // With `kill_first` false the running one is left alone (a careless
  // restart: a second process under the same name).
  void restart(const std::string& name, std::vector<std::string> extra = {}, bool kill_first = true)
  {
    pid_t pid = restarted.count(name) != 0 ? restarted[name]->pid() : sys.pid(name);
    ASSERT_GT(pid, 0) << name;
    if (kill_first)
    {
      ASSERT_EQ(::kill(pid, SIGKILL), 0) << name;
      if (restarted.count(name) != 0)
        restarted[name]->wait(10.0);
      else
        pollUntil([&] { return !processAlive(pid); }, 10.0);
    }
    else
    {
      spares.push_back(std::move(restarted[name]));
    }
    std::vector<std::string> argv = deployedCommand(name, sys.naming());
    ASSERT_FALSE(argv.empty()) << name;
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildOptions in_folder;
    in_folder.cwd = sys.runDir() + "/components/" + name;
    restarted[name] = std::make_unique<ChildProcess>(argv, in_folder);
    ASSERT_EQ(sys.launcherCommand({"rewire", name}), "");
  }

  std::string posture()
  {
    const std::vector<double> q = sys.measured();
    std::ostringstream text;
    text.precision(17);
    for (std::size_t i = 0; i < q.size(); ++i)
      text << (i ? "," : "") << q[i];
    return text.str();
  }

  LaunchedSystem sys;
  std::map<std::string, std::unique_ptr<ChildProcess>> restarted;
  std::vector<std::unique_ptr<ChildProcess>> spares;
};

TEST_F(RestartAndMove, EveryMoveAfterRestartsAndRewiringReachesItsTarget)
{
  ASSERT_TRUE(sys.waitForPrompt(1, 90.0)) << sys.launcher().describe();
  ASSERT_EQ(moveByKey(sys, "1", kInitialPose, kMoveTimeoutS), "");
  int reached = 0;
  for (int round = 0; round < kRounds; ++round)
  {
    // Both restarted in the middle of a move towards the off pose.
    ASSERT_TRUE(sys.key("4"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(sys.key("5"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    restart("robot", {"-o", "robot.initial_posture:" + posture()});
    restart("combiner");
    // The last round also starts a second combiner beside the running one.
    if (round == kRounds - 1)
    {
      restart("combiner", {}, false);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (const char* key : {"5", "1"})
    {
      const bool initial = std::string(key) == "1";
      // A stopped cycle first, so that the move is planned whatever else holds.
      ASSERT_TRUE(sys.key("4")) << sys.launcher().describe();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const std::string failure = moveByKey(sys, key, initial ? kInitialPose : kOffPose, kMoveTimeoutS);
      EXPECT_EQ(failure, "") << "round " << round;
      reached += failure.empty();
    }
  }
  std::cout << "after restarts and rewiring: " << reached << " of " << 2 * kRounds << " moves reached their target"
            << std::endl;
}

TEST(LaunchRestart, TheConsoleServosThroughTheRestartedArmControllerAloneOrWithItsGroup)
{
  const struct
  {
    const char* deployment;
    const char* process;  // the process that must be new
    const char* said;     // the restart's progress line
  } cases[] = {
      {"local.deploy", "arm", "arm: restarting arm_control/Norvane\n"},
      {"local-colocated.deploy", "chain", "chain: restarting rtcd/rtcd with joint, combiner, arm\n"},
  };
  RobotModel model;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.deployment);
    LaunchOptions options;
    options.deployment = shippedDeployment(c.deployment);
    options.viewer = false;
    LaunchedSystem sys(options);
    ASSERT_TRUE(sys.waitForPrompt(1, 90.0)) << sys.launcher().describe();
    const auto before = sys.pids();
    std::string said;
    ASSERT_EQ(sys.launcherCommand({"restart", "arm"}, &said), "");
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    for (const auto& [name, pid] : before)
    {
      EXPECT_EQ(processAlive(pid), name != c.process) << name;
      EXPECT_EQ(sys.pid(name) != pid, name == c.process) << name;
    }
    EXPECT_EQ(servoKeys1And3(sys, model, kMoveTimeoutS), "");
    const std::string output = sys.launcher().output();
    EXPECT_NE(output.find(std::string(c.process) + ": replaced by a restart\n"), std::string::npos) << output;
    EXPECT_EQ(output.find(std::string(c.process) + " ended with status"), std::string::npos) << output;
  }
}
}  // namespace
}  // namespace ostra::test
