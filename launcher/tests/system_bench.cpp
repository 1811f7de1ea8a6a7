// Figures of the running system (CTest label bench, scripts/bench.sh):
//  - launch to the console's prompt, from the launch command on a built tree;
//  - eight runs side by side: both shipped deployments (one process per
//    component, and joint controller, combiner and arm controller in one host
//    process), each on an idle machine and with every core busy, each with
//    the deployment's hold of the CPUs' wake-up latency and without it (the
//    tap holds the same as the chain). For each, while servoing (mode 2) for
//    30 s: the joint controller's steps per second and overruns (its execution
//    context's count), its steps that found no new command, the control
//    chain's latency from the joint controller writing q_cur_out to the
//    command computed from that state arriving beside its dq_ref_in (a
//    ChainTap on both ends: served at the chain's real-time priority in this
//    process, or loaded into the co-located host process and connected
//    direct; no component writes anything different), and the CPU use of
//    each process and its sum over the chain, also stopped (mode 0); the
//    load average and the wake-up latency in force before each run. Beside
//    each one-process-each run with the hold, the same run with the 3D
//    viewer and two headless Chromium pages watching it (the other runs
//    leave the viewer out), with the frames per second a page draws while
//    its view turns a step every animation frame (5 s before the windows)
//    and while the pages are left alone servoing (they draw only what
//    changed), the stream frames a page receives and the CPU use of the
//    browsers (all their processes); on
//    the idle machine also the viewer with two stream clients that read its
//    whole stream and render nothing (the viewer's own cost to the chain),
//    and two browsers on a viewer whose in-ports are not connected (the
//    browsers' rendering without any sample taken from the chain);
//  - the chain latency and the steps without a new command with the chain on
//    one test host against split over two (network namespaces on a bridge),
//    and split behind 0.5 ms of link delay (skipped, with the reason, where
//    namespaces cannot be made);
//  - the machine's own floor beside them: cyclictest at the chain's priority
//    and period for the same window, idle and with every core busy, with the
//    chain's hold and without it; and the CPU time the hypervisor stole
//    during each window;
//  - joint moves, keys 1 and 5 ten times each, on both deployments, idle and
//    with every core busy beside two more copies of the system moving their
//    arms: the final error (the robot's angles at full precision), the steps
//    lost per move (from the components' counts) and the move's duration
//    against its planned 8000 cycles.
// Prints tables; exits 1 only when the system could not be brought up.
// "launcher_system_bench runs 1 3" makes only those runs of the chain table,
// "launcher_system_bench moves" only the joint moves.
#include "CompetingLoad.h"
#include "LaunchedSystem.h"
#include "MachineFloor.h"
#include "PageSession.h"
#include "ProbeComponents.h"
#include "TestHosts.h"
#include "WebClients.h"

#include <testing/ChildProcess.h>
#include <testing/Components.h>
#include <testing/MachineLoad.h>
#include <testing/PeerHost.h>
#include <testing/RunFolder.h>
#include <testing/Text.h>

#include <rtm/CorbaNaming.h>
#include <rtm/NVUtil.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace ostra::test;
using Clock = std::chrono::steady_clock;

const int kLaunches = 5;
const double kCpuWindowS = 10.0;  // stopped
const double kWindowS = 30.0;     // servoing
const double kFpsProbeS = 5.0;    // a page's frame rate with its view turning
const int kChainPriority = 40;    // SCHED_FIFO, as the deployments run the chain

double percentile(std::vector<double> v, double p)
{
  if (v.empty())
    return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t k = static_cast<std::size_t>(std::ceil(p / 100.0 * v.size())) - 1;
  return v[std::min(k, v.size() - 1)];
}

void pause(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// CPU time [s] of further processes or threads measured beside the system's, by name.
using CpuClocks = std::map<std::string, std::function<double()>>;

// Per-second CPU use [% of one core] of each process over `window_s`.
std::map<std::string, std::vector<double>> sampleCpu(LaunchedSystem& sys, double window_s,
                                                     const CpuClocks& others = {})
{
  const auto read = [&] {
    std::map<std::string, double> seconds;
    for (const auto& [name, pid] : sys.pids())
      seconds[name] = cpuSeconds(pid);
    for (const auto& [name, clock] : others)
      seconds[name] = clock();
    return seconds;
  };
  std::map<std::string, std::vector<double>> samples;
  std::map<std::string, double> last = read();
  for (int s = 0; s < static_cast<int>(window_s); ++s)
  {
    const auto t0 = Clock::now();
    pause(1.0);
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const auto& [name, now] : read())
    {
      samples[name].push_back(100.0 * (now - last[name]) / dt);
      last[name] = now;
    }
  }
  return samples;
}

