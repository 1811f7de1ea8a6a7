// Figures of the running system (CTest label bench, scripts/bench.sh):
//  - launch to the console's prompt, from the launch command on a built tree;
//  - the control chain's latency, from the joint controller writing q_cur_out
//    to the command computed from that state arriving beside its dq_ref_in
//    (a ChainTap on both ends, served at the chain's real-time priority; no
//    component writes anything different);
//  - the joint controller's steps that found no new command;
//  - the CPU use of each process, stopped (mode 0) and servoing (mode 2).
// Each as median and p99. Prints a table; exits 1 only when the system could
// not be brought up.
#include "LaunchedSystem.h"
#include "ProbeComponents.h"

#include <testing/PeerHost.h>
#include <testing/RunFolder.h>

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace ostra::test;
using Clock = std::chrono::steady_clock;

const int kLaunches = 5;
const double kCpuWindowS = 10.0;

double percentile(std::vector<double> v, double p)
{
  if (v.empty())
    return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t k = static_cast<std::size_t>(std::ceil(p / 100.0 * v.size())) - 1;
  return v[std::min(k, v.size() - 1)];
}

void pause(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The default deployment with a ChainTap added: its state input is connected
// before the combiner's and its command input after the joint controller's, so
// that both flush pushes reach the tap at the ends of the chain.
std::string deploymentWithTap()
{
  std::string text = readFile(std::string(OSTRA_SOURCE_DIR) + "/launcher/local.deploy");
  const auto insert_before = [&](const std::string& anchor, const std::string& line) {
    const std::size_t at = text.find(anchor);
    if (at == std::string::npos)
      throw std::runtime_error("deployment line not found: " + anchor);
    text.insert(at, line + "\n");
  };
  insert_before("console console", "component tap localhost - ChainTap0");
  insert_before("connect joint.q_cur_out", "connect joint.q_cur_out tap.state_in");
  insert_before("# Marker observations.", "connect combiner.dq_ref_out tap.command_in");
  return text;
}

// Per-second CPU use [% of one core] of each process over `window_s`.
std::map<std::string, std::vector<double>> sampleCpu(LaunchedSystem& sys, double window_s)
{
  std::map<std::string, std::vector<double>> samples;
  std::map<std::string, double> last;
  for (const auto& [name, pid] : sys.pids())
    last[name] = cpuSeconds(pid);
  for (int s = 0; s < static_cast<int>(window_s); ++s)
  {
    const auto t0 = Clock::now();
    pause(1.0);
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const auto& [name, pid] : sys.pids())
    {
      const double now = cpuSeconds(pid);
      samples[name].push_back(100.0 * (now - last[name]) / dt);
      last[name] = now;
    }
  }
  return samples;
}

void printCpu(const char* phase, const std::map<std::string, std::vector<double>>& samples)
{
  std::printf("CPU use %s [%% of one core], per-second samples over %.0f s:\n", phase, kCpuWindowS);
  for (const auto& [name, v] : samples)
    std::printf("  %-12s median %6.2f  p99 %6.2f\n", name.c_str(), percentile(v, 50), percentile(v, 99));
}

int launchToPrompt(const char* what, bool through_run_script)
{
  std::vector<double> seconds;
  for (int i = 0; i < kLaunches; ++i)
  {
    LaunchOptions options;
    options.through_run_script = through_run_script;
    const auto t0 = Clock::now();
    LaunchedSystem sys(options);
    if (!sys.waitForPrompt(1, 300.0))
    {
      std::cerr << "the system did not come up: " << sys.launcher().describe() << std::endl;
      return 1;
    }
    seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("%s to the console prompt [s] over %d launches: median %.2f  p99 %.2f\n", what, kLaunches,
              percentile(seconds, 50), percentile(seconds, 99));
  return 0;
}

// The tap is served by this process's broker threads: they run at the
// chain's real-time priority (as the deployment asks of the chain), so the
// instrument does not add a wake-up delay of its own. The calling thread,
// which starts the launcher, stays as it is, so that no child inherits it.
void tapThreadsRealTime(int priority)
{
  sched_param sp{};
  sp.sched_priority = priority;
  const long self = syscall(SYS_gettid);
  int refused = 0;
  if (DIR* dir = opendir("/proc/self/task"))
  {
    while (dirent* entry = readdir(dir))
    {
      const long tid = std::atol(entry->d_name);
      if (tid > 0 && tid != self && sched_setscheduler(static_cast<pid_t>(tid), SCHED_FIFO, &sp) != 0)
        ++refused;
    }
    closedir(dir);
  }
  if (refused != 0)
    std::printf("the tap's threads run with normal scheduling (SCHED_FIFO not permitted)\n");
}

int chainAndCpu()
{
  PeerHost& host = PeerHost::instance();
  ChainTap* tap = host.create<ChainTap>("ChainTap");
  tapThreadsRealTime(40);
  LaunchOptions options;
  options.naming = host.naming().address();
  options.external_naming = true;
  options.deployment = deploymentWithTap();
  LaunchedSystem sys(options);
  if (!sys.waitForPrompt(1, 120.0))
  {
    std::cerr << "the system did not come up: " << sys.launcher().describe() << std::endl;
    return 1;
  }
  printCpu("stopped (mode 0)", sampleCpu(sys, kCpuWindowS));
  sys.key("1");
  pollUntil([&] { return atInitialPose(sys.measured(), 1e-3); }, 60.0);
  sys.key("3");
  pause(2.0);
  printCpu("servoing (mode 2)", sampleCpu(sys, kCpuWindowS));

  const std::vector<double> latency = tap->latencies();
  // Skip the first second: connections still being made, components activated.
  const std::vector<double> settled(latency.begin() + std::min<std::size_t>(latency.size(), 1000), latency.end());
  std::printf("chain latency q_cur_out -> dq_ref_in [us] over %zu steps: median %.1f  p99 %.1f  max %.1f\n",
              settled.size(), percentile(settled, 50), percentile(settled, 99), percentile(settled, 100));
  const std::size_t steps = allLogLines(sys.logPath("joint", "log_q_cur_in.dat"), 9).size();
  const std::string out = sys.output("joint");
  std::size_t without = 0;
  for (std::size_t at = out.find("No input data"); at != std::string::npos; at = out.find("No input data", at + 1))
    ++without;
  std::printf("joint controller steps without a new command: %zu of %zu\n", without, steps);
  return 0;
}
}  // namespace

int main()
{
  if (chainAndCpu() != 0 || launchToPrompt("launch.py", false) != 0)
    return 1;
  // scripts/run.sh builds into build/: timed only when that is this tree.
  if (std::string(OSTRA_BINARY_DIR) == std::string(OSTRA_SOURCE_DIR) + "/build")
    return launchToPrompt("scripts/run.sh (install check, build check, launch)", true);
  std::printf("scripts/run.sh not timed: this tree is not %s/build\n", OSTRA_SOURCE_DIR);
  return 0;
}
