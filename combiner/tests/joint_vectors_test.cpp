// The combiner's arithmetic without the middleware: the gripper drive rule
// around its stop points, and the arm cut and velocity composition layouts.
#include "GripServiceSVC_impl.h"
#include "JointVectors.h"

#include <testing/Samples.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{
using combiner::composeJointVelocity;
using combiner::cutArmState;
using combiner::gripperVelocity;
using ostra::test::sequence;
using ostra::test::values;

// One row of the drive rule: a command and a position q8, with the velocity they must give; `what`
// names the row when it fails.
struct GripperCase
{
  const char* what;
  CORBA::Long command;
  double q8;
  double velocity;
};

// Comparisons with NaN are false, and the rows using it expect velocity 0 under either drive
// command.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Opening aims at 0.09 with a tolerance of 0.001: at 0.0889 the gap is 0.0011 and the velocity is
// 0.01, at 0.0895 the gap is 0.0005 and it is 0. Closing has no tolerance, so 0.0601 still gives
// -0.01 and 0.06 gives 0.
const GripperCase kGripperCases[] = {
    {"no command, any position", kGripNoCommand, 0.05, 0.0},
    {"no command, NaN position", kGripNoCommand, kNaN, 0.0},
    {"unknown command", 3, 0.05, 0.0},
    {"negative command", -1, 0.07, 0.0},
    {"open from half way", kGripOpen, 0.05, 0.01},
    {"open just outside the tolerance", kGripOpen, 0.0889, 0.01},
    {"open within the tolerance", kGripOpen, 0.0895, 0.0},
    // 0.089 is the double nearest 0.09 - 0.001; 0.09 - 0.089 rounds to just
    // above 0.001, so it still drives, and the next double up is the first stop.
    {"open at the double 0.089", kGripOpen, 0.089, 0.01},
    {"open one double above 0.089", kGripOpen, std::nextafter(0.089, 1.0), 0.0},
    {"open at the target", kGripOpen, 0.09, 0.0},
    {"open beyond the target never closes", kGripOpen, 0.1, 0.0},
    {"open at NaN", kGripOpen, kNaN, 0.0},
    {"close from above", kGripClose, 0.07, -0.01},
    {"close just above the target", kGripClose, 0.0601, -0.01},
    {"close exactly at the target", kGripClose, 0.06, 0.0},
    {"close one double above the target", kGripClose, std::nextafter(0.06, 1.0), -0.01},
    {"close below the target never opens", kGripClose, 0.05, 0.0},
    {"close at NaN", kGripClose, kNaN, 0.0},
};

TEST(GripperVelocity, FollowsTheStrictStopRule)
{
  // EXPECT_EQ compares doubles exactly, so a velocity merely close to 0.01 or -0.01 fails.
  for (const GripperCase& c : kGripperCases)
    EXPECT_EQ(gripperVelocity(c.command, c.q8), c.velocity) << c.what;
}

TEST(GripperVelocity, OnlyOpenAndCloseReadThePosition)
{
  EXPECT_FALSE(combiner::usesGripperPosition(kGripNoCommand));
  EXPECT_TRUE(combiner::usesGripperPosition(kGripOpen));
  EXPECT_TRUE(combiner::usesGripperPosition(kGripClose));
  EXPECT_FALSE(combiner::usesGripperPosition(3));
}

TEST(CutArmState, TakesElementsTwoToSevenAndTheStamp)
{
  RTC::TimedDoubleSeq arm;
  // Each value equals its index, so the expected list shows directly that 0, 1 and 8 are left out.
  // The last two arguments of sequence are the seconds and nanoseconds of the stamp.
  ASSERT_TRUE(cutArmState(sequence({0, 1, 2, 3, 4, 5, 6, 7, 8}, 12, 345), arm));
  EXPECT_EQ(values(arm), (std::vector<double>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(arm.tm.sec, 12u);
  EXPECT_EQ(arm.tm.nsec, 345u);
}

TEST(CutArmState, EightElementsAreEnough)
{
  RTC::TimedDoubleSeq arm;
  // Index 7 is the last one copied, which makes eight the shortest usable length.
  ASSERT_TRUE(cutArmState(sequence({0, 1, 2, 3, 4, 5, 6, 7}), arm));
  EXPECT_EQ(values(arm), (std::vector<double>{2, 3, 4, 5, 6, 7}));
}

TEST(CutArmState, ShortStateLeavesTheOutputAlone)
{
  // No input below contains a 9, so even a partial copy before the length check would show.
  RTC::TimedDoubleSeq arm = sequence({9, 9, 9, 9, 9, 9});
  for (const auto& full : {sequence({}), sequence({0, 1}), sequence({0, 1, 2, 3, 4, 5, 6})})
  {
    EXPECT_FALSE(cutArmState(full, arm)) << full.data.length();
    EXPECT_EQ(values(arm), (std::vector<double>{9, 9, 9, 9, 9, 9}));
  }
}

TEST(ComposeJointVelocity, PlacesArmAndGripperWithTheStamp)
{
  RTC::TimedDoubleSeq full;
  // Two leading zeros, six arm velocities at indices 2 to 7 and the gripper velocity at index 8
  // make nine elements.
  ASSERT_TRUE(composeJointVelocity(sequence({1, 2, 3, 4, 5, 6}, 7, 8), -0.01, full));
  EXPECT_EQ(values(full), (std::vector<double>{0, 0, 1, 2, 3, 4, 5, 6, -0.01}));
  EXPECT_EQ(full.tm.sec, 7u);
  EXPECT_EQ(full.tm.nsec, 8u);
}

TEST(ComposeJointVelocity, IgnoresArmElementsBeyondTheSixth)
{
  RTC::TimedDoubleSeq full;
  // Copying the whole input would put 70 at index 8, where the gripper velocity belongs.
  ASSERT_TRUE(composeJointVelocity(sequence({1, 2, 3, 4, 5, 6, 70, 80}), 0.0, full));
  EXPECT_EQ(values(full), (std::vector<double>{0, 0, 1, 2, 3, 4, 5, 6, 0}));
}

TEST(ComposeJointVelocity, RewritesAStaleOutputWhole)
{
  // Eleven old elements check that the output shrinks to nine and that its first two are set to
  // zero rather than left at 5.
  RTC::TimedDoubleSeq full = sequence({5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5});
  ASSERT_TRUE(composeJointVelocity(sequence({1, 2, 3, 4, 5, 6}), 0.01, full));
  EXPECT_EQ(values(full), (std::vector<double>{0, 0, 1, 2, 3, 4, 5, 6, 0.01}));
}

TEST(ComposeJointVelocity, ShortArmInputLeavesTheOutputAlone)
{
  RTC::TimedDoubleSeq full = sequence({5});
  // Five elements are one short of the arm's six. Both calls share `full`, so the final check
  // covers both.
  EXPECT_FALSE(composeJointVelocity(sequence({1, 2, 3, 4, 5}), 0.0, full));
  EXPECT_FALSE(composeJointVelocity(sequence({}), 0.0, full));
  EXPECT_EQ(values(full), (std::vector<double>{5}));
}
}  // namespace
