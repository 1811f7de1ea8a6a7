// Tellick as a real process: its periodic execution context at 1 kHz, a
// naming service and the model loader from the test fixture, and a RobotPeer
// in the test process playing the robot over flush connections.
#include "ControllerHarness.h"

#include <rtctl/RtcClient.h>
#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/Components.h>
#include <testing/Eventually.h>
#include <testing/PeerHost.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace ostra::test
{
namespace
{
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
const std::vector<double> kZeros(9, 0.0);

size_t fields(const std::string& line)
{
  size_t count = 1;
  for (size_t at = line.find(", "); at != std::string::npos; at = line.find(", ", at + 2))
    ++count;
  return count;
}

std::vector<std::string> tellickCommand()
{
  return {tellickBinary(), "-f", "/dev/null", "-o", "corba.nameservers:" + PeerHost::instance().naming().address(),
          "-o", "exec_cxt.periodic.rate:1000"};
}

// The controller of the Tellick child once it is bound; nil after 10 s.
RTC::RTObject_ptr findController()
{
  rtctl::RtcClient client(PeerHost::instance().orb(), PeerHost::instance().naming().address());
  return waitForComponent(client, "Ostra_Controller0");
}

class TellickProcess : public ::testing::Test
{
 protected:
  static void SetUpTestSuite() { loader = new ModelLoaderProcess(); }
  static void TearDownTestSuite() { delete loader; }
  static ModelLoaderProcess* loader;
};
ModelLoaderProcess* TellickProcess::loader = nullptr;

TEST_F(TellickProcess, FollowsTheVelocityCommandAt1kHzThenFailsOnAShortSample)
{
  RunFolder run;
  const std::string work = run.workDir("tellick", true);
  ChildProcess tellick(tellickCommand(), ChildOptions{work, {}, false});
  ASSERT_TRUE(tellick.waitForOutput("---------- on Initialize ----------\n", 30.0)) << tellick.describe();

  PeerHost& host = PeerHost::instance();
  RTC::RTObject_var controller = findController();
  ASSERT_FALSE(CORBA::is_nil(controller)) << tellick.describe();
  RTC::ComponentProfile_var profile = controller->get_component_profile();
  EXPECT_STREQ(profile->type_name, "Ostra_Controller");
  EXPECT_STREQ(profile->category, "Generic");
  EXPECT_STREQ(profile->vendor, "Quendal");
  const char* const ports[] = {"q_ref_in", "dq_ref_in", "q_cur_in", "image_in", "q_ref_out",
                               "dq_ref_out", "ddq_ref_out", "q_cur_out", "image_out"};
  ASSERT_EQ(profile->port_profiles.length(), 9u);
  for (CORBA::ULong i = 0; i < 9; ++i)
    EXPECT_EQ(std::string(profile->port_profiles[i].name), std::string("Ostra_Controller0.") + ports[i]);

  RobotPeer* robot = host.create<RobotPeer>("RobotPeer");
  robot->connectControllerInputs(controller.in());
  robot->connectControllerOutputs(controller.in(), false);
  ASSERT_EQ(rtctl::RtcClient::activate(controller.in()), RTC::RTC_OK);
  ASSERT_TRUE(tellick.waitForOutput(" Joint Velocity Control mode \n---------- on Activated ----------\n", 10.0));

  // Nothing measured yet: the hold commands the 9 zeros of initialisation.
  ASSERT_TRUE(robot->q_cur_out.waitForCount(5, 10.0));
  EXPECT_EQ(values(robot->q_ref_out.last()), kZeros);
  EXPECT_EQ(values(robot->dq_ref_out.last()), kZeros);

  // An ideal robot: it measures the angles last commanded, 1000 times at 1 ms.
  const std::vector<double> v = {0.0, 0.0, 0.1, -0.1, 0.2, -0.2, 0.3, -0.3, 0.0};
  const int kCycles = 1000;
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
  for (int cycle = 0; cycle < kCycles && Clock::now() < give_up; ++cycle)
  {
    robot->sendMeasuredAngles(values(robot->q_ref_out.last()));
    robot->sendVelocityCommand(v);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(rtctl::RtcClient::state(controller.in()), RTC::ACTIVE_STATE);

  // Without new velocity samples the controller commands the measured angles
  // and repeats the last velocity.
  ASSERT_TRUE(eventually([&] { return values(robot->q_ref_out.last()) == values(robot->q_cur_out.last()); }, 5.0));
  EXPECT_TRUE(tellick.waitForOutput("No input data\n", 5.0));
  EXPECT_EQ(values(robot->dq_ref_out.last()), v);
  EXPECT_EQ(values(robot->ddq_ref_out.last()), kZeros);
  // Each robot cycle lets the angle command advance by at most one cycle of
  // v; the loop closed when it advanced at all (20 cycles leave room for a
  // loaded machine).
  const std::vector<double> q = values(robot->q_ref_out.last());
  for (int i = 0; i < 9; ++i)
  {
    EXPECT_LE(std::abs(q[i]), (kCycles + 1) * 0.001 * std::abs(v[i]) + 1e-12) << "joint " << i;
    EXPECT_GE(std::abs(q[i]), 20 * 0.001 * std::abs(v[i])) << "joint " << i;
  }

  // A measurement of 6 joints: recovery, then the error state.
  robot->sendMeasuredAngles({0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
  EXPECT_TRUE(eventually([&] { return rtctl::RtcClient::state(controller.in()) == RTC::ERROR_STATE; }, 10.0));
  EXPECT_TRUE(tellick.waitForOutput("an error occured\n", 5.0, ChildProcess::Stream::Errors));
  const int status = tellick.terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tellick.describe();

  const std::vector<std::string> commands = lines(readFile(work + "/log/log_q_ref_out.dat"));
  ASSERT_GT(commands.size(), 10u);
  for (size_t k = 0; k < commands.size(); ++k)
  {
    ASSERT_EQ(commands[k].substr(0, commands[k].find(',')), std::to_string(k + 1));
    ASSERT_EQ(fields(commands[k]), 10u) << commands[k];
  }
  const std::string measured_text = readFile(work + "/log/log_q_cur_in.dat");
  const std::vector<std::string> measured = lines(measured_text);
  ASSERT_EQ(measured.size(), commands.size() + 1);
  EXPECT_EQ(measured.back(), std::to_string(commands.size() + 1) + ", 0.1, 0.2, 0.3, 0.4, 0.5, 0.6");
  EXPECT_NE(measured_text.back(), '\n');
}

TEST_F(TellickProcess, RunsWithoutALogFolderAndWritesNoLog)
{
  RunFolder run;
  const std::string work = run.workDir("tellick", false);
  ChildProcess tellick(tellickCommand(), ChildOptions{work, {}, false});
  ASSERT_TRUE(tellick.waitForOutput("---------- on Initialize ----------\n", 30.0)) << tellick.describe();
  RTC::RTObject_var controller = findController();
  ASSERT_FALSE(CORBA::is_nil(controller)) << tellick.describe();
  ASSERT_EQ(rtctl::RtcClient::activate(controller.in()), RTC::RTC_OK);
  // Unconnected: every normal step finds no velocity sample.
  EXPECT_TRUE(tellick.waitForOutput("No input data\nNo input data\n", 10.0)) << tellick.describe();
  EXPECT_EQ(rtctl::RtcClient::state(controller.in()), RTC::ACTIVE_STATE);
  const int status = tellick.terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tellick.describe();
  EXPECT_EQ(tellick.errors().find("occured"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(work));
}

// A model Tellick cannot work with: creation fails with the reason and the
// host's message, and the process aborts.
struct RefusedModelCase
{
  const char* name;
  const char* model_edit_from;  // text replaced in the model file ("" = no model)
  const char* model_edit_to;
  const char* reason;  // expected line on standard error ("" = the loader's)
};

class TellickRefusedModel : public TellickProcess, public ::testing::WithParamInterface<RefusedModelCase>
{
};

TEST_P(TellickRefusedModel, CreationFailsAndAborts)
{
  const RefusedModelCase& c = GetParam();
  char root_template[] = "/tmp/ostra-refused-XXXXXX";
  ASSERT_NE(mkdtemp(root_template), nullptr);
  const fs::path root = root_template;
  const fs::path work = root / "run" / "tellick";
  fs::create_directories(work / "log");
  const std::string model_file = "model/Ostra/Ostra3_WithArm_withCamera.wrl";
  if (*c.model_edit_from != '\0')
  {
    std::string model = readFile(std::string(OSTRA_SOURCE_DIR) + "/" + model_file);
    const size_t at = model.find(c.model_edit_from);
    ASSERT_NE(at, std::string::npos);
    model.replace(at, std::string(c.model_edit_from).size(), c.model_edit_to);
    fs::create_directories(root / "model" / "Ostra");
    writeFile((root / model_file).string(), model);
  }

  ChildProcess tellick(tellickCommand(), ChildOptions{work.string(), {}, false});
  const int status = tellick.wait(30.0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << tellick.describe();
  const std::string expected_reason =
      *c.reason != '\0' ? std::string(c.reason)
                        : "[ModelLoad]: failed to load model[" + work.string() + "/../../" + model_file + "]";
  EXPECT_NE(tellick.errors().find(expected_reason + "\nComponent create failed.\n"), std::string::npos)
      << tellick.describe();
  EXPECT_EQ(tellick.output().find("---------- on Initialize ----------"), std::string::npos);
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(
    Models, TellickRefusedModel,
    ::testing::Values(RefusedModelCase{"NoModelFile", "", "", ""},
                      RefusedModelCase{"TenJoints", "jointId 8", "jointId 9",
                                       "[Controller]model has 10 joints, at most 9 are supported"},
                      // Two translations, each finite, whose sum is not: refused when the body is built.
                      RefusedModelCase{"KinematicsNotFinite", "# Arm mounting flange",
                                       "DEF FAR Joint { jointType \"fixed\" translation 1.7e308 0 0 children DEF "
                                       "FARTHER Joint { jointType \"fixed\" translation 1.7e308 0 0 } }\n#",
                                       ""}),
    [](const ::testing::TestParamInfo<RefusedModelCase>& info) { return info.param.name; });
}  // namespace
}  // namespace ostra::test
