// rtcd with every component module in one process: each module exports only
// its registration function, components of different modules and two
// instances of one type keep their state apart, each component writes its logs
// in its own working directory, the viewer serves its page from its own
// lifecycle, and a module or component that cannot be had ends the host with
// one line naming it and status 1.
#include "CombinerPeer.h"
#include "WebClients.h"

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/Components.h>
#include <testing/Eventually.h>
#include <testing/ModelLoaderProcess.h>
#include <testing/PeerHost.h>
#include <testing/RunFolder.h>
#include <testing/SampleRecorder.h>
#include <testing/Samples.h>
#include <testing/Text.h>

#include <rtctl/RtcClient.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{
using namespace ostra::test;

::testing::Environment* const kLoader = ::testing::AddGlobalTestEnvironment(new ModelLoaderEnvironment);

const char* const kModules[] = {"RelativePositionControl", "Ostra_Controller", "dq_combine",
                                "DummyPlanner", "RobotSim", "MarkerRecognizer", "Viewer"};

std::string modulesDir() { return binaryPath("modules"); }

std::vector<std::string> rtcdCommand(const std::vector<std::string>& options)
{
  std::vector<std::string> argv = {binaryPath("rtcd/rtcd"), "-f", "/dev/null", "-o",
                                   "corba.nameservers:" + PeerHost::instance().naming().address(), "-o",
                                   "manager.modules.load_path:" + modulesDir()};
  for (const std::string& o : options)
  {
    argv.push_back("-o");
    argv.push_back(o);
  }
  return argv;
}

TEST(ComponentModules, ExportOnlyTheirRegistrationFunctionWhenLoadedTogether)
{
  std::vector<void*> handles;
  for (const char* type : kModules)
  {
    const std::string path = modulesDir() + "/" + type + ".so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    handles.push_back(handle);
    EXPECT_NE(dlsym(handle, (std::string(type) + "Init").c_str()), nullptr) << type;
    // The logs and counters, and the listener class both the arm controller
    // and the combiner name Callback_m_q_cur_in (its vtable), stay inside.
    for (const char* inner : {"ofs1", "roop_count", "_ZTV19Callback_m_q_cur_in", "_ZTI19Callback_m_q_cur_in"})
      EXPECT_EQ(dlsym(handle, inner), nullptr) << type << " exports " << inner;
  }
  for (void* handle : handles) dlclose(handle);
}

// The number of threads of process `pid` named `name`.
int threadsNamed(pid_t pid, const std::string& name)
{
  int count = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks))
    count += readFile(task.path().string() + "/comm") == name + "\n";
  return count;
}

