// RelativePositionControl created in this process by the test manager and
// driven by direct calls: model path, the idle periodic step, the marker
// flag, and the mode that no service call can set.
#include "RelativePositionControl.h"
#include "ServiceArgs.h"

#include <LogFile.h>

#include <testing/ModelLoaderProcess.h>
#include <testing/PeerHost.h>
#include <testing/RunFolder.h>
#include <testing/Samples.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{
::testing::Environment* const kLoader =
    ::testing::AddGlobalTestEnvironment(new ostra::test::ModelLoaderEnvironment);

// Opens the component's members to the test.
class ComponentProbe : public RelativePositionControl
{
public:
  explicit ComponentProbe(RTC::Manager* manager) : RelativePositionControl(manager) {}
  // Hands out the servant object itself, so tests call the service operations directly on the
  // test's thread and can also write m_mode.
  RelativePositionControlServiceSVC_impl& service() { return m_RelativePositionControlService; }
  std::string modelPath() const { return m_model_path.str(); }
  bool newMarker() const { return m_new_marker; }
  const RTC::TimedDoubleSeq& command() const { return m_dq_ref_out; }
  const RTC::TimedDoubleSeq& referencePose() const { return m_ref_pose_out; }
  const Marker& marker() const { return m_marker; }
  using RelativePositionControl::cycleCount;
  // A joint-state sample as the layer delivers it: one run of the
  // data-triggered step, after which its outputs are in the port variables.
  void deliver(const RTC::ConnectorInfo& info, const RTC::TimedDoubleSeq& q)
  {
    dataTriggeredStep().run([&] {
      _update_m_q_cur_in(info, q);
      return true;
    });
  }
};

// Makes n equal values. Length 6 stands for the arm's joint state, while 21 gives a marker list
// that is one value longer than a 20-value record.
RTC::TimedDoubleSeq sample(std::size_t n, double value)
{
  return ostra::test::sequence(std::vector<double>(n, value));
}

// The tests of a suite share one component through static members, so its mode, marker list and
// cycle count carry over from test to test. A test therefore stops the component or sets m_mode
// before relying on its state, and compares cycle counts relative to a value it read first.
class InProcessComponent : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    run = new ostra::test::RunFolder();
    work_dir = run->workDir("component", true);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(work_dir.c_str()), 0);
    ::testing::internal::CaptureStderr();
    // The directory change has to come before this call, since the component builds its model path
    // from the working directory. Stderr is captured around it because the loader's message, which
    // a test checks later, appears during creation.
    comp = ostra::test::PeerHost::instance().create<ComponentProbe>("RelativePositionControl");
    load_messages = ::testing::internal::GetCapturedStderr();
    // Logs are opened relative to the working directory at activation.
    ::testing::internal::CaptureStdout();
    comp->onActivated(0);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(chdir(previous), 0);
  }

  static void TearDownTestSuite()
  {
    ::testing::internal::CaptureStdout();
    // Deactivation comes before the run folder object goes, because the component's logs were
    // opened inside that folder.
    comp->onDeactivated(0);
    ::testing::internal::GetCapturedStdout();
    delete run;
  }

  static ostra::test::RunFolder* run;
  static std::string work_dir;
  static std::string load_messages;
  static ComponentProbe* comp;
  const RTC::ConnectorInfo info;
};

ostra::test::RunFolder* InProcessComponent::run = nullptr;
std::string InProcessComponent::work_dir;
std::string InProcessComponent::load_messages;
ComponentProbe* InProcessComponent::comp = nullptr;

TEST_F(InProcessComponent, ModelPathIsTheWorkingDirectoryWithoutNormalisation)
{
  // The comparison is textual: the two parent steps must remain in the path, and the loader's
  // message must carry the same unresolved string.
  const std::string expected = work_dir + "/../../model/Ostra/Ostra3_WithArm_withCamera.wrl";
  EXPECT_EQ(comp->modelPath(), expected);
  EXPECT_NE(load_messages.find("[ModelLoad]: loaded model[" + expected + "]"), std::string::npos)
      << load_messages;
  EXPECT_TRUE(comp->marker().ready());
}

TEST_F(InProcessComponent, PeriodicStepDoesNothing)
{
  // Control cycles are driven by delivered joint samples, so a call of onExecute has to leave the
  // count unchanged and print nothing.
  const int count = comp->cycleCount();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(comp->onExecute(0), RTC::RTC_OK);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(comp->cycleCount(), count);
}

TEST_F(InProcessComponent, MarkerOfABadLengthStillCountsAsNew)
{
  // The joint sample comes first and no cycle follows the marker callback, so the flag is read
  // just as that callback left it. The 21 values are refused with a message, yet the flag is set.
  comp->service().m_mode = 0;
  comp->deliver(info, sample(6, 0.1));
  ::testing::internal::CaptureStdout();
  comp->_update_m_marker_in(info, sample(21, 0.5));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[set_cur_marker] size error.\n");
  EXPECT_TRUE(comp->newMarker());
}

