// The system across hosts: network namespaces on a bridge play the machines
// (naming service and model loader on A, robot and joint controller on B,
// combiner and arm controller on C, recognizer on D, the console and the
// launcher on E), each process started by the launcher through its host's
// prefix (and, on a host of its own, through a real sshd). Keys 1 and 3 converge as on one machine; then the link faults: a
// partition between B and C, a delayed link on C, and C's processes killed
// and restarted there, after which the console servos again.
#include "LaunchedSystem.h"
#include "TestHosts.h"

#include <testing/ChildProcess.h>
#include <testing/RunFolder.h>
#include <testing/Text.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <thread>

namespace ostra::test
{
namespace
{
const double kMoveTimeoutS = 60.0;
const std::vector<std::string> kHosts = {"A", "B", "C", "D", "E"};
// Which host each process of the default deployment runs on.
const std::map<std::string, std::string> kPlacement = {{"modelloader", "A"}, {"robot", "B"}, {"joint", "B"},
                                                       {"combiner", "C"},    {"arm", "C"},   {"recognizer", "D"},
                                                       {"console", "E"},     {"viewer", "E"}};

void pause(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

class Hosts : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    if (!net.available())
      GTEST_SKIP() << "no test hosts: " << net.reason();
    LaunchOptions options;
    options.naming = net.address("A") + ":2809";
    options.deployment = net.deployment(kPlacement, "A");
    options.prefix = {"ip", "netns", "exec", "ostra-t" + std::to_string(getpid()) + "-E"};
    sys = std::make_unique<LaunchedSystem>(options);
    ASSERT_TRUE(sys->waitForPrompt(1, 120.0)) << sys->launcher().describe();
  }

  void expectKeys1And3Converge() { EXPECT_EQ(servoKeys1And3(*sys, model, kMoveTimeoutS), ""); }

  // Key 1, until its move from the start posture to the initial pose runs at speed.
  void startTheMoveToTheInitialPose()
  {
    ASSERT_TRUE(pollUntil([&] { return sys->measured().size() == 9; }, kMoveTimeoutS));
    const double elbow = sys->measured().at(4);
    ASSERT_TRUE(sys->key("1")) << sys->launcher().describe();
    ASSERT_TRUE(pollUntil([&] { return std::abs(sys->measured().at(4) - elbow) > 0.3; }, kMoveTimeoutS));
  }

  // From the first joint controller step without a new command on, watches
  // the robot's angles for `seconds` and expects no joint to move further than
  // one 1 ms cycle of the last velocity command.
  void expectTheRobotHolds(double seconds)
  {
    const std::size_t fresh = occurrences(sys->output("joint"), "No input data");
    ASSERT_TRUE(pollUntil([&] { return occurrences(sys->output("joint"), "No input data") > fresh; }, 5.0));
    const std::vector<double> q0 = sys->measured();
    const std::vector<double> dq0 = lastLogLine(sys->logPath("joint", "log_dq_ref_out.dat"), 9);
    ASSERT_EQ(q0.size(), 9u);
    ASSERT_EQ(dq0.size(), 9u);
    std::vector<double> moved(9, 0.0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end)
    {
      const std::vector<double> q = sys->measured();
      for (std::size_t j = 0; j < q.size() && j < 9; ++j)
        moved[j] = std::max(moved[j], std::abs(q[j] - q0[j]));
      pause(0.01);
    }
    for (int j = 0; j < 9; ++j)
      // Logged angles carry 5 significant digits.
      EXPECT_LE(moved[j], std::abs(dq0[j]) * 0.001 + 2e-4 * std::max(1.0, std::abs(q0[j]))) << "joint " << j;
  }

  // True once the joint controller has found a new command in every step of
  // 0.2 s ("No input data" otherwise), within timeout_s.
  bool chainRunsWithin(double timeout_s)
  {
    return pollUntil(
        [&] {
          const std::size_t before = occurrences(sys->output("joint"), "No input data");
          pause(0.2);
          return occurrences(sys->output("joint"), "No input data") == before;
        },
        timeout_s);
  }

