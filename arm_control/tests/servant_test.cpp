// The relative position control servant's state machine, called directly:
// each script is a list of operations with the printed lines, result and
// state expected after each.
#include "RelativePositionControlServiceSVC_impl.h"
#include "ServiceArgs.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace
{
// Each value selects one servant call in run(); only the two setters read Step::values, and only
// SetJoints reads Step::move_time.
enum Op { SetJoints, SetReferencePose, MoveJointsStart, RpcStart, Stop };

// One row of a script. The flags and mode are the state expected after the call, so the
// precondition of a row is the state left by the row before it.
struct Step
{
  Op op;
  std::vector<double> values;  // joints or pose
  double move_time;
  std::string printed;         // exact standard output of the call
  int result;                  // -1 for the operations without a result
  bool ref_pose_set;
  bool joints_set;
  int mode;
};

struct Script
{
  const char* name;
  std::vector<Step> steps;
};

// Makes the setters' bool comparable with the void operations: 1 or 0 for a setter, -1 for the
// others. No table row expects -2, so an Op without a case would fail the result check.
int run(RelativePositionControlServiceSVC_impl& servant, const Step& step)
{
  switch (step.op)
  {
    case SetJoints:
      return servant.setJoints(arm_test::doubles(step.values), step.move_time) ? 1 : 0;
    case SetReferencePose:
      return servant.setReferencePose(arm_test::doubles(step.values)) ? 1 : 0;
    case MoveJointsStart:
      servant.moveJoints_start();
      return -1;
    case RpcStart:
      servant.RelativePositionControl_start();
      return -1;
    case Stop:
      servant.stop();
      return -1;
  }
  return -2;
}

const std::vector<double> kSix = {10, 20, 30, 40, 50, 60};
// Twelve is the accepted pose length. Read as three rows of four, this is an identity rotation
// with 10, 20 and 30.25 in the last column.
const std::vector<double> kTwelve = {1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30.25};
const char* kSetJ = "[setJoints]\n";
// A rejected setter still prints its name line first, so two lines are expected. A refused start
// prints only its "Please set" line.
const char* kSetJErr = "[setJoints]\n[setJoints] size error.\n";
const char* kSetP = "[setReferencePose]\n";
const char* kSetPErr = "[setReferencePose]\n[setReferencePose] size error.\n";
const char* kMove = "Move Joints start!\n";
const char* kNoJoints = "Please set target joints...\n";
const char* kRpc = "Relative Position Control start!\n";
const char* kNoPose = "Please set reference pose...\n";
const char* kStop = "Move stop!\n";

class ServantScript : public ::testing::TestWithParam<Script>
{
};

TEST_P(ServantScript, FollowsTheStateTable)
{
  // Declared before the servant, which shares this mutex, so that it is destroyed after the
  // servant.
  std::mutex lock;
  // A fresh servant for each script starts with both flags false and mode 0; within a script the
  // state carries over from step to step.
  RelativePositionControlServiceSVC_impl servant(lock);
  const Script& script = GetParam();
  for (std::size_t k = 0; k < script.steps.size(); ++k)
  {
    const Step& step = script.steps[k];
    ::testing::internal::CaptureStdout();
    // The result is kept and checked only after the capture has ended, so failure messages cannot
    // mix with the text being compared.
    const int result = run(servant, step);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), step.printed) << "step " << k;
    EXPECT_EQ(result, step.result) << "step " << k;
    EXPECT_EQ(servant.m_ref_pose_set, step.ref_pose_set) << "step " << k;
    EXPECT_EQ(servant.m_joints_set, step.joints_set) << "step " << k;
    EXPECT_EQ(servant.m_mode, step.mode) << "step " << k;
  }
}

