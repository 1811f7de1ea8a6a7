// The physics robot's 1 ms step at 1 kHz, idle for 30 s in a real process
// with the deployment's scheduling (SCHED_FIFO 40, wake-up latency held at
// 0 us, where permitted): the step's cost p50/p99, the steps run late or
// dropped to keep up with the clock, and the execution context's overruns.
#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/Components.h>
#include <testing/Eventually.h>
#include <testing/PeerHost.h>

#include <rtctl/RtcClient.h>

#include <rtm/NVUtil.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
  // The optional first argument replaces the 30 s; std::atoi turns text without a leading number
  // into 0, a run without idle time.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  ostra::test::PeerHost& host = ostra::test::PeerHost::instance();
  // The empty configuration file leaves the settings to the -o options. No peer is connected, so
  // the robot receives no commands during the run.
  ostra::test::ChildProcess robot({ostra::test::binaryPath("standins/physics/PhysicsRobot"), "-f", "/dev/null", "-o",
                                   "corba.nameservers:" + host.naming().address(), "-o",
                                   "exec_cxt.periodic.rate:1000", "-o", "manager.rtprio:40", "-o",
                                   "manager.cpu_dma_latency:0", "-o",
                                   std::string("physics.model:") + OSTRA_SOURCE_DIR +
                                       "/model/Ostra/Ostra3_WithArm_withCamera.wrl",
                                   "-o", "physics.initial_posture:0,0,0,0.2,2.0,0,-0.6,0,0.05"});
  rtctl::RtcClient client(host.orb(), host.naming().address());
  RTC::RTObject_var rtc = ostra::test::waitForComponent(client, "PhysicsRobot0", 30.0);
  if (CORBA::is_nil(rtc))
  {
    std::cerr << "PhysicsRobot did not start: " << robot.describe() << std::endl;
    return 1;
  }
  RTC::ExecutionContextList_var contexts = rtc->get_owned_contexts();
  // Narrowed to ExecutionContextService because get_profile() belongs to that interface.
  RTC::ExecutionContextService_var ec = RTC::ExecutionContextService::_narrow(contexts[0]);
  // Fetches a new profile at each call, since a profile is a snapshot that does not follow the
  // running context.
  const auto overruns = [&] {
    RTC::ExecutionContextProfile_var profile = ec->get_profile();
    return std::atol(NVUtil::toString(profile->properties, "overruns").c_str());
  };
  rtctl::RtcClient::activate(rtc);
  const long overruns_before = overruns();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Only the difference of two readings is reported: 7 before and 9 after give 2. The second is
  // taken before deactivation, so it covers just the idle time.
  const long overrun_count = overruns() - overruns_before;
  rtctl::RtcClient::deactivate(rtc);
  std::smatch m;
  const std::regex summary("PhysicsRobot: (\\d+) physics steps, cost p50 (\\d+) us, p99 (\\d+) us, (\\d+) late, (\\d+) dropped");
  // The matches in m are iterators into this string. It therefore lives as long as m and must not
  // change once the search has succeeded; a failed try simply overwrites it.
  std::string out;
  ostra::test::eventually([&] { out = robot.output(); return std::regex_search(out, m, summary); }, 10.0);
  // A failed search leaves m without entries, so this is the case where no summary came within 10
  // s.
  if (m.empty())
  {
    std::cerr << "no summary from PhysicsRobot: " << robot.describe() << std::endl;
    return 1;
  }
  // The scheduling the process could not have, as it said.
  for (const std::string& text : {robot.output(), robot.errors()})
    for (std::size_t at = text.find("not available"); at != std::string::npos; at = text.find("not available", at + 1))
    {
      // Widens the hit to its whole line. Without an earlier newline the line starts at 0; without
      // a later one, substr takes the rest of the text.
      const std::size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
      std::printf("note: %s\n", text.substr(begin, text.find('\n', at) - begin).c_str());
    }
  // The captured numbers are printed as the text the robot wrote; only the overruns are counted
  // here.
  std::printf("physics step at 1 kHz, %d s idle: %s steps, cost p50 %s us, p99 %s us; missed: %s late, %s dropped; "
              "%ld overruns of the execution context\n",
              seconds, m[1].str().c_str(), m[2].str().c_str(), m[3].str().c_str(), m[4].str().c_str(),
              m[5].str().c_str(), overrun_count);
  robot.terminate();
  return 0;
}
