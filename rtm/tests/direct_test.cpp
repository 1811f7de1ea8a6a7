// Direct connections (both ports in this process): the same samples, in the
// same order, with the same listener calls, write results and reads as a
// corba_cdr connection, for each buffer policy; the profile names the
// interface actually made; disconnecting from either side, or the in-port
// going away, leaves the out-port without the connector.
#include "RtmTestSupport.h"

#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using rtmtest::Props;
using Trace = std::vector<std::string>;

// Indexed by the numeric value of RTC::ConnectorDataListenerType in the TracedPair constructor, so
// the entries must keep the enum's order and number CONNECTOR_DATA_LISTENER_NUM; a missing entry
// would make the loop read past the end.
const char* const kDataEvents[] = {"ON_BUFFER_WRITE", "ON_BUFFER_FULL", "ON_BUFFER_WRITE_TIMEOUT",
                                   "ON_BUFFER_OVERWRITE", "ON_BUFFER_READ", "ON_SEND", "ON_RECEIVED",
                                   "ON_RECEIVER_FULL", "ON_RECEIVER_TIMEOUT", "ON_RECEIVER_ERROR"};
// Same rule as kDataEvents, for RTC::ConnectorListenerType and CONNECTOR_LISTENER_NUM.
const char* const kEvents[] = {"ON_BUFFER_EMPTY", "ON_BUFFER_READ_TIMEOUT", "ON_SENDER_EMPTY",
                               "ON_SENDER_TIMEOUT", "ON_SENDER_ERROR", "ON_CONNECT", "ON_DISCONNECT"};

// Appends "<side> <event> <typed|raw> <tm.sec> <length> <on the writer's thread>".
class TypedTracer : public RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
{
 public:
  // The trace and the writer's id are kept by reference, so both must outlive the port that calls
  // this tracer.
  TypedTracer(Trace& trace, std::string label, const std::thread::id& writer)
      : m_trace(trace), m_label(std::move(label)), m_writer(writer) {}
  void operator()(const RTC::ConnectorInfo&, const RTC::TimedDoubleSeq& data) override
  {
    // The thread suffix makes the calling thread part of the compared trace: a connection that
    // called a listener from another thread would differ even with the same samples.
    m_trace.push_back(m_label + " typed " + std::to_string(data.tm.sec) + " " + std::to_string(data.data.length()) +
                      (std::this_thread::get_id() == m_writer ? " on the test's thread" : " on another thread"));
  }

 private:
  Trace& m_trace;
  const std::string m_label;
  const std::thread::id& m_writer;
};

class RawTracer : public RTC::ConnectorDataListener
{
 public:
  RawTracer(Trace& trace, std::string label) : m_trace(trace), m_label(std::move(label)) {}
  void operator()(const RTC::ConnectorInfo&, const cdrMemoryStream& data) override
  {
    // Extraction moves a stream's read position and the argument is const, so the sample is
    // unmarshalled from a copy.
    cdrMemoryStream copy(data, 1);
    RTC::TimedDoubleSeq v;
    v <<= copy;
    m_trace.push_back(m_label + " raw " + std::to_string(v.tm.sec) + " " + std::to_string(v.data.length()));
  }

 private:
  Trace& m_trace;
  const std::string m_label;
};

class PlainTracer : public RTC::ConnectorListener
{
 public:
  PlainTracer(Trace& trace, std::string label) : m_trace(trace), m_label(std::move(label)) {}
  void operator()(const RTC::ConnectorInfo&) override { m_trace.push_back(m_label); }

 private:
  Trace& m_trace;
  const std::string m_label;
};

// An out-port and an in-port, with a tracer on every event of both unless
// `listeners` is false (then nothing asks for the marshalled sample).
struct TracedPair
{
  // The comma expression calls rtmtest::orb() and stores true; members are initialised in
  // declaration order, so this stays above the ports.
  const bool orb_ready = (rtmtest::orb(), true);  // before the ports
  // Declared before the ports and so destroyed after them, because the tracers hold references to
  // trace and writer.
  Trace trace;
  std::thread::id writer = std::this_thread::get_id();
  RTC::TimedDoubleSeq out_value, in_value;
  RTC::OutPort<RTC::TimedDoubleSeq> out{"out", out_value};
  RTC::InPort<RTC::TimedDoubleSeq> in{"in", in_value};

