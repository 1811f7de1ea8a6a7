// The robot stand-in's servo: commands are reached at once, clamped into the
// angle limits, and refused whole when they do not fit.
#include "IdealServo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{
using standins::IdealServo;

// Zero lies within both ranges, so the servo starts at (0, 0). The ranges differ, so limits taken
// from the wrong joint would show.
IdealServo twoJoints() { return IdealServo({{-1.0, 2.0}, {0.0, 0.1}}); }

struct CommandCase
{
  const char* what;
  std::vector<double> command;
  bool accepted;
  std::vector<double> angles;  // after the command, starting from (0, 0)
};

class IdealServoCommand : public ::testing::TestWithParam<CommandCase>
{
};

TEST_P(IdealServoCommand, ReachesOrRefuses)
{
  const CommandCase& c = GetParam();
  IdealServo servo = twoJoints();
  EXPECT_EQ(servo.command(c.command, c.command.size()), c.accepted) << c.what;
  EXPECT_EQ(servo.angles(), c.angles) << c.what;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// In the not-a-number case the first value is good and must still not be applied: all values are
// checked before one is stored. Clamping yields the limit itself, so the angles compare exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdealServoCommand,
    ::testing::Values(CommandCase{"inside the limits", {0.5, 0.05}, true, {0.5, 0.05}},
                      CommandCase{"at both limits", {2.0, 0.0}, true, {2.0, 0.0}},
                      CommandCase{"beyond the upper limits", {2.5, 0.2}, true, {2.0, 0.1}},
                      CommandCase{"beyond the lower limits", {-7.0, -0.01}, true, {-1.0, 0.0}},
                      CommandCase{"too short", {0.5}, false, {0.0, 0.0}},
                      CommandCase{"too long", {0.5, 0.05, 0.0}, false, {0.0, 0.0}},
                      CommandCase{"empty", {}, false, {0.0, 0.0}},
                      CommandCase{"not a number", {0.5, kNaN}, false, {0.0, 0.0}},
                      CommandCase{"infinite", {kInf, 0.05}, false, {0.0, 0.0}}));

TEST(IdealServo, StartsAtZeroClampedIntoTheLimits)
{
  IdealServo servo({{-1.0, 1.0}, {0.06, 0.09}, {-0.5, -0.1}});
  // Zero fits the first range, lies below the second and goes up to 0.06, and lies above the third
  // and goes down to -0.1.
  EXPECT_EQ(servo.angles(), (std::vector<double>{0.0, 0.06, -0.1}));
}

TEST(IdealServo, RefusedCommandKeepsThePreviousPosture)
{
  IdealServo servo = twoJoints();
  // Moves away from the start first, so a refusal that reset the angles to zero would fail below.
  ASSERT_TRUE(servo.command(std::vector<double>{1.5, 0.07}, 2));
  // The good second value, 0.0, differs from 0.07, so a half-applied command would show.
  EXPECT_FALSE(servo.command(std::vector<double>{kNaN, 0.0}, 2));
  EXPECT_EQ(servo.angles(), (std::vector<double>{1.5, 0.07}));
}
}  // namespace