// CPU time [s] of `root` and every process below it.
double treeCpuSeconds(pid_t root)
{
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* dir = opendir("/proc"))
  {
    while (dirent* entry = readdir(dir))
    {
      const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      if (pid <= 0)
        continue;
      const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos)
        continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2)
        children[parent].push_back(pid);
    }
    closedir(dir);
  }
  double seconds = 0.0;
  std::vector<pid_t> todo = {root};
  while (!todo.empty())
  {
    const pid_t pid = todo.back();
    todo.pop_back();
    seconds += std::max(0.0, cpuSeconds(pid));
    for (const pid_t child : children[pid])
      todo.push_back(child);
  }
  return seconds;
}

std::map<std::string, double> medians(const std::map<std::string, std::vector<double>>& samples)
{
  std::map<std::string, double> out;
  for (const auto& [name, v] : samples)
    out[name] = percentile(v, 50);
  return out;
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

// The overrun count in the profile of a component's own execution context; -1 when unknown.
long overrunsOf(RTC::RTObject_ptr comp)
{
  try
  {
    RTC::ExecutionContextList_var contexts = comp->get_owned_contexts();
    if (contexts->length() == 0)
      return -1;
    RTC::ExecutionContextService_var ec = RTC::ExecutionContextService::_narrow(contexts[0]);
    if (CORBA::is_nil(ec))
      return -1;
    RTC::ExecutionContextProfile_var profile = ec->get_profile();
    const std::string count = NVUtil::toString(profile->properties, "overruns");
    return count.empty() ? -1 : std::stol(count);
  }
  catch (const CORBA::Exception&)
  {
    return -1;
  }
}

// The state count and the latencies [us] a co-located tap wrote at deactivation.
bool tapRecord(const std::string& path, long& states, std::vector<double>& latencies)
{
  const std::vector<std::string> lines = ostra::test::lines(readFile(path));
  if (lines.empty())
    return false;
  states = std::atol(lines[0].c_str());
  for (std::size_t i = 1; i < lines.size(); ++i)
    latencies.push_back(std::atof(lines[i].c_str()));
  return true;
}

// The processes of the 1 kHz chain, whichever deployment.
const char* const kChainProcesses[] = {"robot", "joint", "combiner", "arm", "chain"};

// Who watches the viewer in a run; without watchers there is no viewer.
enum class Watchers
{
  none,
  streamClients,   // two WebSocket clients that read every frame and render nothing
  browsers,        // two headless Chromium pages
  unwiredBrowsers  // two pages on a viewer whose in-ports are not connected
};

bool watchedByBrowsers(Watchers w) { return w == Watchers::browsers || w == Watchers::unwiredBrowsers; }

// True when run `number` is to be made: `only` names it, or is empty.
bool chosen(int number, const std::vector<int>& only)
{
  return only.empty() || std::find(only.begin(), only.end(), number) != only.end();
}

struct ChainRun
{
  bool colocated = false;
  bool busy = false;
  bool hold = false;
  Watchers watchers = Watchers::none;
  double page_fps = NAN;       // frames a page drew per second while its view turned, before the windows
  double still_fps = NAN;      // frames a page drew per second while servoing, its view left alone
  double page_frames_s = NAN;  // stream frames one watcher received per second
  std::string load_before;
  long latency_in_force_us = -1;  // before the run
  bool tap_held = false;
  double steps_per_s = NAN;
  long overruns = -1;
  long steps = 0;
  long without_command = 0;
  double p50 = NAN, p99 = NAN, max = NAN;
  double steal_percent = NAN;  // of all CPU time during the window
  std::map<std::string, double> cpu_stopped, cpu_servoing;  // medians [% of one core]
};

// WebSocket clients that read the viewer's whole stream, each in a thread of
// its own (normal scheduling), and render nothing.
class StreamClients
{
 public:
  StreamClients(unsigned short port, int count)
  {
    for (int i = 0; i < count; ++i)
      m_threads.emplace_back([this, port] { read(port); });
  }
  ~StreamClients()
  {
    m_stop = true;
    for (std::thread& t : m_threads)
      t.join();
  }
  long frames() const { return m_frames; }
  int count() const { return static_cast<int>(m_threads.size()); }
  // CPU time [s] of the reading threads.
  double cpuSeconds()
  {
    double seconds = 0.0;
    for (std::thread& t : m_threads)
    {
      clockid_t clock;
      timespec ts{};
      if (pthread_getcpuclockid(t.native_handle(), &clock) == 0 && clock_gettime(clock, &ts) == 0)
        seconds += ts.tv_sec + 1e-9 * ts.tv_nsec;
    }
    return seconds;
  }

 private:
  void read(unsigned short port)
  {
    try
    {
      viewer_test::StreamReader reader(port);
      while (!m_stop)
      {
        reader.next(std::chrono::milliseconds(2000));
        ++m_frames;
      }
    }
    catch (const std::exception& e)
    {
      if (!m_stop)
        std::fprintf(stderr, "a stream client stopped: %s\n", e.what());
    }
  }

  std::vector<std::thread> m_threads;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_frames{0};
};

// What watches the viewer during a run.
struct Watching
{
  std::vector<std::unique_ptr<viewer_test::PageSession>> pages;
  std::unique_ptr<StreamClients> clients;

  CpuClocks clocks()
  {
    CpuClocks out;
    if (!pages.empty())
      out["browsers (sum)"] = [this] {
        double seconds = 0.0;
        for (const auto& page : pages)
          seconds += treeCpuSeconds(page->pid());
        return seconds;
      };
    if (clients)
      out["stream clients (sum)"] = [this] { return clients->cpuSeconds(); };
    return out;
  }
};

void servoWindow(LaunchedSystem& sys, ChainTap* tap, const std::string& naming, Watching& watching, ChainRun& r);

// The deployment without the connections into the viewer's in-ports.
std::string unwiredViewer(const std::string& deployment)
{
  std::string out;
  for (const std::string& line : ostra::test::lines(deployment))
    if (!(line.rfind("connect ", 0) == 0 && line.find(" viewer.") != std::string::npos))
      out += line + "\n";
  return out;
}

bool runChain(ChainTap* tap, ChainRun& r)
{
  PeerHost& host = PeerHost::instance();
  r.load_before = loadAverage();
  r.latency_in_force_us = cpuLatencyInForceUs();
  BusyCores load(r.busy, std::chrono::seconds(240));
  std::unique_ptr<CpuLatencyHold> instrument_hold;
  if (r.hold)
  {
    instrument_hold = std::make_unique<CpuLatencyHold>(0);
    r.tap_held = instrument_hold->held();
  }
  LaunchOptions options;
  options.naming = host.naming().address();
  options.external_naming = true;
  options.deployment = deploymentWithTap(r.hold, r.colocated);
  if (r.watchers == Watchers::unwiredBrowsers)
    options.deployment = unwiredViewer(options.deployment);
  options.viewer = r.watchers != Watchers::none;
  LaunchedSystem sys(options);
  if (!sys.waitForPrompt(1, 120.0))
  {
    std::cerr << "the system did not come up: " << sys.launcher().describe() << std::endl;
    return false;
  }
  Watching watching;
  for (int i = 0; watchedByBrowsers(r.watchers) && i < 2; ++i)
  {
    watching.pages.push_back(std::make_unique<viewer_test::PageSession>(sys.viewerUrl(), sys.runDir() + "/pages"));
    // Without samples the page shows "no data" but draws as often.
    watching.pages.back()->ask("open", r.watchers == Watchers::unwiredBrowsers ? "any" : "");
  }
  // The frame rate a page can draw: its view turns a step every animation
  // frame, so each is drawn. Before the windows, which see the pages watched.
  if (!watching.pages.empty())
    r.page_fps =
        watching.pages.front()->ask("fps", std::to_string(kFpsProbeS) + " turn", 3 * kFpsProbeS)["rendered"].get<double>();
  if (r.watchers == Watchers::streamClients)
  {
    const std::string& url = sys.viewerUrl();  // http://127.0.0.1:PORT/
    const auto port = static_cast<unsigned short>(std::atoi(url.c_str() + url.rfind(':') + 1));
    watching.clients = std::make_unique<StreamClients>(port, 2);
  }
  r.cpu_stopped = medians(sampleCpu(sys, kCpuWindowS, watching.clocks()));
  servoWindow(sys, tap, host.naming().address(), watching, r);
  return true;
}

// Keys 1 and 3, then the figures of a window of servoing.
void servoWindow(LaunchedSystem& sys, ChainTap* tap, const std::string& naming, Watching& watching, ChainRun& r)
{
  const std::string joint_process = r.colocated ? "chain" : "joint";
  sys.key("1");
  pollUntil([&] { return atInitialPose(sys.measured(), 1e-3); }, 60.0);
  sys.key("3");
  pause(2.0);

  rtctl::RtcClient client(PeerHost::instance().orb(), naming);
  RTC::RTObject_var joint = waitForComponent(client, "Ostra_Controller0");
  RTC::RTObject_var hosted_tap = r.colocated ? waitForComponent(client, "HostTap0") : RTC::RTObject::_nil();
  if (r.colocated)  // its record starts afresh with the window
  {
    rtctl::RtcClient::deactivate(hosted_tap);
    rtctl::RtcClient::activate(hosted_tap);
  }
  const long overruns_before = overrunsOf(joint);
  const long states_before = tap->states();
  const std::size_t latencies_before = tap->latencies().size();
  const std::size_t without_before = occurrences(sys.output(joint_process), "No input data");
  const auto t0 = Clock::now();
  const StealMeter steal;
  // The pages as they are watched: each draws only what changed.
  std::vector<std::thread> page_rates;
  std::vector<double> still_fps(watching.pages.size(), NAN);
  for (std::size_t i = 0; i < watching.pages.size(); ++i)
    page_rates.emplace_back([&, i] {
      const nlohmann::json fps = watching.pages[i]->ask("fps", std::to_string(kWindowS / 2), kWindowS);
      still_fps[i] = fps["rendered"].get<double>();
      if (i == 0)
        r.page_frames_s = fps["streamed"].get<double>();
    });
  const long client_frames_before = watching.clients ? watching.clients->frames() : 0;
  r.cpu_servoing = medians(sampleCpu(sys, kWindowS, watching.clocks()));
  for (std::thread& t : page_rates)
    t.join();
  if (!still_fps.empty())
    r.still_fps = std::accumulate(still_fps.begin(), still_fps.end(), 0.0) / still_fps.size();
  const double window_s = std::chrono::duration<double>(Clock::now() - t0).count();
  r.steal_percent = steal.percent();
  if (watching.clients)
    r.page_frames_s = (watching.clients->frames() - client_frames_before) / window_s / watching.clients->count();
  const long overruns_after = overrunsOf(joint);
  std::vector<double> latency;
  if (r.colocated)
  {
    const std::string record = sys.logPath("tap", "chain_latency_us.txt");
    rtctl::RtcClient::deactivate(hosted_tap);
    if (!pollUntil([&] { return tapRecord(record, r.steps, latency); }, 10.0))
      std::cerr << "no record of the co-located tap in " << record << std::endl;
  }
  else
  {
    r.steps = tap->states() - states_before;
    latency = tap->latencies(latencies_before);
  }
  r.steps_per_s = r.steps / window_s;
  r.overruns = overruns_before < 0 || overruns_after < 0 ? -1 : overruns_after - overruns_before;
  r.without_command = static_cast<long>(occurrences(sys.output(joint_process), "No input data") - without_before);
  r.p50 = percentile(latency, 50);
  r.p99 = percentile(latency, 99);
  r.max = percentile(latency, 100);
  // The next launch activates the tap again.
  rtctl::RtcClient::deactivate(tap->getObjRef());
}

std::string formatted(double v, const char* format)
{
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// One row of a table whose columns are runs.
template <class Run>
void printRow(const std::vector<Run>& runs, const char* what, const std::function<std::string(const Run&)>& cell)
{
  std::printf("  %-34s", what);
  for (const Run& r : runs)
    std::printf(" %16s", cell(r).c_str());
  std::printf("\n");
}

void printRuns(const std::vector<ChainRun>& runs)
{
  const auto row = [&](const char* what, const std::function<std::string(const ChainRun&)>& cell) {
    printRow(runs, what, cell);
  };
  std::printf("The control chain servoing (mode 2) for %.0f s, runs side by side:\n", kWindowS);
  row("deployment", [](const ChainRun& r) { return std::string(r.colocated ? "co-located" : "one each"); });
  row("machine", [](const ChainRun& r) { return std::string(r.busy ? "all cores busy" : "idle"); });
  row("wake-up latency hold (chain, tap)", [](const ChainRun& r) {
    return std::string(!r.hold ? "none" : r.tap_held ? "0 us, 0 us" : "0 us, refused");
  });
  row("viewer", [](const ChainRun& r) {
    return std::string(r.watchers == Watchers::none              ? "none"
                       : r.watchers == Watchers::unwiredBrowsers ? "in-ports unwired"
                                                                 : "in-ports wired");
  });
  row("watching it", [](const ChainRun& r) {
    return std::string(r.watchers == Watchers::none            ? "-"
                       : r.watchers == Watchers::streamClients ? "2 stream clients"
                                                               : "2 browsers");
  });
  row("load average before", [](const ChainRun& r) { return r.load_before; });
  row("latency in force before [us]", [](const ChainRun& r) { return std::to_string(r.latency_in_force_us); });
  row("joint controller steps/s", [&](const ChainRun& r) { return formatted(r.steps_per_s, "%.1f"); });
  row("joint controller overruns", [](const ChainRun& r) { return std::to_string(r.overruns); });
  row("steps without a new command", [](const ChainRun& r) {
    return std::to_string(r.without_command) + " of " + std::to_string(r.steps);
  });
  row("chain latency median [us]", [&](const ChainRun& r) { return formatted(r.p50, "%.1f"); });
  row("chain latency p99 [us]", [&](const ChainRun& r) { return formatted(r.p99, "%.1f"); });
  row("chain latency max [us]", [&](const ChainRun& r) { return formatted(r.max, "%.1f"); });
  row("CPU time stolen (hypervisor) [%]", [&](const ChainRun& r) { return formatted(r.steal_percent, "%.2f"); });
  row("page frames drawn/s, view turned",
      [&](const ChainRun& r) { return watchedByBrowsers(r.watchers) ? formatted(r.page_fps, "%.1f") : "-"; });
  row("page frames drawn/s, watched",
      [&](const ChainRun& r) { return watchedByBrowsers(r.watchers) ? formatted(r.still_fps, "%.1f") : "-"; });
  row("stream frames/s a watcher gets", [&](const ChainRun& r) {
    return r.watchers != Watchers::none ? formatted(r.page_frames_s, "%.1f") : "-";
  });
  for (const auto& [phase, stopped] : {std::make_pair("stopped", true), std::make_pair("servoing", false)})
  {
    std::printf("  CPU use %s [%% of one core], median of per-second samples:\n", phase);
    std::map<std::string, bool> names;
    for (const ChainRun& r : runs)
      for (const auto& entry : r.cpu_stopped)
        names[entry.first] = true;
    for (const auto& entry : names)
    {
      const std::string name = entry.first;
      row(("    " + name).c_str(), [&](const ChainRun& r) {
        const auto& cpu = stopped ? r.cpu_stopped : r.cpu_servoing;
        const auto it = cpu.find(name);
        return it == cpu.end() ? std::string("-") : formatted(it->second, "%.2f");
      });
    }
    row("    sum over the chain's processes", [&](const ChainRun& r) {
      const auto& cpu = stopped ? r.cpu_stopped : r.cpu_servoing;
      double sum = 0.0;
      for (const char* name : kChainProcesses)
        if (cpu.count(name) != 0)
          sum += cpu.at(name);
      return formatted(sum, "%.2f");
    });
  }
}

struct FloorRun
{
  bool busy = false;
  bool hold = false;
  std::string load_before;
  long latency_in_force_us = -1;
  double steal_percent = NAN;
  CyclicFloor figures;
};

// cyclictest beside the chain's runs, numbered after them: what this machine
// gives a bare 1 kHz thread at the chain's priority, nothing else of ours running.
int machineFloor(int number, const std::vector<int>& only)
{
  std::vector<FloorRun> runs;
  for (const bool busy : {false, true})
    for (const bool hold : {true, false})
    {
      if (!chosen(++number, only))
        continue;
      std::printf("run %d: cyclictest, %s, %s the wake-up latency hold ...\n", number,
                  busy ? "all cores busy" : "idle", hold ? "with" : "without");
      std::fflush(stdout);
      FloorRun r;
      r.busy = busy;
      r.hold = hold;
      r.load_before = loadAverage();
      r.latency_in_force_us = cpuLatencyInForceUs();
      BusyCores load(busy, std::chrono::seconds(120));
      const StealMeter steal;
      r.figures = runCyclictest(kChainPriority, 1000, static_cast<int>(kWindowS), hold);
      r.steal_percent = steal.percent();
      if (!r.figures.ran)
      {
        std::printf("the machine's floor not measured: %s\n", r.figures.failure.c_str());
        return 0;
      }
      runs.push_back(r);
    }
  if (runs.empty())
    return 0;
  const auto row = [&](const char* what, const std::function<std::string(const FloorRun&)>& cell) {
    printRow(runs, what, cell);
  };
  std::printf("The machine's floor: cyclictest, one thread at SCHED_FIFO %d woken every 1 ms (absolute clock), "
              "memory locked, for %.0f s:\n", kChainPriority, kWindowS);
  row("machine", [](const FloorRun& r) { return std::string(r.busy ? "all cores busy" : "idle"); });
  row("wake-up latency hold", [](const FloorRun& r) { return std::string(r.hold ? "0 us" : "none"); });
  row("load average before", [](const FloorRun& r) { return r.load_before; });
  row("latency in force before [us]", [](const FloorRun& r) { return std::to_string(r.latency_in_force_us); });
  row("wake-ups", [](const FloorRun& r) { return std::to_string(r.figures.wakeups); });
  row("wake-ups > 1 period late", [](const FloorRun& r) { return std::to_string(r.figures.late); });
  row("overruns (counted as the chain's)", [](const FloorRun& r) { return std::to_string(r.figures.overruns); });
  row("wake-up latency median [us]", [](const FloorRun& r) { return formatted(r.figures.p50_us, "%.0f"); });
  row("wake-up latency p99 [us]", [](const FloorRun& r) { return formatted(r.figures.p99_us, "%.0f"); });
  row("wake-up latency max [us]", [](const FloorRun& r) { return formatted(r.figures.max_us, "%.0f"); });
  row("cyclictest's CPU [% of a core]", [](const FloorRun& r) { return formatted(r.figures.cpu_percent, "%.2f"); });
  row("CPU time stolen (hypervisor) [%]", [](const FloorRun& r) { return formatted(r.steal_percent, "%.2f"); });
  std::fflush(stdout);
  return 0;
}

// `only`: the numbers of the runs to make (as printed); empty: all of them.
int chainAndCpu(const std::vector<int>& only = {})
{
  ChainTap* tap = PeerHost::instance().create<ChainTap>("ChainTap");
  tapThreadsRealTime(kChainPriority);
  std::vector<ChainRun> runs;
  int number = 0;
  for (const bool busy : {false, true})
    for (const bool hold : {true, false})
      for (const bool colocated : {false, true})
        for (const Watchers watchers :
             {Watchers::none, Watchers::streamClients, Watchers::browsers, Watchers::unwiredBrowsers})
        {
          // The viewer beside the one-process-each run with the hold; the
          // stream clients and the unwired viewer, which show the cause of a
          // difference, on the idle machine only.
          if (watchers != Watchers::none &&
              (colocated || !hold || (busy && watchers != Watchers::browsers)))
            continue;
          if (!chosen(++number, only))
            continue;
          ChainRun r;
          r.colocated = colocated;
          r.busy = busy;
          r.hold = hold;
          r.watchers = watchers;
          const char* const viewer[] = {"no viewer", "the viewer with two stream clients",
                                        "the viewer with two browsers",
                                        "the viewer with two browsers, its in-ports unwired"};
          std::printf("run %d: %s, %s, %s the wake-up latency hold, %s ...\n", number,
                      colocated ? "co-located" : "one process each", busy ? "all cores busy" : "idle",
                      hold ? "with" : "without", viewer[static_cast<int>(watchers)]);
          std::fflush(stdout);
          if (!runChain(tap, r))
            return 1;
          runs.push_back(r);
        }
  if (!runs.empty())
    printRuns(runs);
  return machineFloor(number, only);
}
// The chain across test hosts (network namespaces on a bridge): every
// process on a host of its own as in launcher_hosts_test, the robot and the
// joint controller on B; the combiner and the arm controller on B too (one
// host), or on C (two hosts), or on C behind 0.5 ms of link delay a direction
// (1 ms towards C: the filter counts whole milliseconds). The tap
// sits on B, beside the joint controller. Runs in a child process of its own,
// which enters B's namespace before its broker starts.
int hostsChain()
{
  const std::vector<std::string> names = {"A", "B", "C", "D", "E"};
  TestHosts net(names);
  if (!net.available())
  {
    std::printf("the chain across hosts not measured: %s\n", net.reason().c_str());
    return 0;
  }
  if (!net.join("B"))
  {
    std::printf("the chain across hosts not measured: cannot enter host B\n");
    return 0;
  }
  PeerHost::listenOn(net.address("B") + ":");
  PeerHost& host = PeerHost::instance();
  ChainTap* tap = host.create<ChainTap>("ChainTap");
  tapThreadsRealTime(kChainPriority);
  const std::string naming = net.address("A") + ":2809";
  struct Layout
  {
    const char* label;
    const char* chain_host;  // of the combiner and the arm controller
    bool delayed;            // C's link: 0.5 ms a direction on average (1 ms one way)
    ChainRun figures;
  };
  std::vector<Layout> layouts = {{"B and C on one host", "B", false, {}},
                                 {"B and C on two hosts", "C", false, {}},
                                 {"two hosts, C's link +0.5 ms", "C", true, {}}};
  for (Layout& layout : layouts)
  {
    std::printf("hosts run: %s ...\n", layout.label);
    std::fflush(stdout);
    if (layout.delayed)
      net.delay("C", 1, 0.0, true);
    const std::map<std::string, std::string> placement = {
        {"modelloader", "A"}, {"robot", "B"}, {"joint", "B"}, {"combiner", layout.chain_host},
        {"arm", layout.chain_host}, {"recognizer", "D"}, {"console", "E"}};
    LaunchOptions options;
    options.naming = naming;
    options.deployment = withTap(net.deployment(placement, "A"), true, false, "B");
    options.prefix = net.inHost("E", {});
    layout.figures.load_before = loadAverage();
    LaunchedSystem sys(options);
    // The launcher looks for the tap in the system's naming service.
    RTC::CorbaNaming system_naming(host.orb(), naming.c_str());
    RTC::RTObject_var tap_ref = tap->getObjRef();
    const bool bound = pollUntil(
        [&] {
          try
          {
            system_naming.rebindByString("ChainTap0.rtc", tap_ref.in(), true);
            return true;
          }
          catch (const CORBA::Exception&)
          {
            return !sys.launcher().running();
          }
        },
        60.0);
    if (!bound || !sys.waitForPrompt(1, 120.0))
    {
      std::cerr << "the system did not come up: " << sys.launcher().describe() << std::endl;
      return 1;
    }
    Watching nobody;
    servoWindow(sys, tap, naming, nobody, layout.figures);
  }
  std::printf("The chain across hosts, servoing (mode 2) for %.0f s, runs side by side:\n", kWindowS);
  std::printf("  %-30s %6s %9s %9s %9s %22s %8s %9s\n", "layout", "load", "p50 [us]", "p99 [us]", "max [us]",
              "steps without command", "steps/s", "overruns");
  for (const Layout& l : layouts)
    std::printf("  %-30s %6s %9.1f %9.1f %9.1f %12ld of %7ld %8.1f %9ld\n", l.label, l.figures.load_before.c_str(),
                l.figures.p50, l.figures.p99, l.figures.max, l.figures.without_command, l.figures.steps,
                l.figures.steps_per_s, l.figures.overruns);
  std::fflush(stdout);
  return 0;
}
}  // namespace

// ---- joint moves: where they end, what they lose, how long they take -------

// One joint move's figures.
struct MoveRecord
{
  double error_rad = NAN;     // the arm joints' largest distance from the target, full precision
  double lost = NAN;          // steps lost: stale measured angles, no new command, commands replaced
  double duration = NAN;      // arm cycles from the move's first to its last non-zero command, over 8000
  std::string failure;        // moveByKey's message, "" when within kMoveTolerance
};

// The arm controller's commands logged after cycle `after`, with their counters.
std::vector<std::pair<long, bool>> movingCycles(const std::string& log, long after)
{
  std::vector<std::pair<long, bool>> cycles;
  for (const std::string& line : lines(readFile(log)))
  {
    std::stringstream items(line);
    std::string item;
    long cycle = -1;
    bool moving = false;
    for (int k = 0; std::getline(items, item, ','); ++k)
      if (k == 0)
        cycle = std::atol(item.c_str());
      else
        moving = moving || std::strtod(item.c_str(), nullptr) != 0.0;
    if (cycle > after)
      cycles.emplace_back(cycle, moving);
  }
  return cycles;
}

// Keys 1 and 5 in turn, `pairs` of each, every move from where the last one ended.
std::vector<MoveRecord> measureMoves(LaunchedSystem& sys, int pairs)
{
  const auto lost = [&] {
    return sys.count("Ostra_Controller0", "stale_state_steps") + sys.count("Ostra_Controller0", "stale_command_steps") +
           sys.count("RobotSim0", "commands_replaced");
  };
  const std::string arm_log = sys.logPath("arm", "log_dq_ref_out.dat");
  std::vector<MoveRecord> moves;
  for (int k = 0; k < 2 * pairs; ++k)
  {
    const bool initial = k % 2 == 0;
    const double(&target)[6] = initial ? kInitialPose : kOffPose;
    MoveRecord m;
    const long lost_before = lost();
    long cycle_before = -1;
    lastLogLine(arm_log, 6, &cycle_before);
    m.failure = moveByKey(sys, initial ? "1" : "5", target, 90.0);
    m.error_rad = armDistance(sys.exactMeasured(), target);
    m.lost = static_cast<double>(lost() - lost_before);
    long first = -1, last = -1;
    for (const auto& [cycle, moving] : movingCycles(arm_log, cycle_before))
      if (moving)
      {
        first = first < 0 ? cycle : first;
        last = cycle;
      }
    if (first >= 0)
      m.duration = static_cast<double>(last - first + 1) / 8000.0;
    moves.push_back(m);
  }
  return moves;
}

int jointMoves()
{
  struct Cell
  {
    const char* deployment;
    bool loaded;
    std::vector<MoveRecord> moves;
    std::string load;
  };
  std::vector<Cell> cells;
  for (const char* file : {"local.deploy", "local-colocated.deploy"})
    for (bool loaded : {false, true})
    {
      Cell cell{file, loaded, {}, ""};
      LaunchOptions options;
      options.viewer = false;
      options.deployment = shippedDeployment(file);
      LaunchedSystem sys(options);
      if (!sys.waitForPrompt(1, 120.0))
      {
        std::cerr << "system did not come up: " << sys.launcher().describe() << std::endl;
        return 1;
      }
      std::unique_ptr<CompetingLoad> load;
      if (loaded)
        load = std::make_unique<CompetingLoad>(true, 2, std::chrono::seconds(900));
      cell.load = (load ? load->describe() : std::string("idle")) + ", load average " + loadAverage();
      cell.moves = measureMoves(sys, 10);
      cells.push_back(cell);
      std::printf("joint moves, %s, %s: done\n", file, cell.load.c_str());
      std::fflush(stdout);
    }

  std::printf("\nJoint moves, keys 1 and 5 ten times each (8 s quintic moves), per deployment and machine load:\n");
  std::printf("%-24s %-40s %-23s %-17s %-21s %s\n", "deployment", "beside", "final error med/max", "lost/move med/max",
              "duration/plan med/max", "beyond 1e-4");
  for (const Cell& c : cells)
  {
    std::vector<double> error, lost, duration;
    int beyond = 0;
    for (const MoveRecord& m : c.moves)
    {
      error.push_back(m.error_rad);
      lost.push_back(m.lost);
      duration.push_back(m.duration);
      beyond += !m.failure.empty();
    }
    std::printf("%-24s %-40s %9.2e / %9.2e %7.0f / %7.0f %9.4f / %9.4f %d of %zu\n", c.deployment, c.load.c_str(),
                percentile(error, 50), percentile(error, 100), percentile(lost, 50), percentile(lost, 100),
                percentile(duration, 50), percentile(duration, 100), beyond, c.moves.size());
    for (const MoveRecord& m : c.moves)
      if (!m.failure.empty())
        std::printf("  %s\n", m.failure.c_str());
  }
  std::printf("(final error: the robot's angles read at full precision after the move; lost: the joint controller's\n"
              " steps with stale angles or without a new command and the robot's replaced commands during the move;\n"
              " duration: arm controller cycles from the move's first to its last non-zero command over the 8000\n"
              " planned, so settling shows as the excess)\n");
  return 0;
}

int main(int argc, char** argv)
{
  if (argc == 2 && std::string(argv[1]) == "hosts")
    return hostsChain();
  if (argc == 2 && std::string(argv[1]) == "moves")
    return jointMoves();
  if (argc > 2 && std::string(argv[1]) == "runs")  // only these runs of the chain, e.g. "runs 1 3"
  {
    std::vector<int> only;
    for (int i = 2; i < argc; ++i)
      only.push_back(std::atoi(argv[i]));
    return chainAndCpu(only);
  }
  if (chainAndCpu() != 0 || jointMoves() != 0 || launchToPrompt("launch.py", false) != 0)
    return 1;
  {
    // Its own process: it enters a host's namespace before its broker starts.
    ChildProcess hosts({argv[0], "hosts"});
    const int status = hosts.wait(1200.0);
    std::printf("%s", hosts.output().c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
      std::cerr << "the chain across hosts failed: " << hosts.describe() << std::endl;
      return 1;
    }
  }
  // scripts/run.sh builds into build/: timed only when that is this tree.
  if (std::string(OSTRA_BINARY_DIR) == std::string(OSTRA_SOURCE_DIR) + "/build")
    return launchToPrompt("scripts/run.sh (install check, build check, launch)", true);
  std::printf("scripts/run.sh not timed: this tree is not %s/build\n", OSTRA_SOURCE_DIR);
  return 0;
}
