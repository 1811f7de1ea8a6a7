// The physics robot's mechanics on the robot model: the servos hold the arm
// against gravity, follow the joint controller's commands, stop at their
// effort and joint limits, and refuse bad commands; the measured angles'
// delay and noise.
#include "ArmPhysics.h"
#include "MeasuredAngles.h"

#include <hrpVrml/ModelReader.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using standins::ArmPhysics;

constexpr double kDt = 0.001;
// The console's initial pose (arm joints 2..7), gripper open.
const std::vector<double> kInitialPose = {0, 0, 0, 0.2, 2.0, 0, -0.6, 0, 0.09};

hrp::ModelDescription ostraModel()
{
  hrp::ModelDescription model;
  std::string error;
  EXPECT_TRUE(hrp::readModelFile(std::string(OSTRA_SOURCE_DIR) + "/model/Ostra/Ostra3_WithArm_withCamera.wrl",
                                 model, &error))
      << error;
  return model;
}

std::unique_ptr<ArmPhysics> ostraPhysics()
{
  const hrp::ModelDescription model = ostraModel();
  std::string error;
  std::unique_ptr<ArmPhysics> arm = ArmPhysics::create(model, model_export::defaultServos(model), kDt, &error);
  EXPECT_NE(arm, nullptr) << error;
  return arm;
}

// One joint controller cycle: the measured angles advanced by one cycle of
// the velocity, and the velocity.
void commandVelocity(ArmPhysics& arm, const std::vector<double>& dq)
{
  std::vector<double> q_ref = arm.angles();
  for (std::size_t i = 0; i < q_ref.size(); ++i)
    q_ref[i] += kDt * dq[i];
  ASSERT_TRUE(arm.commandAngles(q_ref, q_ref.size()));
  ASSERT_TRUE(arm.commandVelocities(dq, dq.size()));
}

TEST(ArmPhysics, HoldsEveryPostureAgainstGravity)
{
  std::unique_ptr<ArmPhysics> arm = ostraPhysics();
  ASSERT_EQ(arm->jointCount(), 9u);
  const std::vector<std::vector<double>> postures = {
      kInitialPose,
      {0, 0, 0, 1.5707963, 0, 0, 0, 0, 0},  // arm stretched out level: the largest shoulder load
      {0.5, 0.1, -1.0, -1.2, 1.0, 2.0, 1.5, -2.0, 0.05},
  };
  for (const std::vector<double>& posture : postures)
  {
    ASSERT_TRUE(arm->setPosture(posture));
    const std::vector<double> zero(9, 0.0);
    double worst = 0.0;
    for (int i = 0; i < 2000; ++i)
    {
      commandVelocity(*arm, zero);
      arm->step();
      for (std::size_t j = 0; j < 9; ++j)
        worst = std::max(worst, std::abs(arm->angles()[j] - posture[j]));
    }
    EXPECT_LT(worst, 1e-6) << "largest drift in 2 s [rad]";
    EXPECT_EQ(arm->contacts(), 0);
  }
}

TEST(ArmPhysics, FollowsTheJointControllersVelocityCommands)
{
  std::unique_ptr<ArmPhysics> arm = ostraPhysics();
  ASSERT_TRUE(arm->setPosture(kInitialPose));
  // 0.3 rad/s on every arm joint for 1 s, then zero for 0.5 s.
  const std::vector<double> moving = {0, 0, 0.3, 0.3, -0.3, 0.3, 0.3, 0.3, 0};
  for (int i = 0; i < 1000; ++i)
  {
    commandVelocity(*arm, moving);
    arm->step();
  }
  for (std::size_t j = 2; j < 8; ++j)
    EXPECT_NEAR(arm->velocities()[j], moving[j], 0.05 * 0.3) << "joint " << j;
  const std::vector<double> zero(9, 0.0);
  for (int i = 0; i < 500; ++i)
  {
    commandVelocity(*arm, zero);
    arm->step();
  }
  for (std::size_t j = 2; j < 8; ++j)
  {
    // The servo runs slightly ahead of the velocity (the angle command leads
    // the measured angle by one cycle), and stops when it goes to zero.
    EXPECT_NEAR(arm->angles()[j] - kInitialPose[j], moving[j], 0.05 * 0.3) << "joint " << j;
    EXPECT_NEAR(arm->velocities()[j], 0.0, 1e-4) << "joint " << j;
  }
  EXPECT_NEAR(arm->time_s(), 1.5, 1e-9);
}

