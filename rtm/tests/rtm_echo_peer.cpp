// The far side of the RT layer's cross-process tests and benchmarks (in the
// rtm_echo_peer process, or loaded as a module into the benchmark): a
// component that writes every sample arriving on "in" straight back on "out"
// and every sample on "long_in" back on "long_out" (from the ON_BUFFER_WRITE
// listener, so with flush connections the echo happens inside the sender's
// write), counts the samples on "long_sink", and provides RtmTestEcho on its
// service port "service".
#include "RtmTestEchoSVC_impl.h"

#include <ComponentHost.h>

#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

#include <atomic>

namespace
{
// Deliveries to one in-port may run on several broker threads at once, so
// each thread echoes from a copy of its own (kept, so its storage is reused).
template <class T>
class Echo : public RTC::ConnectorDataListenerT<T>
{
 public:
  explicit Echo(RTC::OutPort<T>& out) : m_out(out) {}
  void operator()(const RTC::ConnectorInfo&, const T& data) override
  {
    static thread_local T sample;
    sample = data;
    m_out.write(sample);
  }

 private:
  RTC::OutPort<T>& m_out;
};

class Sink : public RTC::ConnectorDataListenerT<RTC::TimedLongSeq>
{
 public:
  void operator()(const RTC::ConnectorInfo&, const RTC::TimedLongSeq& data) override
  {
    m_last_length.store(data.data.length(), std::memory_order_relaxed);
  }

 private:
  std::atomic<CORBA::ULong> m_last_length{0};  // deliveries may overlap
};

class RtmEchoPeer : public RTC::DataFlowComponentBase
{
 public:
  explicit RtmEchoPeer(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager), m_inIn("in", m_in), m_outOut("out", m_out),
        m_long_inIn("long_in", m_long_in), m_long_outOut("long_out", m_long_out),
        m_long_sinkIn("long_sink", m_long_sink), m_servicePort("service"), m_echo(m_outOut),
        m_long_echo(m_long_outOut)
  {
  }
  ~RtmEchoPeer() override
  {
    m_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_echo);
    m_long_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_long_echo);
    m_long_sinkIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_sink);
  }

  RTC::ReturnCode_t onInitialize() override
  {
    addInPort("in", m_inIn);
    addInPort("long_in", m_long_inIn);
    addInPort("long_sink", m_long_sinkIn);
    addOutPort("out", m_outOut);
    addOutPort("long_out", m_long_outOut);
    m_servicePort.registerProvider("echo0", "RtmTestEcho", m_service);
    addPort(m_servicePort);
    m_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_echo, false);
    m_long_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_long_echo, false);
    m_long_sinkIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_sink, false);
    return RTC::RTC_OK;
  }

 private:
  RTC::TimedDoubleSeq m_in, m_out;
  RTC::TimedLongSeq m_long_in, m_long_out, m_long_sink;
  RTC::InPort<RTC::TimedDoubleSeq> m_inIn;
  RTC::OutPort<RTC::TimedDoubleSeq> m_outOut;
  RTC::InPort<RTC::TimedLongSeq> m_long_inIn;
  RTC::OutPort<RTC::TimedLongSeq> m_long_outOut;
  RTC::InPort<RTC::TimedLongSeq> m_long_sinkIn;
  RTC::CorbaPort m_servicePort;
  RtmTestEchoSVC_impl m_service;
  Echo<RTC::TimedDoubleSeq> m_echo;
  Echo<RTC::TimedLongSeq> m_long_echo;
  Sink m_sink;
};

const char* const rtmechopeer_spec[] = OSTRA_COMPONENT_PROFILE("RtmEchoPeer", "test");
}  // namespace

// Registers the RtmEchoPeer factory: for its host rtm_echo_peer and as the
// module RtmEchoPeer.so (the benchmark's in-process echo).
extern "C" void RtmEchoPeerInit(RTC::Manager* manager)
{
  coil::Properties profile(rtmechopeer_spec);
  manager->registerFactory(profile, RTC::Create<RtmEchoPeer>, RTC::Delete<RtmEchoPeer>);
}
