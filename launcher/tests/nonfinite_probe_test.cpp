// NaN and infinities written into the control chain of the running system, in
// the middle of a joint move: into the joint controller's measured angles and
// velocity command and into the combiner's arm velocity. A counter on the
// joint controller's four outputs (what the robot and the arm receive) must
// see no non-finite value, and a move afterwards must reach its target.
#include "LaunchedSystem.h"
#include "ProbeComponents.h"

#include <testing/PeerHost.h>

#include <gtest/gtest.h>

#include <iostream>

namespace ostra::test
{
namespace
{
const double kMoveTimeoutS = 60.0;

TEST(NonFiniteProbe, NoNanOrInfinityReachesTheRobotDuringAMove)
{
  PeerHost& host = PeerHost::instance();
  NonFinitePeer* peer = host.create<NonFinitePeer>("NanPeer");
  NonFiniteCounter* counter = host.create<NonFiniteCounter>("NanCounter");
  LaunchOptions options;
  options.naming = host.naming().address();
  options.external_naming = true;
  LaunchedSystem sys(options);
  ASSERT_TRUE(sys.waitForPrompt(1, 90.0)) << sys.launcher().describe();

  for (const char* port : NonFiniteCounter::kPortNames)
  {
    const std::string output = std::string(port).replace(std::string(port).size() - 3, 3, "_out");
    ASSERT_EQ(rtctl(sys.naming(), {"connect", "Ostra_Controller0:" + output, std::string("NanCounter0:") + port}), 0)
        << port;
  }
  ASSERT_TRUE(sys.key("1")) << sys.launcher().describe();
  ASSERT_TRUE(pollUntil([&] { return sys.measured().size() == 9 && sys.measured()[4] > 0.5; }, kMoveTimeoutS))
      << "the move did not start";

  for (const char* input : {"Ostra_Controller0:q_cur_in", "Ostra_Controller0:dq_ref_in", "dq_combine0:dq_arm_ref_in"})
    ASSERT_EQ(rtctl(sys.naming(), {"connect", "NanPeer0:nan_out", input}), 0) << input;
  ASSERT_EQ(rtctl(sys.naming(), {"activate", "NanPeer0"}), 0);
  EXPECT_TRUE(pollUntil([&] { return peer->written() >= 2000; }, 60.0)) << peer->written() << " written";
  ASSERT_EQ(rtctl(sys.naming(), {"deactivate", "NanPeer0"}), 0);

  // While the rejected samples took the place of measured angles the joint
  // controller steered by the previous ones, so the move may fall short;
  // key 1 again plans a new move from where the arm is.
  EXPECT_EQ(moveByKey(sys, "1", kInitialPose, kMoveTimeoutS), "") << "the move after the probe";

  long samples = 0, non_finite = 0;
  for (int p = 0; p < NonFiniteCounter::kPorts; ++p)
  {
    EXPECT_GT(counter->samples(p), 1000) << NonFiniteCounter::kPortNames[p];
    EXPECT_EQ(counter->nonFinite(p), 0) << NonFiniteCounter::kPortNames[p];
    samples += counter->samples(p);
    non_finite += counter->nonFinite(p);
  }
  std::cout << "non-finite probe: " << peer->written() << " samples of 9 non-finite values into 3 inputs; "
            << samples << " samples on the joint controller's outputs, " << non_finite << " non-finite values"
            << std::endl;
  EXPECT_NE(sys.output("joint").find("Ostra_Controller0: q_cur_in sample has a non-finite element"), std::string::npos);
  EXPECT_NE(sys.output("combiner").find("dq_combine0: dq_arm_ref_in sample has a non-finite element"),
            std::string::npos);
}
}  // namespace
}  // namespace ostra::test
