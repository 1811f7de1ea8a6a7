// Cost the combiner adds to a data-port hop. A peer in this process writes one
// sample over a synchronous connection and times the write, which returns once
// the answer has come back: through dq_combine in a Joskin process (either
// input), and, interleaved with it, through a bare echo component in a second
// process of this executable, the RT layer's own round trip.
//
//   combiner_bench [samples]        (default 20000; stops after 90 s at most)
#include "../tests/CombinerPeer.h"

#include "ComponentHost.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>

namespace
{
// In-port "in" answered from its listener on out-port "out", nothing else.
class PortEcho : public RTC::DataFlowComponentBase
{
 public:
  explicit PortEcho(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager), m_inIn("in", m_in), m_outOut("out", m_out),
        m_listener(*this)
  {
  }
  ~PortEcho() override { m_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_listener); }
  RTC::ReturnCode_t onInitialize() override
  {
    addInPort("in", m_inIn);
    addOutPort("out", m_outOut);
    m_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_listener, false);
    return RTC::RTC_OK;
  }

 private:
  struct Listener : RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
  {
    explicit Listener(PortEcho& owner) : echo(owner) {}
    void operator()(const RTC::ConnectorInfo&, const RTC::TimedDoubleSeq& data) override
    {
      echo.m_out = data;
      echo.m_outOut.write();
    }
    PortEcho& echo;
  };
  RTC::TimedDoubleSeq m_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_inIn;
  RTC::TimedDoubleSeq m_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_outOut;
  Listener m_listener;
};

const char* portecho_spec[] = OSTRA_COMPONENT_PROFILE("PortEcho", "test");

void echoModuleInit(RTC::Manager* manager)
{
  coil::Properties profile(portecho_spec);
  manager->registerFactory(profile, RTC::Create<PortEcho>, RTC::Delete<PortEcho>);
  ostra::createComponentOrAbort(manager, "PortEcho");
}

int runEcho(const char* naming_address)
{
  std::vector<std::string> args = {"PortEcho", "-f", "/dev/null", "-o",
                                   std::string("corba.nameservers:") + naming_address};
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  return ostra::runComponentHost(static_cast<int>(args.size()), argv.data(), echoModuleInit);
}

std::string selfPath()
{
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return std::string(path, n > 0 ? n : 0);
}

struct Figures
{
  double median_us;
  double p99_us;
};

Figures figures(std::vector<double> us)
{
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

template <class Send>
double timeUs(Send send)
{
  const auto t0 = std::chrono::steady_clock::now();
  send();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc == 3 && std::strcmp(argv[1], "--echo") == 0)
    return runEcho(argv[2]);
  const int samples = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;

  ostra::test::PeerHost& host = ostra::test::PeerHost::instance();
  combiner_test::WiredJoskin joskin;
  combiner_test::CombinerPeer& peer = *joskin.peer;
  if (joskin.activate() != RTC::RTC_OK || peer.grip()->Open())
  {
    std::cerr << "combiner_bench: dq_combine did not activate" << std::endl;
    return 1;
  }

  ostra::test::ChildProcess echo_process({selfPath(), "--echo", host.naming().address()});
  rtctl::RtcClient client(host.orb(), host.naming().address());
  RTC::RTObject_var echo = ostra::test::waitForComponent(client, "PortEcho0");
  if (CORBA::is_nil(echo))
  {
    std::cerr << "combiner_bench: PortEcho0 did not appear in the naming service" << std::endl;
    return 1;
  }
  combiner_test::CombinerPeer& echo_peer = *host.create<combiner_test::CombinerPeer>("EchoPeer");
  {
    RTC::RTObject_var echo_peer_ref = echo_peer.getObjRef();
    ostra::test::connectPorts(echo_peer_ref, "q_out", echo, "in");
    ostra::test::connectPorts(echo, "out", echo_peer_ref, "q_arm_in");
  }

  const std::vector<double> q = {0, 0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.05};
  const std::vector<double> dq_arm = {0.01, 0.02, 0.03, 0.04, 0.05, 0.06};
  // Each round times the echo twice and each combiner input once, in a
  // rotating order, so that both processes serve two writes per round and no
  // path always follows the same one (warm threads and caches would favour it).
  const std::function<void()> send[4] = {
      [&] { echo_peer.sendJointState(q); },
      [&] { peer.sendJointState(q); },
      [&] { peer.sendArmVelocity(dq_arm); },
      [&] { echo_peer.sendJointState(q); },
  };
  std::vector<double> us[3];
  std::vector<double> added_us[2];  // per round: combiner path minus echo
  size_t lost = 0;
  const int warm_up = 200;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (int i = 0; i < samples + warm_up && std::chrono::steady_clock::now() < deadline; ++i)
  {
    double round[4];
    for (int k = 0; k < 4; ++k)
    {
      const int path = (i + k) % 4;
      round[path] = timeUs(send[path]);
    }
    lost += (echo_peer.q_arm.take().size() != 2) + (peer.q_arm.take().size() != 1) +
            (peer.dq.take().size() != 1);
    if (i < warm_up)
      continue;  // connections, caches, first allocations
    const double echo = 0.5 * (round[0] + round[3]);
    us[0].push_back(round[0]);
    us[0].push_back(round[3]);
    us[1].push_back(round[1]);
    us[2].push_back(round[2]);
    added_us[0].push_back(round[1] - echo);
    added_us[1].push_back(round[2] - echo);
  }

  const Figures base = figures(us[0]);
  const Figures q_fig = figures(us[1]);
  const Figures dq_fig = figures(us[2]);
  std::printf("one arrival, write to answer back in this process, %zu rounds, rotating order\n",
              us[1].size());
  std::printf("%-40s %9s %9s %16s\n", "path", "median", "p99", "added (paired)");
  std::printf("%-40s %7.1fus %7.1fus\n", "RT layer echo (in -> listener -> out)", base.median_us,
              base.p99_us);
  std::printf("%-40s %7.1fus %7.1fus %14.1fus\n", "dq_combine q_cur_in -> q_arm_cur_out",
              q_fig.median_us, q_fig.p99_us, figures(added_us[0]).median_us);
  std::printf("%-40s %7.1fus %7.1fus %14.1fus\n", "dq_combine dq_arm_ref_in -> dq_ref_out",
              dq_fig.median_us, dq_fig.p99_us, figures(added_us[1]).median_us);
  std::printf("lost or duplicated answers: %zu\n", lost);

  echo_process.terminate();
  RTC::RTObject_var echo_peer_ref = echo_peer.getObjRef();
  rtctl::RtcClient::exit(echo_peer_ref);
  return lost == 0 ? 0 : 1;
}
