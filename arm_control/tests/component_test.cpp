// RelativePositionControl created in this process by the test manager and
// driven by direct calls: model path, the idle periodic step, the marker
// flag, and the mode that no service call can set.
#include "RelativePositionControl.h"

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
  RelativePositionControlServiceSVC_impl& service() { return m_RelativePositionControlService; }
  std::string modelPath() const { return m_model_path.str(); }
  bool newMarker() const { return m_new_marker; }
  const RTC::TimedDoubleSeq& command() const { return m_dq_ref_out; }
  const Marker& marker() const { return m_marker; }
  using RelativePositionControl::cycleCount;
};

RTC::TimedDoubleSeq sample(std::size_t n, double value)
{
  return ostra::test::sequence(std::vector<double>(n, value));
}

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
  const std::string expected = work_dir + "/../../model/Ostra/Ostra3_WithArm_withCamera.wrl";
  EXPECT_EQ(comp->modelPath(), expected);
  EXPECT_NE(load_messages.find("[ModelLoad]: loaded model[" + expected + "]"), std::string::npos)
      << load_messages;
  EXPECT_TRUE(comp->marker().ready());
}

TEST_F(InProcessComponent, PeriodicStepDoesNothing)
{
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
  comp->service().m_mode = 0;
  comp->_update_m_q_cur_in(info, sample(6, 0.1));
  ::testing::internal::CaptureStdout();
  comp->_update_m_marker_in(info, sample(21, 0.5));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[set_cur_marker] size error.\n");
  EXPECT_TRUE(comp->newMarker());
}

TEST_F(InProcessComponent, NonFiniteJointTargetsNeverReachTheCommand)
{
  doubleseq target;
  target.length(6);
  for (CORBA::ULong i = 0; i < 6; ++i)
    target[i] = i == 2 ? std::numeric_limits<double>::quiet_NaN() : 30.0;
  const double durations[2] = {1.0, std::numeric_limits<double>::infinity()};
  for (double duration : durations)
  {
    ::testing::internal::CaptureStdout();
    comp->service().stop();
    comp->_update_m_q_cur_in(info, sample(6, 0.1));
    ASSERT_TRUE(comp->service().setJoints(target, duration));
    comp->service().moveJoints_start();
    for (int k = 0; k < 20; ++k)
    {
      comp->_update_m_q_cur_in(info, sample(6, 0.1));
      for (CORBA::ULong i = 0; i < 6; ++i)
        ASSERT_TRUE(std::isfinite(comp->command().data[i])) << "cycle " << k << " joint " << i;
    }
    ::testing::internal::GetCapturedStdout();
    // The NaN joint gets no command; the infinite duration plans no move.
    EXPECT_EQ(comp->command().data[2], 0.0);
    if (std::isinf(duration))
      EXPECT_EQ(comp->command().data[0], 0.0);
    else
      EXPECT_NE(comp->command().data[0], 0.0);
  }
  comp->service().stop();
}

class InvalidMode : public InProcessComponent, public ::testing::WithParamInterface<int>
{
};

TEST_P(InvalidMode, ReportsEachCycleAndCommandsZero)
{
  comp->service().m_mode = GetParam();
  const int count = comp->cycleCount();
  ::testing::internal::CaptureStdout();
  for (int k = 0; k < 3; ++k)
    comp->_update_m_q_cur_in(info, sample(6, 0.2));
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
