// One operator session on the simulated robot with every process real, started
// by the launcher from each shipped deployment file (one process per
// component, and the chain co-located in one host process): the initial pose,
// both servo targets, the gripper, a stop in the middle of a move, the limits
// over the whole run, and a clean exit.
#include "LaunchedSystem.h"

#include <testing/Text.h>

#include <hrpModel/Link.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace ostra::test
{
namespace
{
const double kSettleS = 0.3;
// Motion progresses per joint controller cycle; these bounds leave room for a
// loaded machine where the cycle runs slower than 1 kHz.
const double kMoveTimeoutS = 60.0;

void pause(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

struct ShippedDeployment
{
  const char* file;           // in launcher/
  const char* joint_process;  // the process whose output holds the joint controller's
  std::size_t processes;      // started by the launcher, naming service included
  std::size_t direct;         // direct connections of the combiner (its chain ports)
};

// Failure messages name the deployment by its file.
void PrintTo(const ShippedDeployment& d, std::ostream* out) { *out << d.file; }

LaunchOptions launchOptions(const ShippedDeployment& d)
{
  LaunchOptions options;
  options.deployment = shippedDeployment(d.file);
  return options;
}

class OperatorSession : public ::testing::TestWithParam<ShippedDeployment>
{
 protected:
  std::vector<double> measured() { return sys.measured(); }

  void key(const std::string& k) { ASSERT_TRUE(sys.key(k)) << "key " << k << ": " << sys.launcher().describe(); }

  bool markerWithin(double reference_z, double position_m, double angle_rad)
  {
    const std::vector<double> q = measured();
    if (q.size() != 9)
      return false;
    double dp = 0.0, da = 0.0;
    markerError(model, q, reference_z, dp, da);
    return dp < position_m && da < angle_rad;
  }

  void expectServoConverges(const std::string& k, double reference_z)
  {
    key(k);
    EXPECT_TRUE(pollUntil([&] { return markerWithin(reference_z, 0.002, 0.02); }, kMoveTimeoutS))
        << "key " << k << " did not bring the marker to its reference pose";
    pause(kSettleS);
    std::vector<double> q = measured();
    double dp = 1.0, da = 1.0;
    markerError(model, q, reference_z, dp, da);
    EXPECT_LT(dp, 0.002) << "key " << k;
    EXPECT_LT(da, 0.02) << "key " << k;
  }

  void expectGripperStopsAt(const std::string& k, double low, double high)
  {
    key(k);
    EXPECT_TRUE(pollUntil(
        [&] {
          const std::vector<double> q = measured();
          return q.size() == 9 && q[8] >= low && q[8] <= high;
        },
        kMoveTimeoutS))
        << "key " << k;
    pause(kSettleS);
    const double first = measured().at(8);
    pause(kSettleS);
    EXPECT_EQ(measured().at(8), first) << "the gripper did not stop, key " << k;
    EXPECT_GE(first, low);
    EXPECT_LE(first, high);
  }

  LaunchedSystem sys{launchOptions(GetParam())};
  RobotModel model;
};

TEST_P(OperatorSession, ServoGripperStopAndExitWithinTheLimits)
{
  ASSERT_TRUE(sys.waitForPrompt(1, 90.0)) << sys.launcher().describe();
  std::string combiner;
  ASSERT_EQ(rtctl(sys.naming(), {"show", "dq_combine0"}, &combiner), 0);
  EXPECT_EQ(occurrences(combiner, "dataport.interface_type: direct\n"), GetParam().direct) << combiner;

  // Key 1: the 8 s quintic move to the initial pose.
  EXPECT_EQ(moveByKey(sys, "1", kInitialPose, kMoveTimeoutS), "") << GetParam().file;
  pause(kSettleS);
  EXPECT_LE(armDistance(sys.exactMeasured(), kInitialPose), kMoveTolerance)
      << GetParam().file << ": did not stay at the initial pose; measured "
      << ::testing::PrintToString(sys.exactMeasured());

  // Keys 3 and 2: relative position control to the two reference poses.
  expectServoConverges("3", kReferenceZ[1]);
  expectServoConverges("2", kReferenceZ[0]);

  // Keys 6 and 7: the gripper opens to 0.09 less the stop tolerance, then
  // closes to 0.06, and stops there by itself.
  expectGripperStopsAt("6", 0.0889, 0.0891);
  expectGripperStopsAt("7", 0.0599, 0.0601);

  // Key 5 starts the move to the off pose; key 4 stops it at full speed, once
  // joint 4 (the elbow, about 2.2 rad at start 1) has come down by 0.15 rad.
  const double elbow_start = measured().at(4);
  key("5");
  EXPECT_TRUE(pollUntil([&] { return measured().at(4) < elbow_start - 0.15; }, kMoveTimeoutS));
  key("4");
  pause(kSettleS);
  const std::vector<double> stopped = measured();
  pause(kSettleS);
  const std::vector<double> later = measured();
  ASSERT_EQ(stopped.size(), 9u);
  EXPECT_EQ(std::vector<double>(stopped.begin() + 2, stopped.begin() + 8),
            std::vector<double>(later.begin() + 2, later.begin() + 8))
      << "the arm kept moving after key 4";
  EXPECT_FALSE(atInitialPose(stopped, 0.05)) << "the off-pose move had not started";
  // The arm's velocity command drops from mid-move speed to zero in one cycle.
  const std::vector<std::vector<double>> arm_dq = allLogLines(sys.logPath("arm", "log_dq_ref_out.dat"), 6);
  std::size_t last_moving = arm_dq.size();
  for (std::size_t k = 0; k < arm_dq.size(); ++k)
    if (std::any_of(arm_dq[k].begin(), arm_dq[k].end(), [](double v) { return v != 0.0; }))
      last_moving = k;
  ASSERT_LT(last_moving, arm_dq.size());
  double speed = 0.0;
  for (double v : arm_dq[last_moving])
    speed = std::max(speed, std::abs(v));
  EXPECT_GT(speed, 0.05) << "the arm was slowing down by itself, not stopped";

  // The whole run: measured angles inside the angle limits, commands within
  // 90 % of the velocity limits (log values carry 5 significant digits).
  const auto q_all = allLogLines(sys.logPath("joint", "log_q_cur_in.dat"), 9);
  const auto dq_all = allLogLines(sys.logPath("joint", "log_dq_ref_out.dat"), 9);
  ASSERT_GT(q_all.size(), 20000u);
  ASSERT_GT(dq_all.size(), 20000u);
  const double rounding = 1.0 + 1e-4;
  for (int j = 0; j < 9; ++j)
  {
    const hrp::Link& limits = model.joint(j);
    double q_min = 1e9, q_max = -1e9, dq_min = 1e9, dq_max = -1e9;
    for (const auto& q : q_all)
      q_min = std::min(q_min, q[j]), q_max = std::max(q_max, q[j]);
    for (const auto& dq : dq_all)
      dq_min = std::min(dq_min, dq[j]), dq_max = std::max(dq_max, dq[j]);
    EXPECT_GE(q_min, limits.llimit - 1e-4 * std::abs(limits.llimit)) << "joint " << j;
    EXPECT_LE(q_max, limits.ulimit + 1e-4 * std::abs(limits.ulimit)) << "joint " << j;
    EXPECT_GE(dq_min, 0.9 * limits.lvlimit * rounding) << "joint " << j;
    EXPECT_LE(dq_max, 0.9 * limits.uvlimit * rounding) << "joint " << j;
  }
  EXPECT_EQ(sys.output(GetParam().joint_process).find("[Controller]joint"), std::string::npos)
      << "the joint controller saw a command outside the limits";

  // "else : exit": the launcher stops every process and says where the logs are.
  const std::vector<std::pair<std::string, pid_t>> started = sys.pids();
  sys.type("0");
  const int status = sys.launcher().wait(60.0);
  ASSERT_NE(status, -1) << "the launcher did not end after the console's exit";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sys.launcher().describe();
  const std::string out = sys.launcher().output();
  // The exit summary: the lost steps and overruns of every component but the console.
  EXPECT_NE(out.find("Lost steps and overruns since activation:\n"), std::string::npos) << out;
  for (const char* line : {"  joint (Ostra_Controller0): steps ", "  robot (RobotSim0): commands_taken ",
                           "  arm (RelativePositionControl0): "})
    EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
  EXPECT_EQ(out.find("  console ("), std::string::npos) << out;
  EXPECT_EQ(out.find("did not answer"), std::string::npos) << out;
  EXPECT_EQ(out.find("DummyPlanner0: "), std::string::npos) << "the console's overruns reported: " << out;
  EXPECT_NE(out.find("logs of arm: " + sys.runDir() + "/components/arm/log"), std::string::npos) << out;
  EXPECT_NE(out.find("logs of joint: " + sys.runDir() + "/components/joint/log"), std::string::npos) << out;
  EXPECT_EQ(started.size(), GetParam().processes);
  for (const auto& [name, pid] : started)
    EXPECT_FALSE(processAlive(pid)) << name << " still runs";
}

INSTANTIATE_TEST_SUITE_P(
    Deployments, OperatorSession,
    ::testing::Values(ShippedDeployment{"local.deploy", "joint", 9, 0},            // naming, loader, seven components
                      ShippedDeployment{"local-colocated.deploy", "chain", 7, 4}),  // the chain's three in one
    [](const ::testing::TestParamInfo<ShippedDeployment>& info) {
      return std::string(info.param.joint_process) == "joint" ? std::string("OneProcessEach")
                                                              : std::string("ChainColocated");
    });
}  // namespace
}  // namespace ostra::test