  explicit TracedPair(bool listeners = true)
  {
    rtmtest::activate(out, "A0");
    rtmtest::activate(in, "B0");
    // Without tracers the trace still gets the lines pushed by write(), read() and the isNew
    // check, which is what the no-listener runs compare.
    if (!listeners) return;
    for (int t = 0; t < RTC::CONNECTOR_DATA_LISTENER_NUM; ++t)
    {
      const auto type = static_cast<RTC::ConnectorDataListenerType>(t);
      for (const char* side : {"in", "out"})
      {
        const std::string label = std::string(side) + " " + kDataEvents[t];
        auto* typed = new TypedTracer(trace, label, writer);
        auto* raw = new RawTracer(trace, label);
        // Wrapping the literal in std::string compares the text; two const char* would be compared
        // by address.
        if (side == std::string("in"))
        {
          in.addConnectorDataListener(type, typed);
          in.addConnectorDataListener(type, raw);
        }
        else
        {
          out.addConnectorDataListener(type, typed);
          out.addConnectorDataListener(type, raw);
        }
      }
    }
    for (int t = 0; t < RTC::CONNECTOR_LISTENER_NUM; ++t)
    {
      const auto type = static_cast<RTC::ConnectorListenerType>(t);
      in.addConnectorListener(type, new PlainTracer(trace, std::string("in ") + kEvents[t]));
      out.addConnectorListener(type, new PlainTracer(trace, std::string("out ") + kEvents[t]));
    }
  }
  // Length and contents follow from seq, so a mixed-up sample shows: seq 3 gives 3 % 4 + 6 = 9
  // values, 3.0 to 7.0 in steps of 0.5, and seq 4 gives 6 values starting at 4.0.
  void write(int seq)
  {
    out_value.tm.sec = static_cast<CORBA::ULong>(seq);
    out_value.data.length(static_cast<CORBA::ULong>(seq % 4 + 6));
    for (CORBA::ULong i = 0; i < out_value.data.length(); ++i) out_value.data[i] = seq + 0.5 * i;
    const bool ok = out.write();
    // Pushed after write() returns, so listener lines caused inside the call stand before its
    // result.
    trace.push_back("write " + std::to_string(seq) + (ok ? " true" : " false"));
  }
  void read()
  {
    // Preset values mark a read that leaves the variable alone: it shows as 999 with no elements,
    // whatever an earlier read left there.
    in_value.tm.sec = 999;
    in_value.data.length(0);
    const bool ok = in.read();
    std::string line = "read " + std::string(ok ? "true " : "false ") + std::to_string(in_value.tm.sec);
    for (CORBA::ULong i = 0; i < in_value.data.length(); ++i) line += " " + std::to_string(in_value.data[i]);
    trace.push_back(line);
  }
};

struct PolicyCase
{
  // Becomes the gtest instance name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  Props props;
  const char* script;  // 'w' writes the next sample, 'r' reads, 'n' checks isNew
};

// Runs `script` over a connection of `interface_type`; the trace and the
// interface the connector profile shows.
Trace run(const PolicyCase& c, const std::string& interface_type, bool in_port_calls, bool listeners,
          std::string& made)
{
  TracedPair p(listeners);
  Props props = c.props;
  props.emplace_back("dataport.interface_type", interface_type);
  // The calling port is also listed first in the profile; in_port_calls swaps both, so connecting
  // from either end is covered.
  RTC::PortService_ptr caller = in_port_calls ? p.in.getPortRef() : p.out.getPortRef();
  auto r = rtmtest::connect(caller, {caller, in_port_calls ? p.out.getPortRef() : p.in.getPortRef()},
                            rtmtest::dataProps(props));
  EXPECT_EQ(r.rc, RTC::RTC_OK);
  made = NVUtil::toString(r.profile.properties, "dataport.interface_type");
  int seq = 0;
  for (const char* s = c.script; *s != '\0'; ++s)
  {
    if (*s == 'w') p.write(++seq);
    if (*s == 'r') p.read();
    if (*s == 'n') p.trace.push_back(p.in.isNew() ? "new" : "not new");
  }
  EXPECT_EQ(p.out.disconnect(r.profile.connector_id), RTC::RTC_OK);
  p.write(++seq);  // no connector: true, nothing delivered
  p.read();
  // Copied out before p is destroyed, so events raised while the ports go away are not in the
  // result.
  return p.trace;
}

class DirectConnection : public ::testing::TestWithParam<PolicyCase>
{
};

