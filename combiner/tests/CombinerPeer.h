// The test side of the combiner: a peer component in the test process that
// feeds both inputs of a dq_combine running in a Joskin process, records both
// of its outputs and holds a GripService consumer, and the helpers that start
// Joskin and wire it to the peer.
#pragma once

#include <testing/Binaries.h>
#include <testing/ChildProcess.h>
#include <testing/Components.h>
#include <testing/PeerHost.h>
#include <testing/SampleRecorder.h>
#include <testing/Samples.h>

#include <rtctl/RtcClient.h>

#include <rtm/CorbaConsumer.h>
#include <rtm/CorbaPort.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

#include "GripService.hh"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace combiner_test
{
// Ports: "q_out" (to q_cur_in), "dq_arm_out" (to dq_arm_ref_in), "q_arm_in"
// (from q_arm_cur_out), "dq_in" (from dq_ref_out) and the consumer port
// "GripService".
class CombinerPeer : public RTC::DataFlowComponentBase
{
 public:
  explicit CombinerPeer(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager),
        m_q_outOut("q_out", m_q_out),
        m_dq_arm_outOut("dq_arm_out", m_dq_arm_out),
        m_q_arm_inIn("q_arm_in", m_q_arm_in),
        m_dq_inIn("dq_in", m_dq_in),
        m_GripServicePort("GripService")
  {
  }
  ~CombinerPeer() override
  {
    m_q_arm_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &q_arm);
    m_dq_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &dq);
  }
  RTC::ReturnCode_t onInitialize() override
  {
    addInPort("q_arm_in", m_q_arm_inIn);
    addInPort("dq_in", m_dq_inIn);
    addOutPort("q_out", m_q_outOut);
    addOutPort("dq_arm_out", m_dq_arm_outOut);
    m_GripServicePort.registerConsumer("GripService", "GripService", m_GripService);
    addPort(m_GripServicePort);
    m_q_arm_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &q_arm, false);
    m_dq_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &dq, false);
    return RTC::RTC_OK;
  }

  // Writes a full joint state to q_cur_in; returns when the peer's listeners
  // (and, through synchronous connections, ours) have run.
  void sendJointState(const std::vector<double>& q, CORBA::ULong sec = 0, CORBA::ULong nsec = 0)
  {
    m_q_out = ostra::test::sequence(q, sec, nsec);
    m_q_outOut.write();
  }
  void sendArmVelocity(const std::vector<double>& dq_arm, CORBA::ULong sec = 0,
                       CORBA::ULong nsec = 0)
  {
    m_dq_arm_out = ostra::test::sequence(dq_arm, sec, nsec);
    m_dq_arm_outOut.write();
  }
  // From now on writes each arm state that arrives straight back to
  // dq_arm_ref_in before its delivery returns, as a peer with a synchronous
  // reply path would.
  void echoArmStateAsArmVelocity()
  {
    q_arm.afterEachSample([this](const RTC::TimedDoubleSeq& data) {
      RTC::TimedDoubleSeq copy = data;
      m_dq_arm_outOut.write(copy);
    });
  }
  GripService_ptr grip() { return m_GripService._ptr(); }

  ostra::test::SampleRecorder<RTC::TimedDoubleSeq> q_arm;  // what arrived from q_arm_cur_out
  ostra::test::SampleRecorder<RTC::TimedDoubleSeq> dq;     // what arrived from dq_ref_out

 private:
  RTC::TimedDoubleSeq m_q_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_q_outOut;
  RTC::TimedDoubleSeq m_dq_arm_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_dq_arm_outOut;
  RTC::TimedDoubleSeq m_q_arm_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_q_arm_inIn;
  RTC::TimedDoubleSeq m_dq_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_dq_inIn;
  RTC::CorbaPort m_GripServicePort;
  RTC::CorbaConsumer<GripService> m_GripService;
};

// A Joskin process registered at the PeerHost's naming service, its
// dq_combine wired to a fresh CombinerPeer (data ports flush, the service
// port), both still inactive.
class WiredJoskin
{
 public:
  WiredJoskin()
      : m_host(ostra::test::PeerHost::instance()),
        m_process({ostra::test::joskinBinary(), "-f", "/dev/null", "-o",
                   "corba.nameservers:" + m_host.naming().address()}),
        m_client(m_host.orb(), m_host.naming().address())
  {
    if (!m_process.waitForOutput("---------- on Initialize ----------", 30))
      throw std::runtime_error("Joskin did not start: " + m_process.describe());
    combiner = ostra::test::waitForComponent(m_client, "dq_combine0");
    if (CORBA::is_nil(combiner))
      throw std::runtime_error("component dq_combine0 did not appear in the naming service");
    peer = m_host.create<CombinerPeer>("CombinerPeer");
    RTC::RTObject_var peer_ref = peer->getObjRef();
    connect(peer_ref, "q_out", "q_cur_in");
    connect(peer_ref, "dq_arm_out", "dq_arm_ref_in");
    connect(peer_ref, "q_arm_in", "q_arm_cur_out");
    connect(peer_ref, "dq_in", "dq_ref_out");
    connect(peer_ref, "GripService", "GripService");
  }
  ~WiredJoskin()
  {
    m_process.terminate();
    RTC::RTObject_var peer_ref = peer->getObjRef();
    rtctl::RtcClient::exit(peer_ref);
  }

  ostra::test::ChildProcess& process() { return m_process; }
  RTC::ReturnCode_t activate() { return rtctl::RtcClient::activate(combiner); }
  RTC::ReturnCode_t deactivate() { return rtctl::RtcClient::deactivate(combiner); }

  RTC::RTObject_var combiner;
  CombinerPeer* peer = nullptr;

 private:
  void connect(RTC::RTObject_ptr peer_ref, const char* peer_port, const char* combiner_port)
  {
    ostra::test::connectPorts(peer_ref, peer_port, combiner, combiner_port);
  }

  ostra::test::PeerHost& m_host;
  ostra::test::ChildProcess m_process;
  rtctl::RtcClient m_client;
};
}  // namespace combiner_test
