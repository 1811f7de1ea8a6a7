// The gripper servant on its own: what each operation records, prints and
// returns.
#include "GripServiceSVC_impl.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
TEST(GripServiceSVC_impl, StartsWithNoCommand)
{
  GripServiceSVC_impl grip;
  EXPECT_EQ(grip.m_command.load(), kGripNoCommand);
}

// Each call prints its own line even when the command is already kGripOpen, so two calls give two
// lines.
TEST(GripServiceSVC_impl, OpenLatchesOpenAndPrints)
{
  GripServiceSVC_impl grip;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(grip.Open());
  EXPECT_FALSE(grip.Open());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "open gripper\nopen gripper\n");
  EXPECT_EQ(grip.m_command.load(), kGripOpen);
}

TEST(GripServiceSVC_impl, CloseAfterOpenLeavesClose)
{
  GripServiceSVC_impl grip;
  // One capture spans both calls, so the order of the two lines is checked as well.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(grip.Open());
  EXPECT_FALSE(grip.Close());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "open gripper\nclose gripper\n");
  EXPECT_EQ(grip.m_command.load(), kGripClose);
}

TEST(GripServiceSVC_impl, SetDistanceChangesAndPrintsNothing)
{
  const double gaps[] = {-1.0, 0.0, 0.05, 1e300, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()};
  // Starting from each command value means a SetDistance that stored any fixed command would fail
  // in at least two of the three rounds.
  for (GripCommand before : {kGripNoCommand, kGripOpen, kGripClose})
  {
    GripServiceSVC_impl grip;
    grip.m_command = before;
    for (double gap : gaps)
    {
      // Only one stdout capture may be active at a time, so each gap starts its own and
      // GetCapturedStdout ends it.
      testing::internal::CaptureStdout();
      EXPECT_FALSE(grip.SetDistance(gap)) << gap;
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << gap;
      EXPECT_EQ(grip.m_command.load(), before) << gap;
    }
  }
}
}  // namespace
