// Benchmarks of the RT layer (not a test: it prints figures).
//   1. echo round trip, push/flush, 9 doubles: this process writes, the
//      peer's ON_BUFFER_WRITE listener writes the sample straight back, this
//      side's listener timestamps the arrival. Side by side in one loop: the
//      peer in another process on loopback, a raw two-way call carrying the
//      same sample, and the peer loaded as a module into this process with
//      corba_cdr and with direct connections; then the CPU time both
//      processes spend per echo to the other process (a block of its own);
//   2. one-way throughput of 307200-element TimedLongSeq samples, flush, into a
//      typed listener of the peer;
//   3. the periodic execution context at 1000 Hz: mean period and lateness
//      behind the absolute deadline, idle and with every core busy, with normal
//      scheduling and with SCHED_FIFO (when permitted).
#include "RtmPeerSide.h"

#include <rtm/PeriodicExecutionContext.h>

#include <testing/MachineLoad.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats
{
  double p50, p99, max;
};

// Takes a copy, since sorting would destroy the time order of the caller's vector. The index is q
// * (n - 1) rounded down, without interpolation: for 50000 values p50 is element 24999 and p99
// element 49499. The vector must not be empty, because size() - 1 would wrap around and back()
// would have no element.
Stats stats(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
  return {at(0.5), at(0.99), v.back()};
}

// One echo path: a PeerSide of this process wired to an echo peer's "in" and
// "out" with the given interface type.
struct EchoPath
{
  const char* label;
  // Not owned. Each path needs a side of its own, since the arrival counter and the sample to send
  // live there.
  rtmtest::PeerSide* side;
  RTC::PortService_var peer_in, peer_out;
  std::vector<double> round_trips_us;
  // Rounds in which the arrival count did not rise by exactly one.
  int lost = 0;
};

// Connects both directions and keeps the peer's ports in the path, because unwireEcho needs the
// same pair to disconnect. It also fills the side's output sample with nine values, 0.0 to 0.8,
// which every later write sends unchanged.
void wireEcho(EchoPath& path, RTC::RTObject_ptr peer, const char* interface_type)
{
  coil::Properties props;
  props["dataport.interface_type"] = interface_type;
  path.peer_in = rtctl::RtcClient::port(peer, "in");
  path.peer_out = rtctl::RtcClient::port(peer, "out");
  rtctl::RtcClient::connect(path.side->outOut.getPortRef(), path.peer_in, props);
  rtctl::RtcClient::connect(path.peer_out, path.side->inIn.getPortRef(), props);
  path.side->out.data.length(9);
  for (CORBA::ULong k = 0; k < 9; ++k) path.side->out.data[k] = 0.1 * k;
}

void unwireEcho(EchoPath& path)
{
  rtctl::RtcClient::disconnect(path.side->outOut.getPortRef(), path.peer_in);
  rtctl::RtcClient::disconnect(path.peer_out, path.side->inIn.getPortRef());
}

// Sends one sample and returns the time until its echo arrived. With flush connections the whole
// echo runs inside write(), so the counter can be checked right after it without waiting. The
// interval ends at the listener's timestamp, not at the return of write(), so the way back out of
// the nested calls is not included.
double echoOnce(EchoPath& path)
{
  rtmtest::PeerSide& side = *path.side;
  const int before = side.arrivals.count.load();
  const Clock::time_point t0 = Clock::now();
  side.outOut.write();
  if (side.arrivals.count.load() != before + 1) ++path.lost;
  return us(side.arrivals.arrival - t0);
}

// CPU time [s] this process and process `pid` have used.
double cpuSeconds(pid_t pid)
{
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  double s = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
             1e-6 * static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec);
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) s += std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return s;
}