TEST(ArmPhysics, TorqueStopsAtTheEffortLimitAndAnglesAtTheJointLimits)
{
  const hrp::ModelDescription model = ostraModel();
  const std::vector<model_export::JointServo> servos = model_export::defaultServos(model);
  std::string error;
  std::unique_ptr<ArmPhysics> arm = ArmPhysics::create(model, servos, kDt, &error);
  ASSERT_NE(arm, nullptr) << error;
  ASSERT_TRUE(arm->setPosture(kInitialPose));
  // J3 (id 4) asked for 3 rad, beyond its upper limit of 2.6.
  std::vector<double> q_ref = kInitialPose;
  q_ref[4] = 3.0;
  ASSERT_TRUE(arm->commandAngles(q_ref, q_ref.size()));
  arm->step();
  EXPECT_DOUBLE_EQ(arm->efforts()[4], servos[4].effort);
  double highest = 0.0;
  for (int i = 0; i < 3000; ++i)
  {
    arm->step();
    highest = std::max(highest, arm->angles()[4]);
  }
  // The limit is a soft constraint: the joint arrives at speed and presses
  // on with its full effort, a few mrad in.
  EXPECT_LT(highest, 2.6 + 0.02);
  EXPECT_GT(arm->angles()[4], 2.6 - 1e-3);
  EXPECT_LT(arm->angles()[4], 2.6 + 0.005);
}

TEST(ArmPhysics, RefusesCommandsOfAnotherLengthOrNotFinite)
{
  std::unique_ptr<ArmPhysics> arm = ostraPhysics();
  ASSERT_TRUE(arm->setPosture(kInitialPose));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> bad = kInitialPose;
  bad[4] = 1.0;
  EXPECT_FALSE(arm->commandAngles(bad, 8));
  bad[3] = nan;
  EXPECT_FALSE(arm->commandAngles(bad, bad.size()));
  bad[3] = inf;
  EXPECT_FALSE(arm->commandVelocities(bad, bad.size()));
  EXPECT_FALSE(arm->setPosture(bad));
  for (int i = 0; i < 200; ++i)
    arm->step();
  for (std::size_t j = 0; j < 9; ++j)
    EXPECT_NEAR(arm->angles()[j], kInitialPose[j], 1e-6) << "joint " << j;
}

TEST(MeasuredAngles, DelaysByWholeCyclesAndAddsNoise)
{
  standins::MeasuredAngles delayed(2, 3, 0.0, 1);
  delayed.reset({-1.0, -2.0});
  for (int cycle = 0; cycle < 10; ++cycle)
  {
    const std::vector<double>& out = delayed.measure({double(cycle), 2.0 * cycle});
    const double expected = cycle < 3 ? -1.0 : cycle - 3;
    EXPECT_EQ(out[0], expected) << "cycle " << cycle;
  }
  standins::MeasuredAngles now(1, 0, 0.0, 1);
  EXPECT_EQ(now.measure({0.5})[0], 0.5);

  standins::MeasuredAngles noisy(1, 0, 1e-3, 7);
  double sum = 0.0, sum_sq = 0.0;
  const int n = 20000;
  for (int i = 0; i < n; ++i)
  {
    const double e = noisy.measure({0.25})[0] - 0.25;
    sum += e;
    sum_sq += e * e;
  }
  EXPECT_NEAR(sum / n, 0.0, 3e-5);
  EXPECT_NEAR(std::sqrt(sum_sq / n), 1e-3, 3e-5);
}
}  // namespace