using arm_test::doubles;

// Runs `cycles` control cycles at the constant arm angles q [rad]; the
// command of the last one.
std::vector<double> runCycles(ComponentProbe* comp, int cycles, double q = 0.1)
{
  const RTC::ConnectorInfo info;
  for (int k = 0; k < cycles; ++k)
    comp->deliver(info, sample(6, q));
  // The port variable holds one sample, so a call with 300 cycles returns the six joint values of
  // the 300th. Tests that must see the command of each cycle call this with 1 in a loop.
  return ostra::test::values(comp->command());
}

// setJoints accepts these arguments and returns true; the refusal comes later, when a control
// cycle plans the move. The bad angle sits at index 2 among valid 30 degree targets, and the
// command must stay zero for all six joints, not just for that one.
TEST_F(InProcessComponent, NonFiniteJointTargetsNeverReachTheCommand)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    double joint2_deg, duration_s;
    const char* line;  // printed when the move is planned
  };
  const Case cases[] = {
      {nan, 1.0, "[RelativePositionControl] move not planned: joint 2 (J3) target nan rad is not a finite angle\n"},
      {30.0, inf, ""},  // an infinite duration plans an empty move
  };
  for (const Case& c : cases)
  {
    // Stopping before the capture starts ends the previous case's move, so the next start plans
    // again, and keeps the stop message out of the text compared below.
    comp->service().stop();
    runCycles(comp, 1);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(comp->service().setJoints(doubles({30, 30, c.joint2_deg, 30, 30, 30}), c.duration_s));
    comp->service().moveJoints_start();
    for (int k = 0; k < 20; ++k)
    {
      const std::vector<double> command = runCycles(comp, 1);
      for (CORBA::ULong i = 0; i < 6; ++i)
        ASSERT_EQ(command[i], 0.0) << "cycle " << k << " joint " << i;
    }
    // The whole output of 20 cycles is compared, so a planning message repeated in a later cycle
    // would fail here.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string("[setJoints]\nMove Joints start!\n") + c.line);
  }
  comp->service().stop();
}

// Targets are given in degrees and checked in radians: -100 degrees is -1.74533 rad, just below
// J2's -1.7, and 172 degrees is 3.00197 rad, just above J6's 3. With 1000 degrees on all joints J6
// is out of range too, but the message names joint 0 alone.
TEST_F(InProcessComponent, TargetsOutsideTheAngleLimitsAreNotPlanned)
{
  struct Case
  {
    std::vector<double> target_deg;
    const char* line;
  };
  const Case cases[] = {
      {{1000, 1000, 1000, 1000, 1000, 1000},
       "[RelativePositionControl] move not planned: joint 0 (J1) target 17.4533 rad is above its upper limit 2.9 rad\n"},
      {{10, -100, 10, 10, 10, 10},
       "[RelativePositionControl] move not planned: joint 1 (J2) target -1.74533 rad is below its lower limit -1.7 rad\n"},
      {{10, 10, 10, 10, 10, 172},
       "[RelativePositionControl] move not planned: joint 5 (J6) target 3.00197 rad is above its upper limit 3 rad\n"},
  };
  for (const Case& c : cases)
  {
    comp->service().stop();
    runCycles(comp, 1);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(comp->service().setJoints(doubles(c.target_deg), 1.0));
    comp->service().moveJoints_start();
    for (int k = 0; k < 200; ++k)
      for (double v : runCycles(comp, 1))
        ASSERT_EQ(v, 0.0) << "cycle " << k;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string("[setJoints]\nMove Joints start!\n") + c.line);
  }
  // After a stop a target inside the limits (171 degrees on J6) moves again.
  ::testing::internal::CaptureStdout();
  comp->service().stop();
  runCycles(comp, 1);
  ASSERT_TRUE(comp->service().setJoints(doubles({10, 10, 10, 10, 10, 171}), 1.0));
  comp->service().moveJoints_start();
  // 171 degrees is 2.98451 rad, inside the 3 rad limit and above the measured 0.1 rad, so J6 must
  // be commanded in the positive direction.
  EXPECT_GT(runCycles(comp, 100)[5], 0.0);
  comp->service().stop();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Move stop!\n[setJoints]\nMove Joints start!\nMove stop!\n");
}