TEST_P(DirectConnection, BehavesLikeCorbaCdrUnderEachBufferPolicy)
{
  for (bool listeners : {true, false})
    for (bool in_port_calls : {false, true})
    {
      SCOPED_TRACE(std::string(in_port_calls ? "connected from the in-port" : "connected from the out-port") +
                   (listeners ? ", every listener" : ", no listener"));
      std::string corba_made, direct_made;
      const Trace corba = run(GetParam(), "corba_cdr", in_port_calls, listeners, corba_made);
      const Trace direct = run(GetParam(), "direct", in_port_calls, listeners, direct_made);
      // If the direct run had quietly been made as corba_cdr, the traces would match for no
      // reason; these two checks rule that out.
      EXPECT_EQ(corba_made, "corba_cdr");
      EXPECT_EQ(direct_made, "direct");
      EXPECT_EQ(direct, corba);
      // Guards against two empty traces comparing equal; the shortest script, four steps, already
      // gives six lines with the final write and read.
      EXPECT_GT(corba.size(), 4u);
    }
}

// Scripts run buffers past their limits: overwrite_ring_of_three writes five samples at length 3
// and then reads five times, and full_do_nothing writes four at length 2. The 0.01 timeouts let
// blocked calls end soon.
INSTANTIATE_TEST_SUITE_P(
    Policies, DirectConnection,
    ::testing::Values(
        PolicyCase{"readback_default", {}, "nrwnrrwwrr"},
        PolicyCase{"overwrite_ring_of_three", {{"dataport.buffer.length", "3"}}, "wwwwwnrrrrr"},
        PolicyCase{"length_one", {{"dataport.buffer.length", "1"}}, "wwrwrr"},
        PolicyCase{"full_do_nothing",
                   {{"dataport.buffer.length", "2"}, {"dataport.buffer.write.full_policy", "do_nothing"}},
                   "wwwwrrrw"},
        PolicyCase{"full_block_times_out",
                   {{"dataport.buffer.length", "2"},
                    {"dataport.buffer.write.full_policy", "block"},
                    {"dataport.buffer.write.timeout", "0.01"}},
                   "wwwrwrr"},
        PolicyCase{"empty_do_nothing", {{"dataport.buffer.read.empty_policy", "do_nothing"}}, "rwrrwwrrr"},
        PolicyCase{"empty_block_times_out",
                   {{"dataport.buffer.read.empty_policy", "block"}, {"dataport.buffer.read.timeout", "0.01"}},
                   "rwrr"}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

// The connection made is the one asked for: a direct one that cannot be
// made so (a publisher thread's subscription, pull) is refused, not made as
// corba_cdr.
TEST(DirectConnection, ARequestThatCannotBeDirectIsRefused)
{
  struct Case
  {
    rtmtest::Props extra;
    const char* why;
  };
  for (const Case& c : {Case{{{"dataport.subscription_type", "new"}}, "'direct' needs a flush subscription"},
                        Case{{{"dataport.subscription_type", "periodic"}}, "'direct' needs a flush subscription"},
                        Case{{{"dataport.dataflow_type", "pull"}}, "'direct' is served for push connections only"}})
  {
    SCOPED_TRACE(c.why);
    TracedPair p;
    rtmtest::Props props = c.extra;
    props.push_back({"dataport.interface_type", "direct"});
    // Opened after the ports are built and stopped right after connect(), so the one line counted
    // below comes from the refusal.
    rtmtest::StderrCapture err;
    auto r = rtmtest::connect(p.out.getPortRef(), {p.out.getPortRef(), p.in.getPortRef()}, rtmtest::dataProps(props));
    err.stop();
    EXPECT_EQ(r.rc, RTC::BAD_PARAMETER);
    EXPECT_TRUE(err.has(c.why)) << err.text();
    EXPECT_EQ(err.lines(), 1) << err.text();
    EXPECT_EQ(p.out.connectorCount(), 0u);
    EXPECT_EQ(p.in.connectorCount(), 0u);
  }
}

TEST(DirectConnection, AnInPortThatGoesAwayTakesItsConnectorWithIt)
{
  rtmtest::orb();
  RTC::TimedDoubleSeq out_value, in_value;
  RTC::OutPort<RTC::TimedDoubleSeq> out("out", out_value);
  rtmtest::activate(out, "A0");
  // Held by pointer so that it can be destroyed while the out-port and the connection still exist.
  auto in = std::make_unique<RTC::InPort<RTC::TimedDoubleSeq>>("in", in_value);
  rtmtest::activate(*in, "B0");
  auto r = rtmtest::connect(out.getPortRef(), {out.getPortRef(), in->getPortRef()},
                            rtmtest::dataProps({{"dataport.interface_type", "direct"}}));
  ASSERT_EQ(r.rc, RTC::RTC_OK);
  out_value.data.length(3);
  EXPECT_TRUE(out.write());
  // No disconnect() comes first: destroying the in-port alone has to remove the out-port's
  // connector, after which write() still returns true as it does for an unconnected port.
  in.reset();
  EXPECT_EQ(out.connectorCount(), 0u);
  EXPECT_TRUE(out.write());
}
}  // namespace
