// Benchmark of the recording tools (label bench, scripts/bench.sh):
// 1. the launched system servoing in mode 2 with a chain tap, in windows
//    without and with `rtctl record` on three 1 kHz ports, alternating: the
//    chain latency (joint controller q_cur_out to the command beside its
//    dq_ref_in) median and p99 per window, the recorder's CPU and its drops;
// 2. `rtctl replay --rate 0` of 9-double samples into an in-port of this
//    process: samples per second (target: at least 20 000).
// Figures are medians over the windows of one run, with the load average.
#include "LaunchedSystem.h"
#include "ProbeComponents.h"

#include <rtctl/Recording.h>

#include <testing/Binaries.h>
#include <testing/Components.h>
#include <testing/MachineLoad.h>
#include <testing/PeerHost.h>
#include <testing/RunFolder.h>
#include <testing/SampleRecorder.h>

#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

namespace ostra::test
{
namespace
{
constexpr double kWindowS = 10.0;
constexpr int kWindowPairs = 3;
constexpr int kReplaySamples = 60000;
constexpr int kReplayRuns = 5;

// Takes a copy because it sorts. The index is p percent of the size, rounded down: the median of 5
// values is number 2 counted from 0, and of 4 values the upper of the middle two. The min() keeps
// p = 100 inside the vector.
double percentile(std::vector<double> v, double p)
{
  // NAN rather than 0, so that a window without samples does not look like a very fast one.
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) { return percentile(std::move(v), 50); }

// Counts what arrives on its TimedDoubleSeq in-port and when the first and
// the last sample came.
class ReplaySink : public RTC::DataFlowComponentBase
{
 public:
  explicit ReplaySink(RTC::Manager* manager) : RTC::DataFlowComponentBase(manager), m_inIn("in", m_in) {}
  RTC::ReturnCode_t onInitialize() override
  {
    addInPort("in", m_inIn);
    // The listener fires when a sample is written to the port's buffer, so nothing has to read the
    // port. The false keeps the port from deleting the listener, which is a member here.
    m_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &arrivals, false);
    return RTC::RTC_OK;
  }
  SampleRecorder<RTC::TimedDoubleSeq> arrivals{Recording::LastSample};