TEST_F(InProcessComponent, StopAndNewStartBetweenTwoCyclesPlanTheNewMove)
{
  ::testing::internal::CaptureStdout();
  comp->service().stop();
  runCycles(comp, 1);
  // The measured angles stay at 0.1 rad throughout. Targets of +30 and -30 degrees are about
  // +0.524 and -0.524 rad, so the sign of the command tells which of the two moves is in force.
  ASSERT_TRUE(comp->service().setJoints(doubles({30, 30, 30, 30, 30, 30}), 1.0));
  comp->service().moveJoints_start();
  for (double v : runCycles(comp, 300))
    ASSERT_GT(v, 0.0) << "towards +30 degrees";

  // Stop, target and start all between two cycles: the next cycle plans
  // from the measured angles, so the command turns towards the new target.
  comp->service().stop();
  ASSERT_TRUE(comp->service().setJoints(doubles({-30, -30, -30, -30, -30, -30}), 1.0));
  comp->service().moveJoints_start();
  for (double v : runCycles(comp, 1))
    EXPECT_EQ(v, 0.0) << "the first sample of a new move is at rest";
  for (double v : runCycles(comp, 300))
    EXPECT_LT(v, 0.0) << "towards -30 degrees";

  // A new target and start without a stop leave the move in force.
  ASSERT_TRUE(comp->service().setJoints(doubles({30, 30, 30, 30, 30, 30}), 1.0));
  // Starting again while a move runs must not plan again. The new target lies on the other side of
  // 0.1 rad, so a changed move would show up as a positive command.
  comp->service().moveJoints_start();
  for (double v : runCycles(comp, 100))
    EXPECT_LT(v, 0.0) << "still towards -30 degrees";
  comp->service().stop();
  runCycles(comp, 1);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(InProcessComponent, MarkerListsBeyondTheBoundAreRefusedAndThePreviousOneStays)
{
  // Builds count records of 20 values. The pose block starts at element 8 with four values per
  // row, which puts the rotation's diagonal at 8, 13 and 18 and the x translation at 11.
  const auto markers = [](std::size_t count, double confidence) {
    std::vector<double> list(count * 20, 0.0);
    for (std::size_t m = 0; m < count; ++m)
    {
      list[20 * m + 4] = confidence;
      list[20 * m + 8] = list[20 * m + 13] = list[20 * m + 18] = 1.0;  // identity rotation
      list[20 * m + 11] = 100.0 * static_cast<double>(m + 1);          // x [mm]
    }
    return ostra::test::sequence(list);
  };
  comp->service().m_mode = 0;
  runCycles(comp, 1);
  ::testing::internal::CaptureStderr();
  comp->_update_m_marker_in(info, markers(64, 0.5));  // the bound itself is taken
  runCycles(comp, 1);
  ASSERT_EQ(comp->marker().markers().size(), 64u);
  const std::string log_path = work_dir + "/log/log_marker_in.dat";
  const auto last_line_length = [&] {
    // Log lines are held back until written out, so the file would lack the latest cycle without
    // this call.
    ostra::writePendingLogs();
    const std::string text = ostra::test::readFile(log_path);
    const std::size_t end = text.rfind('\n');
    const std::size_t begin = text.rfind('\n', end - 1);
    // Counts the last line with its newline. If the file holds a single line, begin is npos and
    // the unsigned subtraction wraps to end + 1, which is the same measure.
    return end - begin;
  };
  const std::size_t line_of_64 = last_line_length();
  // 64 records of 20 are 1280 values. At one digit and one separator each they take at least 2560
  // characters, so a shorter line cannot hold the full list.
  EXPECT_GT(line_of_64, 64u * 20u * 2u) << "the log shows the list taken";

  for (int run = 0; run < 2; ++run)
  {
    // The refused lists have 65, 1065 and 2065 records. Just the first of a run is reported, hence
    // the 1300 values (65 times 20) in the expected message. Their confidence of 0.95 differs from
    // the 0.5 in force, so a partly copied list would be noticed.
    for (int k = 0; k < 3; ++k)
    {
      comp->_update_m_marker_in(info, markers(65 + 1000 * k, 0.95));
      EXPECT_EQ(comp->marker().markers().size(), 64u);
      EXPECT_EQ(comp->marker().marker_conf(0), 0.5);
      runCycles(comp, 1);
      EXPECT_EQ(last_line_length(), line_of_64) << "the log shows the list in force";
    }
    // An accepted list makes the next refusal report again, so two runs give exactly two messages.
    // The 64 records are then put back for the second run to start from the same state.
    comp->_update_m_marker_in(info, markers(2, 0.5));  // ends the run
    EXPECT_EQ(comp->marker().markers().size(), 2u);
    comp->_update_m_marker_in(info, markers(64, 0.5));
  }
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const std::string line = "RelativePositionControl0: marker_in sample of 1300 values is longer than 64 markers "
                           "of 20; the previous marker list stays in force until a shorter one arrives\n";
  EXPECT_EQ(errors, line + line);
}

TEST_F(InProcessComponent, RefPoseOutIsTheServosReferenceOnlyInRelativePositionControl)
{
  // A marker 140 mm ahead of the camera, facing it, at the given confidence.
  const auto marker = [](double confidence) {
    std::vector<double> r = {0, 0, 0, 1, confidence, 0, 0, 0, 0, -1, 0, 12, -1, 0, 0, -4, 0, 0, -1, 140};
    return ostra::test::sequence(r);
  };
  // Values 3 and 4 say whether the servo aims at the pose (1) or has none (0);
  // with one, the block is the Marker's reference end pose in mm.
  const auto expectReference = [&](bool in_force, const std::string& when) {
    // The pose block is compared in both cases: even with the flags at 0 the port carries the
    // Marker's current reference, so a reader has to look at values 3 and 4 before using it.
    const RTC::TimedDoubleSeq& out = comp->referencePose();
    ASSERT_EQ(out.data.length(), 20u) << when;
    const double flag = in_force ? 1.0 : 0.0;
    const std::vector<double> header = {0, 0, 0, flag, flag, 0, 0, 0};
    for (CORBA::ULong k = 0; k < 8; ++k)
      EXPECT_EQ(out.data[k], header[k]) << when << " value " << k;
    const Marker::Pose& ref = comp->marker().ref_end();
    for (int r = 0; r < 3; ++r)
    {
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(out.data[8 + 4 * r + c], ref(r, c)) << when;
      // The translation is scaled from metres to millimetres and may round, so it is compared
      // within a few units in the last place, while the rotation must match exactly.
      EXPECT_DOUBLE_EQ(out.data[11 + 4 * r], 1000.0 * ref(r, 3)) << when;
    }
  };
  ::testing::internal::CaptureStdout();
  comp->service().stop();
  comp->_update_m_marker_in(info, marker(0.5));
  runCycles(comp, 1);
  expectReference(false, "stopped");

  ASSERT_TRUE(comp->service().setReferencePose(doubles({0, -1, 0, -30, -1, 0, 0, 5, 0, 0, -1, 153.5})));
  // The marker in force still has confidence 0.5, which is too low to yield a reference; the 0.95
  // sent further down is enough.
  comp->service().RelativePositionControl_start();
  runCycles(comp, 3);
  expectReference(false, "servoing before a confident marker");
  EXPECT_FALSE(comp->marker().has_ref_end());

  comp->_update_m_marker_in(info, marker(0.95));
  runCycles(comp, 1);
  comp->_update_m_marker_in(info, marker(0.95));
  // The arm angles change from 0.1 to 0.12 rad after the second marker, so the port is compared
  // with the Marker's reference once the arm has moved.
  runCycles(comp, 2, 0.12);
  ASSERT_TRUE(comp->marker().has_ref_end());
  expectReference(true, "servoing");
  // Element 19 is the z translation in millimetres. Requiring more than 1 mm keeps the equality
  // checks above from passing on an all-zero pose.
  EXPECT_GT(std::abs(comp->referencePose().data[19]), 1.0) << "a pose away from the origin";

  // A joint move keeps the Marker's last reference, but the servo aims at none.
  ASSERT_TRUE(comp->service().setJoints(doubles({10, 10, 10, 10, 10, 10}), 1.0));
  comp->service().moveJoints_start();
  runCycles(comp, 2);
  EXPECT_TRUE(comp->marker().has_ref_end());
  expectReference(false, "joint move");

  comp->service().stop();
  runCycles(comp, 1);
  expectReference(false, "stopped again");
  EXPECT_FALSE(comp->marker().has_ref_end());
  ::testing::internal::GetCapturedStdout();
}

// A suite of its own for googletest, so the inherited SetUpTestSuite runs again and these tests
// share a newly created component.
class InvalidMode : public InProcessComponent, public ::testing::WithParamInterface<int>
{
};

TEST_P(InvalidMode, ReportsEachCycleAndCommandsZero)
{
  // Written straight into the servant, and put back to 0 at the end because the next parameter
  // runs on the same component.
  comp->service().m_mode = GetParam();
  const int count = comp->cycleCount();
  ::testing::internal::CaptureStdout();
  // Unlike a refused move, which is reported once, a bad mode is reported in each of the three
  // cycles, and those cycles still count.
  for (int k = 0; k < 3; ++k)
    comp->deliver(info, sample(6, 0.2));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[RelativePositionControl] control mode error!\n"
            "[RelativePositionControl] control mode error!\n"
            "[RelativePositionControl] control mode error!\n");
  EXPECT_EQ(comp->cycleCount(), count + 3);
  ASSERT_EQ(comp->command().data.length(), 6u);
  for (CORBA::ULong i = 0; i < 6; ++i)
    EXPECT_EQ(comp->command().data[i], 0.0);
  comp->service().m_mode = 0;
}

INSTANTIATE_TEST_SUITE_P(Values, InvalidMode, ::testing::Values(3, -1, 100));
}  // namespace
