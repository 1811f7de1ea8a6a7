// Joint moves repeated through the console process: keys 1, 5, 1, 5 alternate
// between the initial pose and the off pose (all arm joints at 0). Each key
// calls stop, setJoints and moveJoints_start within a fraction of a
// millisecond, and each must move the arm to its target, also while a second
// connection with the default buffer joins the robot's buffer-of-one
// connection into the joint controller's measured angles.
#include "LaunchedSystem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

namespace ostra::test
{
namespace
{
const double kMoveTimeoutS = 60.0;

TEST(RepeatedMoves, KeysOneFiveOneFiveEachReachTheirTarget)
{
  LaunchedSystem sys;
  ASSERT_TRUE(sys.waitForPrompt(1, 90.0)) << sys.launcher().describe();
  // The robot's angles then arrive twice a write; a queue of 8 would have the
  // joint controller steer by angles several steps old.
  std::string answer;
  ASSERT_EQ(rtctl(sys.naming(),
                  {"connect", "RobotSim0:q_cur_out", "Ostra_Controller0:q_cur_in", "-p", "dataport.allow_dup_connection=YES"},
                  &answer),
            0)
      << answer;
  int reached = 0;
  for (const char* key : {"1", "5", "1", "5"})
  {
    const std::string failure = moveByKey(sys, key, std::string(key) == "1" ? kInitialPose : kOffPose, kMoveTimeoutS);
    EXPECT_EQ(failure, "") << "move " << reached + 1;
    if (!failure.empty())
      break;
    ++reached;
  }
  std::cout << "keys 1, 5, 1, 5: " << reached << " of 4 moves reached their target" << std::endl;
}
}  // namespace
}  // namespace ostra::test