 private:
  RTC::TimedDoubleSeq m_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_inIn;
};

// The results of one measuring window. The recorder fields keep NAN and an empty text in windows
// without a recorder.
struct Window
{
  bool recording;
  double p50_us, p99_us;
  double recorder_cpu_percent = NAN;
  std::string recorder_output;
};

int recordWhileServoing()
{
  PeerHost& host = PeerHost::instance();
  ChainTap* tap = host.create<ChainTap>("ChainTap");
  const std::string load = loadAverage();
  LaunchOptions options;
  options.naming = host.naming().address();
  options.external_naming = true;
  options.deployment = deploymentWithTap(true, false);
  LaunchedSystem sys(options);
  if (!sys.waitForPrompt(1, 120.0))
  {
    std::cerr << "the system did not come up: " << sys.launcher().describe() << std::endl;
    return 1;
  }
  sys.key("1");
  pollUntil([&] { return atInitialPose(sys.measured(), 1e-3); }, 60.0);
  sys.key("3");
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::vector<Window> windows;
  // Odd windows record and even ones do not. Alternating spreads a slow drift of the machine's
  // load over both kinds, instead of charging it to one.
  for (int i = 0; i < 2 * kWindowPairs; ++i)
  {
    Window w{i % 2 == 1, NAN, NAN, NAN, {}};
    std::unique_ptr<ChildProcess> recorder;
    // The tap keeps collecting through all windows, so the current size marks where this window's
    // latencies begin.
    const std::size_t from = tap->latencies().size();
    double cpu_before = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (w.recording)
    {
      recorder = std::make_unique<ChildProcess>(std::vector<std::string>{
          rtctlBinary(), "-n", host.naming().address(), "record", "-o",
          sys.runDir() + "/bench" + std::to_string(i) + ".rec", "RobotSim0:q_cur_out", "dq_combine0:q_arm_cur_out",
          "RelativePositionControl0:dq_ref_out", "--duration", std::to_string(kWindowS)});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // connected
      // Read after the connection pause, so that the recorder's start-up is not charged to
      // recording.
      cpu_before = cpuSeconds(recorder->pid());
    }
    // With a recorder the latencies count from here, leaving out those taken while it started and
    // connected.
    const std::size_t measured_from = tap->latencies().size();
    // Half a second of connecting plus these 9 s ends before the recorder's 10 s are over, so the
    // process still exists when its CPU time is read again.
    std::this_thread::sleep_for(std::chrono::duration<double>(kWindowS - 1.0));
    const std::vector<double> latency = tap->latencies(w.recording ? measured_from : from);
    if (w.recording)
    {
      const double cpu_after = cpuSeconds(recorder->pid());
      // t0 lies before the recorder's start, so the pause of 0.5 s is taken off to match the span
      // since cpu_before. At 0.9 CPU seconds over 9 s the result is 10 percent.
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - 0.5;
      w.recorder_cpu_percent = 100.0 * (cpu_after - cpu_before) / elapsed;
      // Waiting for the exit completes the output and keeps this recorder from running into the
      // next window, which is measured without one.
      recorder->wait(30.0);
      w.recorder_output = recorder->output() + recorder->errors();
    }
    w.p50_us = percentile(latency, 50);
    w.p99_us = percentile(latency, 99);
    windows.push_back(w);
  }
  std::printf("recorder on 3 ports at 1 kHz while servoing, %d windows of %.0f s each way, load before: %s\n",
              kWindowPairs, kWindowS, load.c_str());
  // Indexed by the recording flag: 0 without the recorder, 1 with it.
  std::vector<double> p50[2], p99[2], cpu;
  for (const Window& w : windows)
  {
    std::printf("  %-16s chain latency median %6.1f us  p99 %6.1f us", w.recording ? "with recorder" : "without",
                w.p50_us, w.p99_us);
    if (w.recording) std::printf("  recorder CPU %5.1f %%  %s", w.recorder_cpu_percent, w.recorder_output.c_str());
    else std::printf("\n");
    p50[w.recording].push_back(w.p50_us);
    p99[w.recording].push_back(w.p99_us);
    if (w.recording) cpu.push_back(w.recorder_cpu_percent);
  }
  std::printf("  medians: without %.1f / %.1f us, with %.1f / %.1f us (median / p99), p99 ratio %.2f, "
              "recorder CPU %.1f %% of one core\n",
              median(p50[0]), median(p99[0]), median(p50[1]), median(p99[1]), median(p99[1]) / median(p99[0]),
              median(cpu));
  std::printf("  load after: %s\n", loadAverage().c_str());
  return 0;
}

// Writes one recording, then replays it several times in a separate process into a sink in this
// one. A run counts only if the tool exits with 0 and all samples arrived.
int replayThroughput()
{
  RunFolder folder;
  const std::string file = folder.root() + "/nine.rec";
  {
    // The writer is closed and destroyed at the end of this block, before the tool opens the file.
    // The folder lives until the function returns, so the file stays for all runs.
    rtctl::RecordingWriter writer(file);
    const std::int64_t port = writer.addPort("Bench0:q", "Bench0.q", "IDL:RTC/TimedDoubleSeq:1.0");
    // The CDR layout of nine doubles: time stamp at 0, count at 8, 4 bytes of padding, values from
    // 16, so 16 + 72 = 88 bytes. The time stamp stays zero.
    std::uint8_t bytes[88] = {};
    const std::uint32_t n = 9;
    std::memcpy(bytes + 8, &n, 4);
    for (int i = 0; i < kReplaySamples; ++i)
    {
      const double v = i;
      for (int k = 0; k < 9; ++k) std::memcpy(bytes + 16 + 8 * k, &v, 8);
      writer.append(port, 1000000LL * i, true, bytes, sizeof bytes);
    }
    writer.close({});
  }
  PeerHost& host = PeerHost::instance();
  ReplaySink* sink = host.create<ReplaySink>("ReplaySink");
  std::vector<double> rates;
  const std::string load = loadAverage();
  for (int run = 0; run < kReplayRuns; ++run)
  {
    // The sink lives through all runs and its count keeps growing, so each run is measured from
    // its own starting count.
    const std::size_t before = sink->arrivals.count();
    ChildProcess tool({rtctlBinary(), "-n", host.naming().address(), "replay", file, "q=ReplaySink0:in", "--rate", "0"});
    // From the first sample on, so that start-up and connection do not count.
    sink->arrivals.waitForCount(before + 1, 30.0);
    const auto first = std::chrono::steady_clock::now();
    const int status = tool.wait(120.0);
    const auto last = std::chrono::steady_clock::now();
    const std::size_t got = sink->arrivals.count() - before;
    // Without the count check, a run that lost samples could pass as a fast one.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != static_cast<std::size_t>(kReplaySamples))
    {
      std::cerr << "replay failed: " << tool.describe() << std::endl;
      return 1;
    }
    // The clock starts when the first sample is already there, so one fewer is counted. At the
    // target rate the other 59999 take about 3 s.
    rates.push_back((got - 1) / std::chrono::duration<double>(last - first).count());
  }
  std::printf("replay --rate 0, %d samples of 9 doubles into an in-port of another process, %d runs, load before: %s\n",
              kReplaySamples, kReplayRuns, load.c_str());
  std::printf("  samples per second: median %.0f  (min %.0f, max %.0f; target 20000)\n", median(rates),
              *std::min_element(rates.begin(), rates.end()), *std::max_element(rates.begin(), rates.end()));
  return 0;
}
}  // namespace
}  // namespace ostra::test

// Runs the replay part first, as it needs no launched system; if it fails, the servoing part is
// skipped.
int main()
{
  if (ostra::test::replayThroughput() != 0) return 1;
  return ostra::test::recordWhileServoing();
}