void echoBenchmark(rtmtest::PeerSide& side, RTC::RTObject_ptr remote, pid_t remote_pid)
{
  // Two echo peers in this process, loaded from their module.
  ostra::test::PeerHost& host = ostra::test::PeerHost::instance();
  RTC::RtcBase* local_cdr = nullptr;
  RTC::RtcBase* local_direct = nullptr;
  if (host.manager().load(RTM_ECHO_PEER_MODULE))
  {
    local_cdr = host.manager().createComponent("RtmEchoPeer");
    local_direct = host.manager().createComponent("RtmEchoPeer");
  }
  std::vector<EchoPath> paths;
  paths.push_back(EchoPath{"RT layer echo, other process", &side, {}, {}, {}, 0});
  wireEcho(paths.back(), remote, "corba_cdr");
  if (local_cdr != nullptr && local_direct != nullptr)
  {
    rtmtest::PeerSide* cdr_side = host.create<rtmtest::PeerSide>("PeerSide");
    rtmtest::PeerSide* direct_side = host.create<rtmtest::PeerSide>("PeerSide");
    paths.push_back(EchoPath{"this process, corba_cdr", cdr_side, {}, {}, {}, 0});
    RTC::RTObject_var cdr_peer = local_cdr->getObjRef();
    wireEcho(paths.back(), cdr_peer, "corba_cdr");
    paths.push_back(EchoPath{"this process, direct", direct_side, {}, {}, {}, 0});
    RTC::RTObject_var direct_peer = local_direct->getObjRef();
    wireEcho(paths.back(), direct_peer, "direct");
  }
  RTC::PortService_var service = rtctl::RtcClient::port(remote, "service");
  rtctl::RtcClient::connect(side.clientPort.getPortRef(), service);
  RtmTestEcho_ptr raw = side.echo._ptr();

  const int warmup = 2000, rounds = 50000;
  std::vector<double> floor;
  floor.reserve(rounds);
  for (EchoPath& path : paths) path.round_trips_us.reserve(rounds);
  for (int i = 0; i < warmup + rounds; ++i)
  {
    for (EchoPath& path : paths)
    {
      const double e = echoOnce(path);
      if (i >= warmup) path.round_trips_us.push_back(e);
    }
    const Clock::time_point t0 = Clock::now();
    RTC::TimedDoubleSeq_var back = raw->roundTrip(side.out);
    if (i >= warmup) floor.push_back(us(Clock::now() - t0));
  }
  const Stats sf = stats(floor);
  std::printf("echo round trip, 9 doubles, flush, %d rounds after %d warm-up, paths interleaved\n", rounds, warmup);
  for (EchoPath& path : paths)
  {
    const Stats se = stats(path.round_trips_us);
    std::printf("  %-32s p50 %7.2f us  p99 %7.2f us  max %8.1f us  (%d echoes missing)\n", path.label, se.p50, se.p99,
                se.max, path.lost);
    if (&path == &paths.front())
    {
      std::printf("  %-32s p50 %7.2f us  p99 %7.2f us  max %8.1f us\n", "raw two-way call, other process", sf.p50,
                  sf.p99, sf.max);
      std::printf("  %-32s p50 %7.2f     p99 %7.2f\n", "ratio echo/raw", se.p50 / sf.p50, se.p99 / sf.p99);
    }
  }
  if (paths.size() == 3)
  {
    const Stats remote_echo = stats(paths[0].round_trips_us), direct_echo = stats(paths[2].round_trips_us);
    std::printf("  %-32s p50 %7.1f     p99 %7.1f\n", "ratio other process/direct", remote_echo.p50 / direct_echo.p50,
                remote_echo.p99 / direct_echo.p99);
  }
  else
  {
    std::printf("  in-process echo not run: the module %s did not load\n", RTM_ECHO_PEER_MODULE);
  }
  // CPU per echo to the other process, both processes, one block alone.
  const int cpu_rounds = 20000;
  const double cpu0 = cpuSeconds(remote_pid);
  for (int i = 0; i < cpu_rounds; ++i) echoOnce(paths.front());
  const double cpu_us = (cpuSeconds(remote_pid) - cpu0) * 1e6 / cpu_rounds;
  std::printf("  %-32s %7.2f us CPU per echo (both processes, %d echoes)\n", "RT layer echo, other process", cpu_us,
              cpu_rounds);
  for (EchoPath& path : paths) unwireEcho(path);
  rtctl::RtcClient::disconnect(side.clientPort.getPortRef(), service);
}

