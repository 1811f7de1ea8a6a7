// Pull connections on corba_cdr: what data ports advertise, the out-port's
// per-connector buffer served by get() (oldest first, its empty and full
// policies), the in-port's read() making one get() a call, and both ends
// against the middleware's wire form: a bare OutPortCdr servant our in-port
// pulls from (hostile answers included) and a bare caller of our out-port's
// get(). A peer that is gone, or silent for 1 s, is dropped with one line.
#include "RtmTestSupport.h"

#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/PushFaults.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace
{
using rtmtest::Props;

::testing::Environment* const kOrbFirst = ::testing::AddGlobalTestEnvironment(new rtmtest::OrbFirst);

Props pullProps(const Props& extra = {})
{
  Props p = rtmtest::dataProps({{"dataport.dataflow_type", "pull"}, {"dataport.push_timeout", "0.02"}});
  p.insert(p.end(), extra.begin(), extra.end());
  return p;
}

// Counts the data events of one kind.
class Count : public RTC::ConnectorDataListener
{
 public:
  void operator()(const RTC::ConnectorInfo&, const cdrMemoryStream&) override { ++count; }
  std::atomic<int> count{0};
};

struct PullPair
{
  RTC::TimedLong out_value, in_value;
  RTC::OutPort<RTC::TimedLong> out{"out", out_value};
  RTC::InPort<RTC::TimedLong> in{"in", in_value};
  PullPair()
  {
    rtmtest::activate(out, "A0");
    rtmtest::activate(in, "B0");
  }
  ~PullPair()
  {
    out.disconnect_all();
    in.disconnect_all();
  }
  rtmtest::ConnectResult connect(const Props& extra = {}, bool in_first = false)
  {
    std::vector<RTC::PortService_ptr> ports = {out.getPortRef(), in.getPortRef()};
    if (in_first) std::swap(ports[0], ports[1]);
    return rtmtest::connect(ports[0], ports, pullProps(extra));
  }
  bool write(int value)
  {
    out_value.data = value;
    return out.write();
  }
  // The value read() gives, or -1 when it gives false.
  int read()
  {
    in_value.data = -1;
    return in.read() ? in_value.data : -1;
  }
};

TEST(Advertised, DataPortsListEveryInterfaceAndDataFlowTheyServe)
{
  PullPair p;
  for (RTC::PortBase* port : std::vector<RTC::PortBase*>{&p.out, &p.in})
  {
    RTC::PortProfile_var profile = port->get_port_profile();
    EXPECT_EQ(NVUtil::toString(profile->properties, "dataport.dataflow_type"), "push,pull");
    EXPECT_EQ(NVUtil::toString(profile->properties, "dataport.interface_type"), "corba_cdr,direct");
  }
}

// Either port order connects; the out-port publishes its OutPortCdr (IOR and
// reference), the in-port publishes nothing. read() takes the oldest sample
// first, one per call, and then (readback) the last one again; nothing is
// ever new on a port that only pulls; the listeners of both ends fire per get.
TEST(Pull, ReadTakesTheOldestSampleOnePerCallThenTheLastAgain)
{
  for (bool in_first : {false, true})
  {
    SCOPED_TRACE(in_first ? "[in, out]" : "[out, in]");
    PullPair p;
    Count received, sent, buffer_read;
    p.in.addConnectorDataListener(RTC::ON_RECEIVED, &received, false);
    p.out.addConnectorDataListener(RTC::ON_SEND, &sent, false);
    p.out.addConnectorDataListener(RTC::ON_BUFFER_READ, &buffer_read, false);
    const auto r = p.connect({}, in_first);
    ASSERT_EQ(r.rc, RTC::RTC_OK);
    EXPECT_TRUE(NVUtil::toString(r.profile.properties, "dataport.corba_cdr.outport_ior").rfind("IOR:", 0) == 0);
    EXPECT_FALSE(NVUtil::isKey(r.profile.properties, "dataport.corba_cdr.inport_ior"));
    EXPECT_EQ(p.read(), -1) << "nothing written yet";
    for (int v = 1; v <= 3; ++v) ASSERT_TRUE(p.write(v));
    EXPECT_FALSE(p.in.isNew());
    EXPECT_EQ(p.read(), 1);
    EXPECT_EQ(p.read(), 2);
    EXPECT_FALSE(p.in.isNew());
    EXPECT_EQ(p.read(), 3);
    EXPECT_EQ(p.read(), 3) << "readback";
    EXPECT_EQ(received.count.load(), 4);
    EXPECT_EQ(sent.count.load(), 4);
    EXPECT_EQ(buffer_read.count.load(), 4);
    p.in.removeConnectorDataListener(RTC::ON_RECEIVED, &received);
    p.out.removeConnectorDataListener(RTC::ON_SEND, &sent);
    p.out.removeConnectorDataListener(RTC::ON_BUFFER_READ, &buffer_read);
  }
}

// The out-port's buffer of the connector under its policies (the
// "dataport.outport.buffer.*" keys): a ring of 2 that keeps the newest or the
// oldest, an empty one that gives nothing or waits its read timeout.
TEST(Pull, TheOutPortsBufferFollowsItsPolicies)
{
  struct Case
  {
    const char* name;
    Props extra;
    std::vector<int> reads;  // after writing 1..5
  };
  const std::vector<Case> cases = {
      {"overwrite", {{"dataport.outport.buffer.length", "2"}}, {4, 5, 5}},
      {"do_nothing", {{"dataport.outport.buffer.length", "2"}, {"dataport.outport.buffer.write.full_policy", "do_nothing"}},
       {1, 2, 2}},
      {"empty_do_nothing", {{"dataport.outport.buffer.read.empty_policy", "do_nothing"}}, {1, 2, 3, 4, 5, -1}},
      {"empty_block", {{"dataport.outport.buffer.read.empty_policy", "block"}, {"dataport.outport.buffer.read.timeout", "0.005"}},
       {1, 2, 3, 4, 5, -1}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    PullPair p;
    ASSERT_EQ(p.connect(c.extra).rc, RTC::RTC_OK);
    for (int v = 1; v <= 5; ++v) EXPECT_TRUE(p.write(v)) << "a pull connector never fails a write";
    std::vector<int> reads;
    for (size_t i = 0; i < c.reads.size(); ++i) reads.push_back(p.read());
    EXPECT_EQ(reads, c.reads);
  }
}

// A bare OutPortCdr of the middleware's wire form, answering as told.
class BareOutPort : public virtual POA_OpenRTM::OutPortCdr, public virtual PortableServer::RefCountServantBase
{
 public:
  enum Answer { kSample, kEmpty, kMalformed, kGone };
  OpenRTM::PortStatus get(OpenRTM::CdrData_out data) override
  {
    data = new OpenRTM::CdrData;
    ++calls;
    switch (answer.load())
    {
      case kSample:
      {
        // TimedLong: sec, nsec, data, little-endian, no byte-order octet.
        const CORBA::ULong words[3] = {7, 8, static_cast<CORBA::ULong>(value.load())};
        data->length(12);
        std::memcpy(data->get_buffer(), words, 12);
        return OpenRTM::PORT_OK;
      }
      case kEmpty:
        return OpenRTM::BUFFER_EMPTY;
      case kMalformed:
        data->length(5);
        return OpenRTM::PORT_OK;
      case kGone:
        throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
    }
    return OpenRTM::PORT_ERROR;
  }
  std::atomic<int> answer{kSample};
  std::atomic<int> value{41};
  std::atomic<int> calls{0};
};

// Our in-port pulling from the bare servant: one get() a read, the answer
// decoded; an empty answer gives false; a malformed one is refused with one
// line for the connector; a get that times out (from the seam: calls within
// this process know no timeout) is reported once, and the connector dropped
// after 1 s without an answer; a peer that is gone is dropped at once.
TEST(Pull, AnInPortPullsFromTheMiddlewaresWireFormAndSurvivesHostileAnswers)
{
  struct Case
  {
    BareOutPort::Answer answer;
    bool times_out;        // every get raises TIMEOUT after 20 ms
    double for_s;          // reads go on this long
    const char* line;      // the line expected, "" for none
    bool dropped;
  };
  const std::vector<Case> cases = {
      {BareOutPort::kEmpty, false, 0.05, "", false},
      {BareOutPort::kMalformed, false, 0.05, "rejected a malformed sample (5 bytes)", false},
      {BareOutPort::kSample, true, 1.6, "no answer within 20 ms", true},
      {BareOutPort::kGone, false, 0.2, "dropped: get raised CORBA::OBJECT_NOT_EXIST", true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.line);
    RTC::TimedLong value;
    RTC::InPort<RTC::TimedLong> in("in", value);
    rtmtest::activate(in, "B0");
    BareOutPort* bare = new BareOutPort;
    PortableServer::ObjectId_var oid = rtmtest::poa()->activate_object(bare);
    bare->_remove_ref();
    CORBA::Object_var obj = rtmtest::poa()->id_to_reference(oid);
    CORBA::String_var ior = rtmtest::orb()->object_to_string(obj);
    Props props = pullProps({{"dataport.corba_cdr.outport_ior", ior.in()}});
    const auto r = rtmtest::connect(in.getPortRef(), {in.getPortRef()}, props);
    ASSERT_EQ(r.rc, RTC::RTC_OK);
    const std::string id(r.profile.connector_id);

    ASSERT_TRUE(in.read());
    EXPECT_EQ(value.data, 41);
    EXPECT_EQ(value.tm.sec, 7u);
    EXPECT_EQ(bare->calls.load(), 1) << "one get a read";

    rtmtest::StderrCapture err;
    bare->answer = c.answer;
    if (c.times_out) RTC::setPushFault(id, RTC::PushFault{RTC::PushFault::kTimeout, 20});
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(c.for_s);
    int trues = 0;
    while (std::chrono::steady_clock::now() < end && in.connectorCount() > 0)
    {
      value.data = -1;
      if (in.read()) ++trues;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    RTC::clearPushFault(id);
    err.stop();
    EXPECT_EQ(trues, 0);
    EXPECT_EQ(value.data, -1) << "the variable was touched";
    EXPECT_EQ(in.connectorCount(), c.dropped ? 0u : 1u);
    if (*c.line != '\0')
    {
      EXPECT_TRUE(err.has(c.line)) << err.text();
      EXPECT_EQ(err.lines(), c.times_out ? 2 : 1) << err.text();
    }
    else
    {
      EXPECT_EQ(err.lines(), 0) << err.text();
    }
    if (!c.dropped)
    {
      bare->answer = BareOutPort::kSample;
      bare->value = 43;
      ASSERT_TRUE(in.read());
      EXPECT_EQ(value.data, 43);
    }
    in.disconnect_all();
    rtmtest::poa()->deactivate_object(oid);
  }
}

// A bare caller of our out-port's OutPortCdr, as the middleware's in-port
// calls it: BUFFER_EMPTY before anything is written, then the oldest sample
// in the wire form (whole Timed struct, little-endian, no byte-order octet).
TEST(Pull, AnOutPortServesTheMiddlewaresWireForm)
{
  RTC::TimedLong value;
  RTC::OutPort<RTC::TimedLong> out("out", value);
  rtmtest::activate(out, "A0");
  const auto r = rtmtest::connect(out.getPortRef(), {out.getPortRef()}, pullProps());
  ASSERT_EQ(r.rc, RTC::RTC_OK);
  CORBA::Object_var obj =
      rtmtest::orb()->string_to_object(NVUtil::toString(r.profile.properties, "dataport.corba_cdr.outport_ior").c_str());
  OpenRTM::OutPortCdr_var get = OpenRTM::OutPortCdr::_narrow(obj);
  ASSERT_FALSE(CORBA::is_nil(get));
  OpenRTM::CdrData_var data;
  EXPECT_EQ(get->get(data.out()), OpenRTM::BUFFER_EMPTY);
  EXPECT_EQ(data->length(), 0u);
  for (int v : {0x01020304, 5})
  {
    value.tm.sec = 9;
    value.tm.nsec = 0;
    value.data = v;
    ASSERT_TRUE(out.write());
  }
  ASSERT_EQ(get->get(data.out()), OpenRTM::PORT_OK);
  const std::vector<unsigned char> bytes(data->get_buffer(), data->get_buffer() + data->length());
  EXPECT_EQ(bytes, (std::vector<unsigned char>{9, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1}));
  out.disconnect_all();
}

// An out-port that goes away: the reader's next read() finds its OutPortCdr
// gone and drops the connector with one line.
TEST(Pull, AReaderDropsTheConnectorOfAnOutPortThatIsGone)
{
  RTC::TimedLong in_value;
  RTC::InPort<RTC::TimedLong> in("in", in_value);
  rtmtest::activate(in, "B0");
  auto out_value = std::make_unique<RTC::TimedLong>();
  auto out = std::make_unique<RTC::OutPort<RTC::TimedLong>>("out", *out_value);
  rtmtest::activate(*out, "A0");
  const auto r = rtmtest::connect(in.getPortRef(), {in.getPortRef()},
                                  pullProps({{"dataport.corba_cdr.outport_ior", ""}}));
  ASSERT_NE(r.rc, RTC::RTC_OK) << "no out-port reference";
  // The out-port last: told alone, it forgets alone.
  ASSERT_EQ(rtmtest::connect(in.getPortRef(), {in.getPortRef(), out->getPortRef()}, pullProps()).rc, RTC::RTC_OK);
  out_value->data = 3;
  out->write();
  ASSERT_TRUE(in.read());
  // The out-port forgets the connector, its servant with it; the in-port is
  // not told (as when the writer's process dies).
  RTC::ConnectorProfileList_var list = in.get_connector_profiles();
  ASSERT_EQ(list->length(), 1u);
  rtmtest::StderrCapture err;
  out->getPortRef()->notify_disconnect(list[0].connector_id);
  EXPECT_FALSE(in.read());
  err.stop();
  EXPECT_EQ(in.connectorCount(), 0u);
  EXPECT_TRUE(err.has("B0.in: connector " + std::string(list[0].connector_id) + " dropped: get raised CORBA::OBJECT_NOT_EXIST"))
      << err.text();
  EXPECT_EQ(err.lines(), 1) << err.text();
}
}  // namespace