  // launch.py rewire|restart NAMES (blank-separated) for the running system,
  // from the launcher's host; "" when it succeeded.
  std::string launcherCommand(const std::string& command, const std::string& names)
  {
    std::vector<std::string> words = {command};
    std::istringstream in(names);
    for (std::string w; in >> w;)
      words.push_back(w);
    return sys->launcherCommand(words, nullptr, net.inHost("E", {}));
  }

  // The published object reference of a component, as catior prints it.
  std::string publishedProfiles(const std::string& host, const std::string& instance)
  {
    const std::string path = net.hostName(host) + ".host_cxt/" + instance + ".rtc";
    ChildProcess resolve(net.inHost("E", {"nameclt", "-ORBInitRef",
                                          "NameService=corbaloc::" + net.address("A") + ":2809/NameService",
                                          "resolve", path}));
    resolve.wait(30.0);
    const std::vector<std::string> said = lines(resolve.output());
    if (said.empty() || said.back().rfind("IOR:", 0) != 0)
      return "";
    ChildProcess catior({"catior", said.back()});
    catior.wait(30.0);
    return catior.output();
  }

  TestHosts net{kHosts};
  std::unique_ptr<LaunchedSystem> sys;
  RobotModel model;
};

TEST_F(Hosts, KeysConvergeAndPeersOnOtherHostsAreHandedTcpFirst)
{
  expectKeys1And3Converge();
  // Each process runs in its host's namespace.
  for (const auto& [name, host] : kPlacement)
  {
    const std::vector<pid_t> in_host = net.processes(host);
    EXPECT_NE(std::find(in_host.begin(), in_host.end(), sys->pid(name)), in_host.end()) << name << " not on " << host;
  }
  // The joint controller on B: its first address is B's, and its unix socket
  // is offered for B's own name only, which no peer on another host has.
  const std::string profiles = publishedProfiles("B", "Ostra_Controller0");
  ASSERT_FALSE(profiles.empty());
  const std::size_t tcp = profiles.find("IIOP 1.2 " + net.address("B") + " ");
  ASSERT_NE(tcp, std::string::npos) << profiles;
  EXPECT_EQ(profiles.find("IIOP 1.2 127.0.0.1"), std::string::npos) << profiles;
  const std::size_t unix_socket = profiles.find("TAG_OMNIORB_UNIX_TRANS ");
  ASSERT_NE(unix_socket, std::string::npos) << profiles;
  EXPECT_EQ(profiles.compare(unix_socket + 23, net.hostName("B").size() + 1, net.hostName("B") + " "), 0)
      << profiles;
}
TEST_F(Hosts, PartitionBetweenBAndCHoldsTheRobotAndTheChainComesBack)
{
  startTheMoveToTheInitialPose();
  const auto before = sys->pids();
  net.partition("B", "C", true);
  expectTheRobotHolds(2.0);
  net.partition("B", "C", false);
  if (!chainRunsWithin(1.0))
  {
    // The connectors between B and C were dropped: made again, no process restarted.
    const std::string failed = launcherCommand("rewire", "combiner");
    EXPECT_EQ(failed, "");
    EXPECT_TRUE(chainRunsWithin(2.0));
  }
  // The whole chain serves again: key 4 stops what is left of the cut move,
  // so that key 1 plans it anew.
  ASSERT_TRUE(sys->key("4")) << sys->launcher().describe();
  pause(0.3);
  expectKeys1And3Converge();
  EXPECT_EQ(sys->pids(), before);
  for (const auto& [name, pid] : before)
    EXPECT_TRUE(processAlive(pid)) << name;
}

TEST_F(Hosts, DelayedLinkOfCStillConverges)
{
  net.delay("C", 1, 0.2);
  // A TCP handshake from C crosses the delayed link twice.
  const char* handshake_ms =
      "import socket,statistics,sys,time\n"
      "t=[]\n"
      "for _ in range(9):\n"
      "  s=time.monotonic(); socket.create_connection((sys.argv[1],2809),5).close(); t.append(time.monotonic()-s)\n"
      "print(1000*statistics.median(t))\n";
  ChildProcess probe(net.inHost("C", {"/usr/bin/python3", "-c", handshake_ms, net.address("A")}));
  ASSERT_NE(probe.wait(60.0), -1);
  EXPECT_GE(std::atof(probe.output().c_str()), 1.2) << probe.describe();  // 0.3 ms without the filter's delay
  expectKeys1And3Converge();
}

TEST_F(Hosts, KilledProcessesOfCLeaveBHoldingAreReportedAndRestartedThere)
{
  startTheMoveToTheInitialPose();
  net.signalAll("C", SIGKILL);
  expectTheRobotHolds(1.0);
  for (const char* name : {"robot", "joint", "modelloader", "recognizer", "console"})
    EXPECT_TRUE(processAlive(sys->pid(name))) << name;
  for (const char* name : {"combiner", "arm"})
  {
    const std::string line = std::string(name) + " on host C (" + net.address("C") + ") was killed by SIGKILL; see ";
    EXPECT_TRUE(pollUntil([&] { return sys->launcher().output().find(line) != std::string::npos; }, 5.0))
        << sys->launcher().output();
  }
  // Restarted on C through the launcher, the chain runs again.
  EXPECT_EQ(launcherCommand("restart", "combiner arm"), "");
  const std::vector<pid_t> on_c = net.processes("C");
  for (const char* name : {"combiner", "arm"})
    EXPECT_NE(std::find(on_c.begin(), on_c.end(), sys->pid(name)), on_c.end()) << name << " not restarted on C";
  EXPECT_TRUE(chainRunsWithin(5.0)) << "no commands from the restarted chain";
  // The console, waiting for its key all along, reaches the new arm controller.
  ASSERT_TRUE(sys->key("4")) << sys->launcher().describe();
  pause(0.3);
  expectKeys1And3Converge();
  // The end of the run stops the restarted processes on C as well.
  ASSERT_NE(sys->finish(60.0), -1);
  EXPECT_TRUE(pollUntil([&] { return net.processes("C").empty(); }, 10.0));
}

TEST(UnreachableHost, OneLineNamesHostAndComponentAndEverythingStartedIsStopped)
{
  std::string deployment = readFile(std::string(OSTRA_SOURCE_DIR) + "/launcher/local.deploy");
  const std::string recognizer = "component recognizer localhost";
  deployment.replace(deployment.find(recognizer), recognizer.size(), "component recognizer D");
  deployment = "host D 10.250.0.99 ip netns exec ostra-no-such-host\n" + deployment;
  LaunchOptions options;
  options.deployment = deployment;
  LaunchedSystem sys(options);
  const int status = sys.launcher().wait(120.0);
  ASSERT_NE(status, -1) << sys.launcher().describe();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string out = sys.launcher().output();
  const std::string line = "launch failed: recognizer on host D (10.250.0.99) ended with status ";
  const std::size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string said = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(said.find("before MarkerRecognizer0 of recognizer on host D (10.250.0.99) in the naming service: "),
            std::string::npos) << said;
  EXPECT_NE(said.find("ostra-no-such-host"), std::string::npos) << said;  // the prefix's own reason
  const auto started = sys.pids();
  EXPECT_GE(started.size(), 4u);
  for (const auto& [name, pid] : started)
    EXPECT_FALSE(processAlive(pid)) << name << " still runs";
}

// The PID host.sh recorded for `name` on its host; -1 when there is none.
pid_t agentPid(const LaunchedSystem& sys, const std::string& name)
{
  const std::string text = readFile(sys.runDir() + "/components/" + name + "/pid");
  return text.empty() ? -1 : static_cast<pid_t>(std::atol(text.c_str()));
}

std::string programOf(pid_t pid)
{
  char path[4096] = {};
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
  return n > 0 ? std::string(path, n) : "";
}

// Host S reached through a real sshd in its namespace (the default prefix
// "ssh <address>" with the test's own client configuration and key), the
// launcher and the naming service on L; T has no sshd.
TEST(SshHost, StartsOutputStopsAndRestartsThroughSshAndAHostWithoutSshdIsOneLine)
{
  TestHosts net({"L", "S", "T"});
  if (!net.available())
    GTEST_SKIP() << "no test hosts: " << net.reason();
  TestSshd sshd(net, "S");
  ASSERT_TRUE(sshd.available()) << sshd.reason();
  auto record = [&](const std::string& host) {
    std::string line = "host " + host + " " + net.address(host);
    for (const std::string& word : sshd.prefix(net.address(host)))
      line += " " + word;
    return line + "\n";
  };
  LaunchOptions options;
  options.naming = net.address("L") + ":2809";
  options.prefix = net.inHost("L", {});
  options.viewer = false;
  // A plain process, a component and a group (its creation keys carry '?' and
  // '&', which the remote shell must not take).
  options.deployment = "host L " + net.address("L") + "\n" + record("S") + record("T") +
                       "naming L:2809\n"
                       "process modelloader S modelloader/ModelLoader ModelLoader\n"
                       "component robot S standins/robot/RobotSim RobotSim0 exec_cxt.periodic.rate:100\n"
                       "component recognizer S modules/MarkerRecognizer.so MarkerRecognizer0\n"
                       "group vision recognizer\n"
                       "connect robot.q_cur_out recognizer.q_cur_in\n";
  const std::map<std::string, std::string> programs = {
      {"modelloader", "/modelloader/ModelLoader"}, {"robot", "/standins/robot/RobotSim"}, {"vision", "/rtcd/rtcd"}};
  std::map<std::string, pid_t> first;
  {
    LaunchedSystem sys(options);
    ASSERT_TRUE(sys.launcher().waitForOutput("System up in", 60.0)) << sys.launcher().describe();
    const std::vector<pid_t> on_s = net.processes("S");
    for (const auto& [name, program] : programs)
    {
      first[name] = agentPid(sys, name);
      EXPECT_NE(std::find(on_s.begin(), on_s.end(), first[name]), on_s.end()) << name << " not on S";
      EXPECT_EQ(programOf(first[name]), std::string(OSTRA_BINARY_DIR) + program) << name;
    }
    // Output comes back through the ssh session.
    EXPECT_TRUE(pollUntil([&] { return sys.output("modelloader").find("ModelLoader ready") != std::string::npos; },
                          10.0))
        << sys.output("modelloader");
    std::string said;
    ASSERT_EQ(sys.launcherCommand({"restart", "robot", "recognizer"}, &said, net.inHost("L", {})), "");
    for (const char* name : {"robot", "vision"})
    {
      EXPECT_FALSE(processAlive(first[name])) << name << " still runs after its restart";
      const pid_t again = agentPid(sys, name);
      const std::vector<pid_t> now_on_s = net.processes("S");
      EXPECT_NE(again, first[name]) << name;
      EXPECT_NE(std::find(now_on_s.begin(), now_on_s.end(), again), now_on_s.end()) << name << " not again on S";
    }
    // Stopping the launcher ends every process on S, restarted ones too: only
    // the daemon stays.
    const int status = sys.launcher().terminate(SIGINT, 60.0);
    EXPECT_TRUE(WIFEXITED(status)) << sys.launcher().describe();
    EXPECT_TRUE(pollUntil([&] { return net.processes("S") == std::vector<pid_t>{sshd.pid()}; }, 10.0))
        << ::testing::PrintToString(net.processes("S"));
  }
  // A host whose sshd does not run: one line naming host and component, ssh's reason.
  options.deployment = "host L " + net.address("L") + "\n" + record("T") +
                       "naming L:2809\n"
                       "component robot T standins/robot/RobotSim RobotSim0 exec_cxt.periodic.rate:100\n";
  LaunchedSystem sys(options);
  const int status = sys.launcher().wait(60.0);
  ASSERT_NE(status, -1) << sys.launcher().describe();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::vector<std::string> failed = [&] {
    std::vector<std::string> found;
    for (const std::string& line : lines(sys.launcher().output()))
      if (line.rfind("launch failed: ", 0) == 0)
        found.push_back(line);
    return found;
  }();
  ASSERT_EQ(failed.size(), 1u) << sys.launcher().output();
  const std::string where = "robot on host T (" + net.address("T") + ")";
  EXPECT_EQ(failed[0].rfind("launch failed: " + where + " ended with status 255 before RobotSim0 of " + where, 0), 0u)
      << failed[0];
  EXPECT_NE(failed[0].find("Connection refused"), std::string::npos) << failed[0];
}
}  // namespace
}  // namespace ostra::test