void throughputBenchmark(rtmtest::PeerSide& side, RTC::RTObject_ptr remote)
{
  RTC::PortService_var sink = rtctl::RtcClient::port(remote, "long_sink");
  RTC::PortService_var service = rtctl::RtcClient::port(remote, "service");
  rtctl::RtcClient::connect(side.long_outOut.getPortRef(), sink);
  rtctl::RtcClient::connect(side.clientPort.getPortRef(), service);
  RtmTestEcho_ptr raw = side.echo._ptr();
  side.long_out.data.length(307200);
  for (CORBA::ULong k = 0; k < 307200; ++k) side.long_out.data[k] = static_cast<CORBA::Long>(k);
  // Unmeasured warm-up of both ways of sending.
  for (int i = 0; i < 50; ++i)
  {
    side.long_outOut.write();
    raw->sink(side.long_out);
  }
  // Alternating blocks of 100, so both see the same machine load.
  const int samples = 1000, block = 100;
  int failed = 0;
  double port_s = 0, raw_s = 0;
  // Ten blocks of each kind give the 1000 samples; port_s and raw_s add up only their own blocks.
  for (int b = 0; b < samples / block; ++b)
  {
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < block; ++i)
    {
      // Numbers the samples through all blocks: block 3, sample 7 gets 307.
      side.long_out.tm.sec = static_cast<CORBA::ULong>(b * block + i);
      if (!side.long_outOut.write()) ++failed;
    }
    port_s += std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    for (int i = 0; i < block; ++i) raw->sink(side.long_out);
    raw_s += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  std::printf("one-way throughput, TimedLongSeq of 307200 (1.2 MB), flush, typed listener\n");
  // The size factor is slightly above the 307200 * 4 = 1228800 bytes of the elements alone. GB
  // means 1e9 bytes here.
  std::printf("  RT layer           %d samples in %.3f s: %6.0f samples/s, %.2f GB/s (%d failed)\n", samples, port_s,
              samples / port_s, samples * 1228812.0 / port_s / 1e9, failed);
  std::printf("  raw two-way call   %d samples in %.3f s: %6.0f samples/s\n", samples, raw_s, samples / raw_s);
  rtctl::RtcClient::disconnect(side.long_outOut.getPortRef(), sink);
  rtctl::RtcClient::disconnect(side.clientPort.getPortRef(), service);
}

// Records when each cycle ran relative to its deadline.
class Ticker : public RTC::DataFlowComponentBase
{
 public:
  explicit Ticker(RTC::Manager* manager) : RTC::DataFlowComponentBase(manager)
  {
    // Reserved once, so that recording a cycle does not allocate memory and disturb the timing it
    // measures.
    wake.reserve(kMax);
    lateness.reserve(kMax);
  }
  RTC::ReturnCode_t onExecute(RTC::UniqueId) override
  {
    const Clock::time_point now = Clock::now();
    // Records only while periodicRun has set ec, and stops at kMax rather than let the vectors
    // grow.
    if (ec != nullptr && wake.size() < kMax)
    {
      wake.push_back(now);
      // Positive when the cycle ran after its deadline.
      lateness.push_back(us(now - ec->cycleDeadline()));
    }
    return RTC::RTC_OK;
  }
  // Enough for 20 s at 1000 Hz, twice the length of a run.
  static constexpr size_t kMax = 20000;
  // Not owned; null between runs.
  RTC::PeriodicExecutionContext* ec = nullptr;
  std::vector<Clock::time_point> wake;
  std::vector<double> lateness;
};