// Mode becomes 1 on an accepted joint start, 2 on an accepted pose start and 0 on stop; a refused
// start leaves it as it was. Each start consumes only its own flag. In the last script both flags
// are set in mode 2: the joint start gives mode 1 and keeps the pose flag, so the pose start that
// follows is accepted and returns to mode 2.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ServantScript,
    ::testing::Values(
        Script{"WrongJointCountClearsAnEarlierTarget",
               {{SetJoints, kSix, 1.0, kSetJ, 1, false, true, 0},
                {SetJoints, {1, 2, 3, 4, 5}, 1.0, kSetJErr, 0, false, false, 0},
                {MoveJointsStart, {}, 0, kNoJoints, -1, false, false, 0},
                {SetJoints, {1, 2, 3, 4, 5, 6, 7}, 1.0, kSetJErr, 0, false, false, 0}}},
        Script{"StartConsumesItsFlag",
               {{SetJoints, kSix, 2.0, kSetJ, 1, false, true, 0},
                {MoveJointsStart, {}, 0, kMove, -1, false, false, 1},
                {MoveJointsStart, {}, 0, kNoJoints, -1, false, false, 1}}},
        Script{"ReferencePoseLengths",
               {{SetReferencePose, {}, 0, kSetPErr, 0, false, false, 0},
                {SetReferencePose, kTwelve, 0, kSetP, 1, true, false, 0},
                {SetReferencePose, {1, 2, 3}, 0, kSetPErr, 0, false, false, 0},
                {RpcStart, {}, 0, kNoPose, -1, false, false, 0},
                {SetReferencePose, kTwelve, 0, kSetP, 1, true, false, 0},
                {RpcStart, {}, 0, kRpc, -1, false, false, 2},
                {RpcStart, {}, 0, kNoPose, -1, false, false, 2}}},
        Script{"StopClearsBothFlags",
               {{SetJoints, kSix, 2.0, kSetJ, 1, false, true, 0},
                {SetReferencePose, kTwelve, 0, kSetP, 1, true, true, 0},
                {Stop, {}, 0, kStop, -1, false, false, 0},
                {MoveJointsStart, {}, 0, kNoJoints, -1, false, false, 0},
                {RpcStart, {}, 0, kNoPose, -1, false, false, 0}}},
        Script{"SetCallsLeaveTheModeAlone",
               {{SetReferencePose, kTwelve, 0, kSetP, 1, true, false, 0},
                {RpcStart, {}, 0, kRpc, -1, false, false, 2},
                {SetJoints, kSix, 2.0, kSetJ, 1, false, true, 2},
                {SetJoints, {}, 2.0, kSetJErr, 0, false, false, 2},
                {SetReferencePose, kTwelve, 0, kSetP, 1, true, false, 2},
                {SetJoints, kSix, 2.0, kSetJ, 1, true, true, 2},
                {MoveJointsStart, {}, 0, kMove, -1, true, false, 1},
                {RpcStart, {}, 0, kRpc, -1, false, false, 2},
                {Stop, {}, 0, kStop, -1, false, false, 0}}}),
    [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

TEST(RelativePositionControlServiceSVC_impl, InitialState)
{
  std::mutex lock;
  RelativePositionControlServiceSVC_impl servant(lock);
  const double pose[12] = {0, -1, 0, -35, -1, 0, 0, 5, 0, 0, -1, 103.5};
  // Compared directly with the stored target, which setJoints fills in radians, so these are not
  // degrees.
  const double target[6] = {0, 0.2, 2.0, 0, -0.6, 0};
  EXPECT_EQ(servant.m_mode, 0);
  // A pose and a target are already stored, yet both flags are false, so neither start is accepted
  // until its setter has succeeded.
  EXPECT_FALSE(servant.m_ref_pose_set);
  EXPECT_FALSE(servant.m_joints_set);
  // The sizes are asserted, not just expected, because the loops below index up to them.
  ASSERT_EQ(servant.m_ref_pose.size(), 12u);
  ASSERT_EQ(servant.m_joint_target.size(), 6u);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(servant.m_ref_pose(i), pose[i]) << i;
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(servant.m_joint_target(i), target[i]) << i;
  EXPECT_EQ(servant.m_move_time, 8.0);
}

TEST(RelativePositionControlServiceSVC_impl, JointTargetUsesTheShortPiConstant)
{
  std::mutex lock;
  RelativePositionControlServiceSVC_impl servant(lock);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(servant.setJoints(arm_test::doubles({90, 0, -45, 180, 1, 0}), 3.0));
  ::testing::internal::GetCapturedStdout();
  // Exact equality needs the same constant and the same order of operations: 3.141592 * 90 / 180
  // is 1.570796, while a full-precision pi would give about 1.5707963 and fail.
  EXPECT_EQ(servant.m_joint_target(0), 3.141592 * 90 / 180.0);
  EXPECT_DOUBLE_EQ(servant.m_joint_target(0), 1.570796);
  EXPECT_EQ(servant.m_joint_target(2), 3.141592 * -45 / 180.0);
  EXPECT_EQ(servant.m_joint_target(3), 3.141592);
  EXPECT_EQ(servant.m_move_time, 3.0);

  // A rejected call keeps the stored target and move time.
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(servant.setJoints(arm_test::doubles({1, 2}), 9.0));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(servant.m_joint_target(0), 3.141592 * 90 / 180.0);
  EXPECT_EQ(servant.m_move_time, 3.0);
}

TEST(RelativePositionControlServiceSVC_impl, ReferencePoseStoredExactly)
{
  std::mutex lock;
  RelativePositionControlServiceSVC_impl servant(lock);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(servant.setReferencePose(arm_test::doubles(kTwelve)));
  // The rejected one-element pose clears the flag but must leave the twelve stored values intact,
  // which the loop checks.
  EXPECT_FALSE(servant.setReferencePose(arm_test::doubles({5})));
  ::testing::internal::GetCapturedStdout();
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(servant.m_ref_pose(i), kTwelve[i]) << i;
}

TEST(RelativePositionControlServiceSVC_impl, OperationsWaitForTheOwnersLock)
{
  std::mutex lock;
  RelativePositionControlServiceSVC_impl servant(lock);
  ::testing::internal::CaptureStdout();
  // Without a target the start would be refused and the mode would stay 0, so the final check for
  // mode 1 depends on this call.
  ASSERT_TRUE(servant.setJoints(arm_test::doubles(kSix), 1.0));
  std::unique_lock<std::mutex> held(lock);
  // Zero means the caller has not published its id yet; no thread has id 0.
  std::atomic<pid_t> caller_tid{0};
  std::thread caller([&servant, &caller_tid] {
    // The kernel thread id is needed because it names the directory under /proc/self/task.
    caller_tid = static_cast<pid_t>(syscall(SYS_gettid));
    servant.moveJoints_start();
  });
  // While the owner holds the lock the call blocks, and the mode cannot change:
  // wait until the caller sleeps (blocked) or has finished the call.
  const auto blocked_or_done = [&] {
    if (caller_tid == 0)
      return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(caller_tid.load()) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
      return true;  // the thread has ended
    // The state letter follows the parenthesised thread name, which may itself contain ')', so the
    // last one is searched for. In "1234 (name) S 1" the letter S is two characters after it.
    const std::string::size_type paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'R';
  };
  // Bounds the wait, so a caller that stays runnable cannot hang the test here.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!blocked_or_done() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A start that ignored the lock could already have set mode 1 here.
  EXPECT_EQ(servant.m_mode, 0);
  // Must come before join(): the caller needs the lock to finish, so joining while holding it
  // would deadlock.
  held.unlock();
  caller.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(servant.m_mode, 1);
}
}  // namespace
