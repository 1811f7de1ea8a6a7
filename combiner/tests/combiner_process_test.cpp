// dq_combine in a real Joskin process, fed and observed by a peer component in
// this process over synchronous (flush) connections: a write returns only once
// the combiner's listener, and through it the peer's, has run, so every check
// follows its write directly.
#include "CombinerPeer.h"

#include <testing/Text.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <functional>
#include <future>

namespace
{
using ostra::test::occurrences;
using ostra::test::values;
using Sample = RTC::TimedDoubleSeq;
using combiner_test::WiredJoskin;

// Six distinct values with alternating signs, so a swapped or shifted element shows up in the
// comparison.
const std::vector<double> kArm = {0.1, -0.2, 0.3, -0.4, 0.5, -0.6};

// Builds a nine-element state in which each of the first eight values is its index plus 10. The
// arm part, elements 2 to 7, is therefore 12 to 17, and a cut at the wrong offset is visible.
std::vector<double> jointState(double q8)
{
  return {10, 11, 12, 13, 14, 15, 16, 17, q8};
}

// The output expected for kArm: two leading zeros, the six arm velocities, then the gripper
// velocity.
std::vector<double> command(double gripper)
{
  return {0, 0, 0.1, -0.2, 0.3, -0.4, 0.5, -0.6, gripper};
}

// Each test gets a new fixture and with it a new Joskin process, so the latched command, the
// stored joint state and the error runs start afresh. The member joskin must stay declared before
// peer, which is initialised from it.
class CombinerProcessTest : public ::testing::Test
{
 protected:
  WiredJoskin joskin;
  combiner_test::CombinerPeer& peer = *joskin.peer;
};

TEST_F(CombinerProcessTest, RegistersItsProfileAndPortsInOrder)
{
  RTC::ComponentProfile_var profile = joskin.combiner->get_component_profile();
  EXPECT_STREQ(profile->instance_name, "dq_combine0");
  EXPECT_STREQ(profile->type_name, "dq_combine");
  EXPECT_STREQ(profile->description, "dq_combine");
  EXPECT_STREQ(profile->version, "1.0.0");
  EXPECT_STREQ(profile->vendor, "Quendal");
  EXPECT_STREQ(profile->category, "test");
  // Same order as the addInPort, addOutPort and addPort calls in onInitialize.
  const char* const ports[] = {"dq_combine0.q_cur_in", "dq_combine0.dq_arm_ref_in",
                               "dq_combine0.q_arm_cur_out", "dq_combine0.dq_ref_out",
                               "dq_combine0.GripService"};
  ASSERT_EQ(profile->port_profiles.length(), 5u);
  for (CORBA::ULong i = 0; i < 5; ++i)
    EXPECT_STREQ(profile->port_profiles[i].name, ports[i]);
  const RTC::PortInterfaceProfileList& grip = profile->port_profiles[4].interfaces;
  ASSERT_EQ(grip.length(), 1u);
  EXPECT_STREQ(grip[0].instance_name, "GripService");
  EXPECT_STREQ(grip[0].type_name, "GripService");
  // The combiner's end provides the service; the peer's port holds the matching consumer.
  EXPECT_EQ(grip[0].polarity, RTC::PROVIDED);
}

TEST_F(CombinerProcessTest, RelaysFromTheFirstActivationOnOncePerArrival)
{
  // No listener is attached until the first activation, so these two writes must produce nothing.
  peer.sendJointState(jointState(0.05));
  peer.sendArmVelocity(kArm);
  EXPECT_EQ(peer.q_arm.count(), 0u) << "relayed before the first activation";
  EXPECT_EQ(peer.dq.count(), 0u) << "relayed before the first activation";

  // Active, inactive again, and active a second time: each arrival yields
  // exactly one write, so each listener is installed once and stays.
  const std::vector<std::pair<const char*, std::function<RTC::ReturnCode_t()>>> steps = {
      {"activated", [&] { return joskin.activate(); }},
      {"deactivated", [&] { return joskin.deactivate(); }},
      {"activated again", [&] { return joskin.activate(); }},
  };
  // The deactivated step expects the same three outputs as the active ones, because deactivation
  // leaves the listeners in place. A listener added twice would give six in the last step.
  for (const auto& step : steps)
  {
    ASSERT_EQ(step.second(), RTC::RTC_OK) << step.first;
    for (int i = 0; i < 3; ++i)
    {
      // Seconds 7 and 8 tell the two inputs apart and the nanoseconds tell the repeats apart, so a
      // stamp taken from the wrong sample is noticed.
      peer.sendJointState(jointState(0.05), 7, 100 + i);
      peer.sendArmVelocity(kArm, 8, 200 + i);
    }
    const std::vector<Sample> q_arm = peer.q_arm.take();
    const std::vector<Sample> dq = peer.dq.take();
    ASSERT_EQ(q_arm.size(), 3u) << step.first;
    ASSERT_EQ(dq.size(), 3u) << step.first;
    for (int i = 0; i < 3; ++i)
    {
      EXPECT_EQ(values(q_arm[i]), (std::vector<double>{12, 13, 14, 15, 16, 17})) << step.first;
      // No gripper command has been given, so the gripper velocity is 0 although q8 is 0.05.
      EXPECT_EQ(values(dq[i]), command(0.0)) << step.first;
      // Outputs carry the stamp of the input they were made from.
      EXPECT_EQ(q_arm[i].tm.sec, 7u);
      EXPECT_EQ(q_arm[i].tm.nsec, 100u + i);
      EXPECT_EQ(dq[i].tm.sec, 8u);
      EXPECT_EQ(dq[i].tm.nsec, 200u + i);
    }
  }
  EXPECT_EQ(occurrences(joskin.process().output(), "---------- on Activated ----------"), 2u);
  EXPECT_EQ(occurrences(joskin.process().output(), "---------- on Deactivated ----------"), 1u);
}

TEST_F(CombinerProcessTest, OpenWaitsForAJointStateWhereNoCommandDoesNot)
{
  ASSERT_EQ(joskin.activate(), RTC::RTC_OK);
  peer.sendArmVelocity(kArm);
  // Taking the samples also empties the recorder, so each later count covers just the writes made
  // since.
  EXPECT_EQ(peer.dq.take().size(), 1u) << "command 0 needs no joint state";

  EXPECT_FALSE(peer.grip()->Open());
  EXPECT_TRUE(joskin.process().waitForOutput("open gripper\n", 10));
  // Three withheld samples form one run, which is why a single error line is expected at the end.
  for (int i = 0; i < 3; ++i)
    peer.sendArmVelocity(kArm);
  EXPECT_EQ(peer.dq.take().size(), 0u) << "open before any joint state";

  peer.sendJointState(jointState(0.05));
  peer.sendArmVelocity(kArm);
  const std::vector<Sample> dq = peer.dq.take();
  ASSERT_EQ(dq.size(), 1u);
  // The stored q8 of 0.05 is below the opening limit of 0.089, so the gripper moves at 0.01.
  EXPECT_EQ(values(dq[0]), command(0.01));
  EXPECT_EQ(occurrences(joskin.process().errors(),
                        "dq_combine0: gripper command set but the joint state from q_cur_in has "
                        "0 elements, fewer than 9; dq_ref_out is not written until one with the "
                        "gripper joint arrives\n"),
            1u)
      << joskin.process().errors();
}

// The two SetDistance calls pass values that must leave the gripper velocity as the latched
// command sets it.
enum class Call { Open, Close, SetDistanceNaN, SetDistanceLarge };

struct GripperCase
{
  Call call;  // made through the GripService consumer before the samples
  double q8;  // gripper element of the joint state sent first
  double gripper_velocity;
};

// The rows share one process and depend on their order, since both the command and the joint state
// carry over. The limits are tested at the exact value and at the next double above it: opening
// still runs at 0.089 and stops just above, while closing stops at 0.06 and still runs just above.
// In the row with a NaN position the joint state is rejected, so the 0.05 stored by the row before
// it is used and closing gives 0.
TEST_F(CombinerProcessTest, GripperVelocityFollowsTheLatchedCommand)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const GripperCase cases[] = {
      {Call::Open, 0.05, 0.01},
      {Call::Open, 0.0895, 0.0},
      {Call::Open, 0.089, 0.01},
      {Call::Open, std::nextafter(0.089, 1.0), 0.0},
      {Call::Open, 0.1, 0.0},
      {Call::SetDistanceNaN, 0.05, 0.01},  // changes nothing: open stays latched
      {Call::Close, 0.07, -0.01},
      {Call::Close, 0.06, 0.0},
      {Call::Close, std::nextafter(0.06, 1.0), -0.01},
      {Call::Close, 0.05, 0.0},
      {Call::Close, nan, 0.0},
      {Call::SetDistanceLarge, 0.07, -0.01},
  };
  ASSERT_EQ(joskin.activate(), RTC::RTC_OK);
  for (const GripperCase& c : cases)
  {
    switch (c.call)
    {
      case Call::Open: EXPECT_FALSE(peer.grip()->Open()); break;
      case Call::Close: EXPECT_FALSE(peer.grip()->Close()); break;
      case Call::SetDistanceNaN: EXPECT_FALSE(peer.grip()->SetDistance(nan)); break;
      case Call::SetDistanceLarge: EXPECT_FALSE(peer.grip()->SetDistance(1e300)); break;
    }
    peer.sendJointState(jointState(c.q8));
    peer.sendArmVelocity(kArm);
    const std::vector<Sample> dq = peer.dq.take();
    // Exactly one output per row, even where the joint state was rejected, because the older
    // stored one still serves.
    ASSERT_EQ(dq.size(), 1u) << c.q8;
    EXPECT_EQ(values(dq[0]), command(c.gripper_velocity)) << c.q8;
  }
  peer.q_arm.take();
  // Five rows call Open and five call Close; the SetDistance rows must add no such line.
  EXPECT_EQ(occurrences(joskin.process().output(), "open gripper\n"), 5u);
  EXPECT_EQ(occurrences(joskin.process().output(), "close gripper\n"), 5u);
}