// Measures one run of 10 s. Both ec and servant must denote the same execution context: the
// reference switches the component on and off, while the servant supplies the deadlines and the
// overrun count. The vectors are cleared and ticker.ec is set before activation, so a run starts
// with no cycles from the previous one.
void periodicRun(Ticker& ticker, RTC::ExecutionContext_ptr ec, RTC::PeriodicExecutionContext* servant,
                 const char* label, bool busy)
{
  ticker.wake.clear();
  ticker.lateness.clear();
  ticker.ec = servant;
  // The counter is not reset between runs, so only the difference belongs to this one.
  const uint64_t overruns_before = servant->overrunCount();
  {
    // The 15 s given to the load exceed the 10 s of measuring, and its scope ends only after the
    // component is deactivated.
    ostra::test::BusyCores load(busy, std::chrono::seconds(15));
    RTC::RTObject_var self = ticker.getObjRef();
    ec->activate_component(self);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ec->deactivate_component(self);
  }
  ticker.ec = nullptr;
  const size_t n = ticker.wake.size();
  // The mean divides by n - 1, and stats needs at least one value.
  if (n < 2)
  {
    std::printf("  %-34s no cycles recorded\n", label);
    return;
  }
  // First to last wake-up over the number of intervals: 10001 cycles across 10 s give 1000 us. A
  // constant lateness does not show here, so it is reported separately.
  const double mean = us(ticker.wake.back() - ticker.wake.front()) / static_cast<double>(n - 1);
  const Stats s = stats(ticker.lateness);
  std::printf("  %-34s %6zu cycles  mean period %8.2f us  lateness p50 %7.1f  p99 %7.1f  max %8.1f us  overruns %llu\n",
              label, n, mean, s.p50, s.p99, s.max,
              static_cast<unsigned long long>(servant->overrunCount() - overruns_before));
}

void periodicBenchmark()
{
  ostra::test::PeerHost& host = ostra::test::PeerHost::instance();
  Ticker* ticker = host.create<Ticker>("Ticker");
  std::printf("periodic execution context, 1000 Hz, 10 s per run\n");
  RTC::ExecutionContext_var owned = ticker->get_context(0);
  periodicRun(*ticker, owned, ticker->getOwnedExecutionContext(), "normal scheduling, idle", false);
  periodicRun(*ticker, owned, ticker->getOwnedExecutionContext(), "normal scheduling, all cores busy", true);

  RTC::PeriodicExecutionContext::Options rt;
  rt.rate_hz = 1000;
  rt.rtprio = 80;
  PortableServer::POA_var poa = host.manager().getPOA();
  RTC::PeriodicExecutionContext* rt_ec = new RTC::PeriodicExecutionContext(poa, rt);
  // The _var releases its reference at the end, so it is given a duplicate of its own.
  RTC::ExecutionContext_var rt_ref = RTC::ExecutionContext::_duplicate(rt_ec->getObjRef());
  RTC::RTObject_var self = ticker->getObjRef();
  // The same component joins a second context, so both kinds of scheduling are measured with the
  // same code. The context is started before periodicRun activates the component in it.
  rt_ec->add_component(self);
  rt_ec->start();
  periodicRun(*ticker, rt_ref, rt_ec, "SCHED_FIFO 80, idle", false);
  periodicRun(*ticker, rt_ref, rt_ec, "SCHED_FIFO 80, all cores busy", true);
  // Taken down in reverse order: the component leaves, the context stops, and last the reference
  // held since new is dropped. rt_ec must not be used after that.
  rt_ec->remove_component(self);
  rt_ec->shutdown();
  rt_ec->_remove_ref();
}
}  // namespace

// Runs every part, or only those named on the command line (echo,
// throughput, periodic).
int main(int argc, char** argv)
{
  std::vector<std::string> parts(argv + 1, argv + argc);
  auto wanted = [&](const char* part) {
    return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
  };
  rtmtest::PeerSide* side = ostra::test::PeerHost::instance().create<rtmtest::PeerSide>("PeerSide");
  // Named apart from the echo peers loaded into this process (RtmEchoPeer0, 1).
  rtmtest::EchoPeerProcess peer("RemoteEchoPeer0");
  RTC::RTObject_var remote = peer.component(rtmtest::client());
  if (CORBA::is_nil(remote))
  {
    std::fprintf(stderr, "rtm_bench: the echo peer did not start: %s\n", peer.process().describe().c_str());
    return 1;
  }
  // Its service answers only while it is active.
  rtctl::RtcClient::activate(remote);
  if (wanted("echo")) echoBenchmark(*side, remote, peer.process().pid());
  if (wanted("throughput")) throughputBenchmark(*side, remote);
  if (wanted("periodic")) periodicBenchmark();
  return 0;
}
