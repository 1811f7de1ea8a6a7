// The near side of the cross-process tests and benchmarks, hosted by the test
// process's own manager: out-ports towards the echo peer, in-ports for its
// echoes with listeners that keep what arrives, and a consumer of its service.
#pragma once

#include "RtmTestEcho.hh"

#include <testing/ChildProcess.h>
#include <testing/PeerHost.h>

#include <rtctl/RtcClient.h>

#include <rtm/CorbaConsumer.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace rtmtest
{
template <class T>
class Arrivals : public RTC::ConnectorDataListenerT<T>
{
 public:
  void operator()(const RTC::ConnectorInfo&, const T& data) override
  {
    last = data;
    arrival = std::chrono::steady_clock::now();
    count.fetch_add(1);
  }
  T last;
  std::chrono::steady_clock::time_point arrival;
  std::atomic<int> count{0};
};

class PeerSide : public RTC::DataFlowComponentBase
{
 public:
  explicit PeerSide(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager), outOut("out", out), inIn("in", in),
        long_outOut("long_out", long_out), long_inIn("long_in", long_in), clientPort("client")
  {
  }
  ~PeerSide() override
  {
    inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &arrivals);
    long_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &long_arrivals);
  }
  RTC::ReturnCode_t onInitialize() override
  {
    addInPort("in", inIn);
    addInPort("long_in", long_inIn);
    addOutPort("out", outOut);
    addOutPort("long_out", long_outOut);
    clientPort.registerConsumer("echo0", "RtmTestEcho", echo);
    addPort(clientPort);
    inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &arrivals, false);
    long_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &long_arrivals, false);
    return RTC::RTC_OK;
  }

  RTC::TimedDoubleSeq out, in;
  RTC::TimedLongSeq long_out, long_in;
  RTC::OutPort<RTC::TimedDoubleSeq> outOut;
  RTC::InPort<RTC::TimedDoubleSeq> inIn;
  RTC::OutPort<RTC::TimedLongSeq> long_outOut;
  RTC::InPort<RTC::TimedLongSeq> long_inIn;
  RTC::CorbaPort clientPort;
  RTC::CorbaConsumer<RtmTestEcho> echo;
  Arrivals<RTC::TimedDoubleSeq> arrivals;
  Arrivals<RTC::TimedLongSeq> long_arrivals;
};

// One echo-peer process registered in the test process's naming service as
// "<name>.rtc".
class EchoPeerProcess
{
 public:
  explicit EchoPeerProcess(const std::string& name = "RtmEchoPeer0")
      : m_name(name + ".rtc"),
        m_process({RTM_ECHO_PEER, "-f", "/dev/null", "-o",
                   "corba.nameservers:" + ostra::test::PeerHost::instance().naming().address(), "-o",
                   "naming.formats:" + m_name})
  {
  }
  // The peer's component reference, once it is bound (waits up to 20 s).
  RTC::RTObject_ptr component(rtctl::RtcClient& client)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && m_process.running())
    {
      try
      {
        RTC::RTObject_var ref = client.find(m_name);
        ref->get_sdo_id();  // a stale binding of an earlier peer does not answer
        return ref._retn();
      }
      catch (const std::exception&)
      {
      }
      catch (const CORBA::Exception&)
      {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return RTC::RTObject::_nil();
  }
  ostra::test::ChildProcess& process() { return m_process; }

 private:
  const std::string m_name;
  ostra::test::ChildProcess m_process;
};

inline rtctl::RtcClient& client()
{
  static rtctl::RtcClient c(ostra::test::PeerHost::instance().orb(),
                            ostra::test::PeerHost::instance().naming().address());
  return c;
}
}  // namespace rtmtest