TEST_F(CombinerProcessTest, UsesSixArmVelocitiesAndCutsEightOrNineJoints)
{
  ASSERT_EQ(joskin.activate(), RTC::RTC_OK);
  // The values 70 and 80 lie beyond the six arm joints and must not reach the output. No command
  // is latched, so this works before any joint state has arrived.
  peer.sendArmVelocity({1, 2, 3, 4, 5, 6, 70, 80});
  peer.sendJointState({0, 1, 2, 3, 4, 5, 6, 7, 8});
  // Eight elements is the shortest state that can be cut: it reaches element 7 but has no gripper
  // position.
  peer.sendJointState({0, 1, 2, 3, 4, 5, 6, 7});
  const std::vector<Sample> dq = peer.dq.take();
  const std::vector<Sample> q_arm = peer.q_arm.take();
  ASSERT_EQ(dq.size(), 1u);
  EXPECT_EQ(values(dq[0]), (std::vector<double>{0, 0, 1, 2, 3, 4, 5, 6, 0}));
  ASSERT_EQ(q_arm.size(), 2u);
  EXPECT_EQ(values(q_arm[0]), (std::vector<double>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(values(q_arm[1]), (std::vector<double>{2, 3, 4, 5, 6, 7}));
}

TEST_F(CombinerProcessTest, ShortSamplesWriteNothingAndReportOncePerRun)
{
  ASSERT_EQ(joskin.activate(), RTC::RTC_OK);
  const std::string short_state =
      "dq_combine0: q_cur_in sample of 7 elements is shorter than 8; q_arm_cur_out is not "
      "written until a long enough one arrives\n";
  const std::string short_arm =
      "dq_combine0: dq_arm_ref_in sample of 5 elements is shorter than 6; dq_ref_out is not "
      "written until a long enough one arrives\n";
  const std::string no_gripper =
      "dq_combine0: gripper command set but the joint state from q_cur_in has 8 elements, "
      "fewer than 9; dq_ref_out is not written until one with the gripper joint arrives\n";

  // Two runs of short joint states, parted by a usable one.
  for (int i = 0; i < 3; ++i)
    peer.sendJointState({0, 1, 2, 3, 4, 5, 6});
  // This usable state ends the first run, so the short one after it is reported again and
  // short_state is expected twice.
  peer.sendJointState({0, 1, 2, 3, 4, 5, 6, 7});
  peer.sendJointState({0, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(peer.q_arm.take().size(), 1u);

  for (int i = 0; i < 4; ++i)
    peer.sendArmVelocity({1, 2, 3, 4, 5});
  EXPECT_EQ(peer.dq.take().size(), 0u);

  // Close latched while the stored state lacks the gripper element.
  EXPECT_FALSE(peer.grip()->Close());
  // Long enough to be relayed as an arm state, yet without element 8, so the latched close command
  // has no position to work from.
  peer.sendJointState({0, 1, 2, 3, 4, 5, 6, 7});
  for (int i = 0; i < 3; ++i)
    peer.sendArmVelocity(kArm);
  EXPECT_EQ(peer.dq.take().size(), 0u);
  // The first state with a gripper element lets the very next arm velocity through.
  peer.sendJointState(jointState(0.07));
  peer.sendArmVelocity(kArm);
  EXPECT_EQ(peer.dq.take().size(), 1u);

  const std::string errors = joskin.process().errors();
  EXPECT_EQ(occurrences(errors, short_state), 2u) << errors;
  EXPECT_EQ(occurrences(errors, short_arm), 1u) << errors;
  // No arm velocity was used between the short ones and these, yet a line is expected: a change of
  // reason opens a new run.
  EXPECT_EQ(occurrences(errors, no_gripper), 1u) << errors;
  // Two short states, one short arm velocity and one missing gripper position make four lines, so
  // nothing else may appear on the error stream.
  EXPECT_EQ(occurrences(errors, "\n"), 4u) << errors;
  EXPECT_TRUE(joskin.process().running());
}

TEST_F(CombinerProcessTest, NonFiniteSamplesWriteNothingAndKeepTheStoredStateWithOneLinePerRun)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string bad_state =
      "dq_combine0: q_cur_in sample has a non-finite element (element 8 is nan); q_arm_cur_out is not "
      "written and the previous joint state stays in force until a finite sample arrives\n";
  const std::string bad_arm =
      "dq_combine0: dq_arm_ref_in sample has a non-finite element (element 2 is -inf); dq_ref_out is not "
      "written until a finite sample arrives\n";
  ASSERT_EQ(joskin.activate(), RTC::RTC_OK);
  // Open is latched so that the velocity output reveals which q8 is stored.
  EXPECT_FALSE(peer.grip()->Open());
  peer.sendJointState(jointState(0.05));
  peer.q_arm.take();

  // Two runs of bad joint states; the gripper still drives from q8 = 0.05.
  for (int run = 0; run < 2; ++run)
  {
    peer.sendJointState(jointState(nan));
    // Had this state been stored, its q8 of 0.1 would lie above the opening limit and the velocity
    // would be 0. The 0.01 expected below shows that 0.05 is still in use. Its infinity at element
    // 2 belongs to the run already open, so it adds no line.
    peer.sendJointState({10, 11, inf, 13, 14, 15, 16, 17, 0.1});
    peer.sendJointState(jointState(nan));
    EXPECT_EQ(peer.q_arm.take().size(), 0u);
    peer.sendArmVelocity(kArm);
    const std::vector<Sample> dq = peer.dq.take();
    ASSERT_EQ(dq.size(), 1u);
    EXPECT_EQ(values(dq[0]), command(0.01));
    // A finite state closes the run, which makes the second pass of the loop print its own line.
    peer.sendJointState(jointState(0.05));
    EXPECT_EQ(peer.q_arm.take().size(), 1u);
  }

  // One run of bad arm velocities, with NaN beyond the sixth element too.
  std::vector<double> arm = kArm;
  arm[2] = -inf;
  peer.sendArmVelocity(arm);
  // The NaN is at element 6, which the output does not use, but the whole sample is still
  // rejected.
  peer.sendArmVelocity({0.1, -0.2, 0.3, -0.4, 0.5, -0.6, nan});
  peer.sendArmVelocity(arm);
  EXPECT_EQ(peer.dq.take().size(), 0u);
  peer.sendArmVelocity(kArm);
  EXPECT_EQ(peer.dq.take().size(), 1u);

  const std::string errors = joskin.process().errors();
  EXPECT_EQ(occurrences(errors, bad_state), 2u) << errors;
  EXPECT_EQ(occurrences(errors, bad_arm), 1u) << errors;
  // Two lines for the joint state runs and one for the arm velocity run.
  EXPECT_EQ(occurrences(errors, "\n"), 3u) << errors;
}

TEST_F(CombinerProcessTest, FullLoopRunsInsideOneWrite)
{
  // The peer answers every arm state with arm velocities from inside its
  // listener, as the arm controller does: one joint state write then runs
  // q_cur_in -> q_arm_cur_out -> dq_arm_ref_in -> dq_ref_out before it returns.
  peer.echoArmStateAsArmVelocity();
  ASSERT_EQ(joskin.activate(), RTC::RTC_OK);
  // With open latched, the nested arm velocity call has to lock the stored joint state, so a lock
  // still held across the outer write would block here.
  EXPECT_FALSE(peer.grip()->Open());
  // The writes run on another thread so that this one can give up waiting after 60 seconds and
  // report a deadlock.
  auto loop = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i)
      peer.sendJointState({0, 1, 2, 3, 4, 5, 6, 7, 0.05});
  });
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the loop deadlocked";
  const std::vector<Sample> dq = peer.dq.take();
  ASSERT_EQ(dq.size(), 200u);
  for (const Sample& s : dq)
    EXPECT_EQ(values(s), (std::vector<double>{0, 0, 2, 3, 4, 5, 6, 7, 0.01}));
  EXPECT_EQ(peer.q_arm.take().size(), 200u);
}
}  // namespace