TEST(Rtcd, HostsEveryModuleWithTheirStateApart)
{
  RunFolder run;
  const std::string arm_dir = run.workDir("arm", true);
  const std::string joint_dir = run.workDir("joint", true);
  const std::string viewer_dir = run.workDir("viewer");
  const std::string model = run.root() + "/model/Ostra/Ostra3_WithArm_withCamera.wrl";
  // The process works where neither the model path nor "log/" resolves: only
  // the components' own working directories make them load and log.
  std::string preload = "manager.modules.preload:";
  for (const char* type : kModules) preload += std::string(type) + ".so,";
  preload += "dq_combine";  // the same module again: loaded once
  ChildProcess rtcd(rtcdCommand({preload, "robot.model:" + model, "recognizer.model:" + model,
                                 "manager.components.precreate:"
                                 "RelativePositionControl?working_directory=" + arm_dir +
                                     ",Ostra_Controller?working_directory=" + joint_dir +
                                     "&exec_cxt.periodic.rate=1000"
                                     ",dq_combine,dq_combine,DummyPlanner"
                                     ",RobotSim,MarkerRecognizer"
                                     ",Viewer?viewer.address=127.0.0.1:0&working_directory=" + viewer_dir}),
                    ChildOptions{run.root(), {}, false});
  PeerHost& host = PeerHost::instance();
  rtctl::RtcClient client(host.orb(), host.naming().address());
  std::vector<RTC::RTObject_var> comps;
  for (const char* name : {"RelativePositionControl0", "Ostra_Controller0", "dq_combine0", "dq_combine1",
                           "DummyPlanner0", "RobotSim0", "MarkerRecognizer0", "Viewer0"})
  {
    comps.emplace_back(waitForComponent(client, name, 30));
    ASSERT_FALSE(CORBA::is_nil(comps.back())) << name << ": " << rtcd.describe();
  }
  EXPECT_EQ(occurrences(rtcd.errors(), "[ModelLoad]: loaded model[" + joint_dir), 1u) << rtcd.describe();

  // Two combiners: only the one fed relays.
  using combiner_test::CombinerPeer;
  CombinerPeer* feeder = host.create<CombinerPeer>("CombinerPeer");
  CombinerPeer* watcher = host.create<CombinerPeer>("CombinerPeer");
  RTC::RTObject_var feeder_ref = feeder->getObjRef(), watcher_ref = watcher->getObjRef();
  RTC::RTObject_ptr first = comps[2], second = comps[3];
  connectPorts(feeder_ref, "q_out", first, "q_cur_in");
  connectPorts(first, "q_arm_cur_out", feeder_ref, "q_arm_in");
  connectPorts(second, "q_arm_cur_out", watcher_ref, "q_arm_in");
  ASSERT_EQ(rtctl::RtcClient::activate(first), RTC::RTC_OK);
  ASSERT_EQ(rtctl::RtcClient::activate(second), RTC::RTC_OK);
  feeder->sendJointState({10, 11, 12, 13, 14, 15, 16, 17, 0.05});
  ASSERT_TRUE(feeder->q_arm.waitForCount(1, 5.0));
  EXPECT_EQ(values(feeder->q_arm.samples()[0]), (std::vector<double>{12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(watcher->q_arm.count(), 0u);

  // The arm and joint controllers both log "log_q_cur_in.dat" and count with
  // their own roop_count: each in its own folder, each from 1.
  ASSERT_EQ(rtctl::RtcClient::activate(comps[1]), RTC::RTC_OK);
  ASSERT_TRUE(eventually([&] { return readFile(joint_dir + "/log/log_q_cur_in.dat").size() > 200; }, 10.0));
  ASSERT_EQ(rtctl::RtcClient::activate(comps[0]), RTC::RTC_OK);
  EXPECT_TRUE(std::filesystem::exists(arm_dir + "/log/log_dq_ref_out.dat"));
  EXPECT_EQ(readFile(arm_dir + "/log/log_q_cur_in.dat"), "") << "the joint controller's lines reached the arm's log";
  EXPECT_EQ(readFile(joint_dir + "/log/log_q_cur_in.dat").rfind("1, ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(run.root() + "/log"));
  EXPECT_EQ(threadsNamed(rtcd.pid(), "log writer"), 1) << "each module logging has a log writer of its own";

  // The viewer serves from its initialisation (its own address property, any
  // free port) until it is finalised, while the host goes on.
  const std::string serving = "Viewer: serving http://127.0.0.1:";
  const std::string out = rtcd.output();
  const std::size_t at = out.find(serving);
  ASSERT_NE(at, std::string::npos) << rtcd.describe();
  const auto port = static_cast<unsigned short>(std::stoul(out.substr(at + serving.size())));
  const viewer_test::HttpAnswer scene = viewer_test::httpGet(port, "/scene.json");
  EXPECT_EQ(scene.status, 200);
  EXPECT_EQ(nlohmann::json::parse(scene.body)["joints"].size(), 9u);
  rtctl::RtcClient::exit(comps[7]);
  EXPECT_TRUE(eventually(
      [&] {
        try
        {
          viewer_test::httpGet(port, "/");
          return false;
        }
        catch (const std::exception&)
        {
          return true;
        }
      },
      10.0))
      << "the viewer still serves after its finalisation";
  EXPECT_TRUE(rtcd.running());

  rtctl::RtcClient::exit(feeder_ref);
  rtctl::RtcClient::exit(watcher_ref);
  EXPECT_TRUE(WIFEXITED(rtcd.terminate()));
}

// `text` with every "@root" replaced by `root`.
std::string atRoot(std::string text, const std::string& root)
{
  for (auto at = text.find("@root"); at != std::string::npos; at = text.find("@root", at + root.size()))
    text.replace(at, 5, root);
  return text;
}

struct Failure
{
  const char* name;
  std::vector<std::string> options;
  std::string line;  // the one line on standard error
};

class RtcdFailure : public ::testing::TestWithParam<Failure>
{
};

TEST_P(RtcdFailure, EndsWithOneLineNamingItAndStatusOne)
{
  RunFolder run;
  // A shared object without a registration function (and no stubs of its own, so
  // loading it never duplicates a library the host has loaded already).
  std::filesystem::copy_file(binaryPath("rtcd/tests/Plain.so"), run.root() + "/Plain.so");
  std::vector<std::string> options = GetParam().options;
  for (std::string& o : options) o = atRoot(o, run.root());
  ChildProcess rtcd(rtcdCommand(options), ChildOptions{run.root(), {}, false});
  const int status = rtcd.wait(20.0);
  ASSERT_TRUE(WIFEXITED(status)) << rtcd.describe();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(rtcd.errors(), atRoot(GetParam().line, run.root()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtcdFailure,
    ::testing::Values(
        Failure{"MissingModule",
                {"manager.modules.preload:dq_combine.so,NoSuchModule.so"},
                "manager: module 'NoSuchModule.so' not found in manager.modules.load_path (" + modulesDir() + ")"},
        Failure{"MissingPath", {"manager.modules.preload:@root/none/Gone.so"}, "manager: module '@root/none/Gone.so' not found"},
        Failure{"NoRegistrationFunction",
                {"manager.modules.preload:@root/Plain.so"},
                "manager: module '@root/Plain.so' has no registration function PlainInit"},
        Failure{"UnknownComponentType",
                {"manager.modules.preload:dq_combine", "manager.components.precreate:dq_combine,Nothing"},
                "manager: no factory for component type 'Nothing'"}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });
}  // namespace
