// A member of the 1 kHz chain that hangs (SIGSTOP) must not stop the joint
// controller's step: each of robot, combiner and arm controller is stopped in
// turn while a tap in this process times every step of the joint controller;
// then it resumes, "launch.py rewire" makes its connections again, and a full
// joint move reaches its target. Every process real, started by the launcher.
//
// Then the joint controller's 1.2 MB image port is recorded for 4 s (a
// recorder's deep queue): while it records and when the recording ends (its
// connector taken away) the step goes on.
//
// OSTRA_HUNG_STOP_S sets how long each member stays stopped (default 1.5 s,
// past the 1 s after which a silent peer's connector is dropped); the
// benchmark run (launcher_hung_peer_bench) stops each for 3 s and prints the
// figures: the longest step gap, the steps in each second of a stop, the
// longest gap of the recording.
#include "LaunchedSystem.h"

#include <testing/Binaries.h>
#include <testing/PeerHost.h>
#include <testing/Text.h>

#include <rtm/ConnectorListener.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace ostra::test
{
namespace
{
using Clock = std::chrono::steady_clock;
const double kMoveTimeoutS = 60.0;

void pause(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

double stopSeconds()
{
  const char* text = std::getenv("OSTRA_HUNG_STOP_S");
  return text != nullptr ? std::atof(text) : 1.5;
}

// Records when each sample of the joint controller's step output arrives
// (it writes ddq_ref_out once a step; this connection is flush, so the
// arrival is the step).
class StepTap : public RTC::DataFlowComponentBase
{
 public:
  explicit StepTap(RTC::Manager* manager) : RTC::DataFlowComponentBase(manager), m_step_inIn("step_in", m_step_in) {}
  ~StepTap() override { m_step_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_listener); }

  RTC::ReturnCode_t onInitialize() override
  {
    addInPort("step_in", m_step_inIn);
    m_step_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_listener, false);
    return RTC::RTC_OK;
  }

  // The longest time between two steps that arrived in [from, to] [ms], and
  // the number of steps.
  double longestGapMs(Clock::time_point from, Clock::time_point to, long& steps)
  {
    std::lock_guard<std::mutex> lock(m_lock);
    double longest = 0.0;
    steps = 0;
    Clock::time_point last = from;
    for (const Clock::time_point t : m_arrivals)
    {
      if (t < from || t > to)
        continue;
      longest = std::max(longest, std::chrono::duration<double, std::milli>(t - last).count());
      last = t;
      ++steps;
    }
    return std::max(longest, std::chrono::duration<double, std::milli>(to - last).count());
  }

  // The steps in each whole second from `from` on, for `seconds` seconds.
  std::vector<long> stepsPerSecond(Clock::time_point from, int seconds)
  {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<long> counts(static_cast<size_t>(std::max(seconds, 0)), 0);
    for (const Clock::time_point t : m_arrivals)
    {
      const auto second = std::chrono::duration_cast<std::chrono::seconds>(t - from).count();
      if (t >= from && second < seconds) ++counts[static_cast<size_t>(second)];
    }
    return counts;
  }

 private:
  struct Listener : RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
  {
    explicit Listener(StepTap* tap) : tap(tap) {}
    void operator()(const RTC::ConnectorInfo&, const RTC::TimedDoubleSeq&) override
    {
      const Clock::time_point now = Clock::now();
      std::lock_guard<std::mutex> lock(tap->m_lock);
      if (tap->m_arrivals.size() < 2000000)
        tap->m_arrivals.push_back(now);
    }
    StepTap* tap;
  };

  RTC::TimedDoubleSeq m_step_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_step_inIn;
  Listener m_listener{this};
  std::mutex m_lock;
  std::vector<Clock::time_point> m_arrivals;
};

std::string deploymentWithTap()
{
  std::string text = readFile(std::string(OSTRA_SOURCE_DIR) + "/launcher/local.deploy");
  const std::size_t console = text.find("console console");
  text.insert(console, "component tap localhost - StepTap0\n");
  text += "connect joint.ddq_ref_out tap.step_in\n";
  return text;
}

TEST(HungPeer, TheJointStepGoesOnAndRewireRestoresTheChain)
{
  PeerHost& host = PeerHost::instance();
  StepTap* tap = host.create<StepTap>("StepTap");
  LaunchOptions options;
  options.naming = host.naming().address();
  options.external_naming = true;
  options.deployment = deploymentWithTap();
  LaunchedSystem sys(options);
  ASSERT_TRUE(sys.waitForPrompt(1, 90.0)) << sys.launcher().describe();
  ASSERT_EQ(moveByKey(sys, "1", kInitialPose, kMoveTimeoutS), "") << "before the stops";

  const double stop_s = stopSeconds();
  for (const char* member : {"robot", "combiner", "arm"})
  {
    SCOPED_TRACE(member);
    const pid_t pid = sys.pid(member);
    ASSERT_GT(pid, 0);
    pause(0.5);
    const Clock::time_point from = Clock::now();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    pause(stop_s);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    pause(0.5);
    long steps = 0;
    const double gap_ms = tap->longestGapMs(from, Clock::now(), steps);
    std::string per_second;
    for (const long n : tap->stepsPerSecond(from, static_cast<int>(stop_s))) per_second += " " + std::to_string(n);
    std::printf("%-8s stopped %.1f s: longest joint step gap %.2f ms, %ld steps in %.1f s, steps per second:%s\n",
                member, stop_s, gap_ms, steps, stop_s + 0.5, per_second.c_str());
    std::fflush(stdout);
    // The bound of the deployment is a few cycles; this leaves room for a loaded machine.
    EXPECT_LT(gap_ms, 50.0);

    ChildProcess rewire({"/usr/bin/python3", std::string(OSTRA_SOURCE_DIR) + "/launcher/launch.py", "rewire", member,
                         "--run-dir", sys.runDir(), "--naming", sys.naming(), "--build", OSTRA_BINARY_DIR});
    const int status = rewire.wait(60.0);
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << rewire.describe();
  }

  {
    SCOPED_TRACE("recording image_out");
    const Clock::time_point from = Clock::now();
    ChildProcess record({rtctlBinary(), "-n", sys.naming(), "record", "-o", sys.runDir() + "/image.rec",
                         "Ostra_Controller0:image_out", "--duration", "4"});
    const int status = record.wait(60.0);
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << record.describe();
    pause(0.5);
    long steps = 0;
    const double gap_ms = tap->longestGapMs(from, Clock::now(), steps);
    std::printf("recording image_out 4 s: longest joint step gap %.2f ms, %ld steps\n", gap_ms, steps);
    std::fflush(stdout);
    EXPECT_LT(gap_ms, 50.0);
  }

  // A full move through the restored chain: stop (a stopped cycle), then key 5.
  ASSERT_TRUE(sys.key("4"));
  pause(0.5);
  EXPECT_EQ(moveByKey(sys, "5", kOffPose, kMoveTimeoutS), "") << "after the rewiring";
  for (const auto& [name, pid] : sys.pids())
    EXPECT_TRUE(processAlive(pid)) << name;
}
}  // namespace
}  // namespace ostra::test
