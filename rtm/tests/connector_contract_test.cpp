// The contract every out-port connector kind keeps, one typed suite run over
// each kind (flush, new, periodic, new with handover, new with oneway pushes,
// direct): delivery order, buffer policies, and what a push that fails does
// (a sample the call cannot carry, a peer gone, a peer that hangs, a peer that
// answers again): what write() returns, what is printed and how often, and
// when the connector is dropped. Both ports live in this process; faults come
// from the push seam (rtm/PushFaults.h), except the in-port that forgot its
// connector, which is real.
#include "RtmTestSupport.h"

#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/PushFaults.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <type_traits>

namespace
{
using rtmtest::Props;
using Clock = std::chrono::steady_clock;

::testing::Environment* const kOrbFirst = ::testing::AddGlobalTestEnvironment(new rtmtest::OrbFirst);

// The connector kinds. `queued`: samples go out from a publisher thread;
// `corba`: pushes cross the broker (and so the seam).
struct Flush
{
  static Props props() { return {}; }
  static constexpr bool queued = false, corba = true;
};
struct New
{
  static Props props() { return {{"dataport.subscription_type", "new"}}; }
  static constexpr bool queued = true, corba = true;
};
struct Periodic
{
  static Props props() { return {{"dataport.subscription_type", "periodic"}, {"dataport.publisher.push_rate", "1000"}}; }
  static constexpr bool queued = true, corba = true;
};
struct NewHandover
{
  static Props props()
  {
    return {{"dataport.subscription_type", "new"}, {"dataport.publisher.handover_timeout", "0.05"}};
  }
  static constexpr bool queued = true, corba = true;
};
struct NewOneway
{
  static Props props() { return {{"dataport.subscription_type", "new"}, {"dataport.publisher.oneway", "YES"}}; }
  static constexpr bool queued = true, corba = true;
};
struct Direct
{
  static Props props() { return {{"dataport.interface_type", "direct"}}; }
  static constexpr bool queued = false, corba = false;
};

// The time stamps of the samples stored in the in-port, in arrival order.
class Arrivals : public RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
{
 public:
  void operator()(const RTC::ConnectorInfo&, const RTC::TimedDoubleSeq& data) override
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_secs.push_back(static_cast<int>(data.tm.sec));
  }
  std::vector<int> secs() const
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_secs;
  }
  int last() const
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_secs.empty() ? -1 : m_secs.back();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<int> m_secs;
};

template <class Kind>
class ConnectorContract : public ::testing::Test
{
 protected:
  ConnectorContract()
  {
    rtmtest::activate(out, "A0");
    rtmtest::activate(in, "B0");
    in.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &arrivals, false);
  }
  ~ConnectorContract() override
  {
    RTC::clearPushFault(id);
    out.disconnect_all();
    in.disconnect_all();
    in.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &arrivals);
  }

  // Connects with the kind's keys, a push timeout of 20 ms, then `extra`.
  void connect(const Props& extra = {})
  {
    Props props = Kind::props();
    props.push_back({"dataport.push_timeout", "0.02"});
    props.insert(props.end(), extra.begin(), extra.end());
    const auto r = rtmtest::connect(out.getPortRef(), {out.getPortRef(), in.getPortRef()}, rtmtest::dataProps(props));
    ASSERT_EQ(r.rc, RTC::RTC_OK);
    id = static_cast<const char*>(r.profile.connector_id);
    ASSERT_EQ(out.connectorCount(), 1u);
  }
  // Writes a sample stamped `seq` of `n` doubles.
  bool write(int seq, CORBA::ULong n = 9)
  {
    out_value.tm.sec = static_cast<CORBA::ULong>(seq);
    out_value.data.length(n);
    for (CORBA::ULong i = 0; i < n; ++i) out_value.data[i] = seq;
    return out.write();
  }
  bool arrives(int seq) { return rtmtest::eventually([&] { return arrivals.last() == seq; }); }
  // Writes one sample a millisecond for `seconds` (or until `stop` holds);
  // the number of writes that took longer than `held_ms`.
  int writeFor(double seconds, double held_ms, int& seq, const std::function<bool()>& stop = {})
  {
    int held = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end && !(stop && stop()))
    {
      const auto t0 = Clock::now();
      write(++seq);
      if (std::chrono::duration<double, std::milli>(Clock::now() - t0).count() > held_ms) ++held;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return held;
  }
  std::string line(const std::string& what) const { return "A0.out: connector " + id + what; }

  RTC::TimedDoubleSeq out_value, in_value;
  RTC::OutPort<RTC::TimedDoubleSeq> out{"out", out_value};
  RTC::InPort<RTC::TimedDoubleSeq> in{"in", in_value};
  Arrivals arrivals;
  std::string id;
};

struct KindNames
{
  template <class T>
  static std::string GetName(int)
  {
    if (std::is_same<T, Flush>()) return "flush";
    if (std::is_same<T, New>()) return "new";
    if (std::is_same<T, Periodic>()) return "periodic";
    if (std::is_same<T, NewHandover>()) return "new_handover";
    if (std::is_same<T, NewOneway>()) return "new_oneway";
    return "direct";
  }
};
typedef ::testing::Types<Flush, New, Periodic, NewHandover, NewOneway, Direct> Kinds;
TYPED_TEST_SUITE(ConnectorContract, Kinds, KindNames);

// What arrives arrives in write order, the last sample always; a synchronous
// connector delivers every sample inside its write().
TYPED_TEST(ConnectorContract, SamplesArriveInWriteOrderAndTheLastOneAlways)
{
  this->connect({{"dataport.inport.buffer.length", "100"}});
  rtmtest::StderrCapture err;
  for (int seq = 1; seq <= 50; ++seq)
  {
    ASSERT_TRUE(this->write(seq));
    if (!TypeParam::queued)
    {
      ASSERT_EQ(this->arrivals.last(), seq) << "not delivered inside write()";
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(this->arrives(50));
  const std::vector<int> secs = this->arrivals.secs();
  EXPECT_TRUE(std::is_sorted(secs.begin(), secs.end()));
  EXPECT_EQ(std::adjacent_find(secs.begin(), secs.end()), secs.end()) << "a sample arrived twice";
  if (!TypeParam::queued)
  {
    EXPECT_EQ(secs.size(), 50u);
  }
  err.stop();
  EXPECT_EQ(err.lines(), 0) << err.text();
}

// The in-port's buffer policy holds whatever carries the samples: a full
// buffer of 4 keeps the newest (overwrite) or the oldest (do_nothing); a
// synchronous writer learns of a refused sample, a queued one does not wait.
TYPED_TEST(ConnectorContract, TheInPortsBufferPolicyHolds)
{
  struct Case
  {
    const char* full_policy;
    std::vector<int> read;
  };
  for (const Case& c : {Case{"overwrite", {7, 8, 9, 10}}, Case{"do_nothing", {1, 2, 3, 4}}})
  {
    SCOPED_TRACE(c.full_policy);
    this->connect({{"dataport.inport.buffer.length", "4"}, {"dataport.inport.buffer.write.full_policy", c.full_policy},
                   {"dataport.inport.buffer.read.empty_policy", "do_nothing"}});
    for (int seq = 1; seq <= 10; ++seq)
    {
      const bool refused = std::string(c.full_policy) == "do_nothing" && seq > 4;
      EXPECT_EQ(this->write(seq), TypeParam::queued || !refused) << seq;
      // One at a time, so that `new` replaces none in its queue.
      const size_t handled = static_cast<size_t>(seq);
      ASSERT_TRUE(rtmtest::eventually([&] {
        return this->arrivals.secs().size() >= std::min<size_t>(handled, refused ? 4 : handled) &&
               (refused || this->arrivals.last() == seq);
      }));
      if (refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<int> read;
    while (this->in.read()) read.push_back(static_cast<int>(this->in_value.tm.sec));
    EXPECT_EQ(read, c.read);
    this->out.disconnect_all();
    this->in.disconnect_all();
  }
}

// A sample the call cannot carry (MARSHAL, as for one over the broker's
// message limit; rtm_connector_fault_test sends a real one to another
// process) fails that sample only: one line for the connector however often
// it happens, the connector kept, the next sample delivered. A direct
// connector crosses no broker.
TYPED_TEST(ConnectorContract, ASampleTheCallCannotCarryFailsThatSampleOnly)
{
  this->connect();
  rtmtest::StderrCapture err;
  RTC::setPushFault(this->id, RTC::PushFault{RTC::PushFault::kMarshal, 0});
  for (int seq = 1; seq <= 3; ++seq)
  {
    EXPECT_EQ(this->write(seq), TypeParam::queued || !TypeParam::corba);
    if (TypeParam::corba)
      ASSERT_TRUE(rtmtest::eventually([&] { return err.has("a sample could not be sent"); })) << err.text();
    else
      ASSERT_TRUE(this->arrives(seq));
  }
  // The publisher has tried the failing samples before the next one goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RTC::clearPushFault(this->id);
  EXPECT_TRUE(this->write(4));
  EXPECT_TRUE(this->arrives(4));
  EXPECT_EQ(this->out.connectorCount(), 1u);
  err.stop();
  if (TypeParam::corba)
  {
    EXPECT_TRUE(err.has(this->line(": a sample could not be sent (CORBA::MARSHAL)"))) << err.text();
    EXPECT_EQ(err.lines(), 1) << err.text();
  }
  else
  {
    EXPECT_EQ(err.lines(), 0) << err.text();
  }
}

// A peer that no longer serves the connector (its in-port forgot it:
// OBJECT_NOT_EXIST; for a direct one, the in-port's end detached) or whose
// process is gone (TRANSIENT, from the seam): the connector is dropped within
// a few writes, with one line. Oneway pushes learn it from their two-way put.
TYPED_TEST(ConnectorContract, APeerThatIsGoneIsDroppedWithOneLine)
{
  struct Case
  {
    bool forget;  // else the seam raises TRANSIENT
    const char* reason;
  };
  for (const Case& c : {Case{true, TypeParam::corba ? "put raised CORBA::OBJECT_NOT_EXIST" : "its in-port is gone"},
                        Case{false, "put raised CORBA::TRANSIENT"}})
  {
    if (!c.forget && !TypeParam::corba) continue;
    SCOPED_TRACE(c.reason);
    this->connect();
    int seq = 0;
    ASSERT_TRUE(this->write(++seq));
    ASSERT_TRUE(this->arrives(seq));
    rtmtest::StderrCapture err;
    if (c.forget)
      ASSERT_EQ(this->in.getPortRef()->notify_disconnect(this->id.c_str()), RTC::RTC_OK);
    else
      RTC::setPushFault(this->id, RTC::PushFault{RTC::PushFault::kTransient, 0});
    const auto start = Clock::now();
    this->writeFor(2.0, 1000.0, seq, [&] { return this->out.connectorCount() == 0; });
    const double took_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    RTC::clearPushFault(this->id);
    err.stop();
    EXPECT_EQ(this->out.connectorCount(), 0u);
    EXPECT_LT(took_ms, 500.0);
    EXPECT_TRUE(err.has(this->line(" dropped: ") + c.reason)) << err.text();
    EXPECT_EQ(err.lines(), 1) << err.text();
    this->in.disconnect_all();
  }
}

// A peer that hangs (every push held 50 ms, then TIMEOUT): at most the first
// write waits for it, one line says so, and after 1 s without an answer the
// connector is dropped with a second line.
TYPED_TEST(ConnectorContract, AHungPeerHoldsTheWriterAtMostOnceAndIsDroppedAfterOneSecond)
{
  if (!TypeParam::corba) GTEST_SKIP() << "a direct peer runs on the writer's thread";
  this->connect();
  int seq = 0;
  ASSERT_TRUE(this->write(++seq));
  ASSERT_TRUE(this->arrives(seq));
  rtmtest::StderrCapture err;
  RTC::setPushFault(this->id, RTC::PushFault{RTC::PushFault::kTimeout, 50});
  const auto start = Clock::now();
  const int held = this->writeFor(2.0, 40.0, seq, [&] { return this->out.connectorCount() == 0; });
  const double took_s = std::chrono::duration<double>(Clock::now() - start).count();
  err.stop();
  EXPECT_LE(held, 1) << "writes that waited for the hung peer";
  EXPECT_EQ(this->out.connectorCount(), 0u);
  EXPECT_GE(took_s, 0.95) << "dropped before 1 s of silence";
  EXPECT_TRUE(err.has(this->line(": no answer within 20 ms"))) << err.text();
  EXPECT_TRUE(err.has(this->line(" dropped: the peer has not answered for 1 s"))) << err.text();
  EXPECT_EQ(err.lines(), 2) << err.text();
}

// A peer that hangs for a while and then answers again: one line when it
// stops answering, one when it answers; the connector is kept, and a
// synchronous one delivers inside write() again.
TYPED_TEST(ConnectorContract, APeerThatAnswersAgainIsServedAsBefore)
{
  if (!TypeParam::corba) GTEST_SKIP() << "a direct peer runs on the writer's thread";
  this->connect();
  int seq = 0;
  rtmtest::StderrCapture err;
  RTC::setPushFault(this->id, RTC::PushFault{RTC::PushFault::kTimeout, 20});
  this->writeFor(0.3, 1000.0, seq);
  RTC::clearPushFault(this->id);
  ASSERT_TRUE(rtmtest::eventually([&] {
    this->write(++seq);
    return err.has("the peer answers again");
  }));
  ASSERT_TRUE(this->arrives(seq));
  for (int i = 0; i < 5; ++i)
  {
    ASSERT_TRUE(this->write(++seq));
    if (!TypeParam::queued)
    {
      EXPECT_EQ(this->arrivals.last(), seq) << "not delivered inside write()";
    }
  }
  ASSERT_TRUE(this->arrives(seq));
  err.stop();
  EXPECT_EQ(this->out.connectorCount(), 1u);
  EXPECT_TRUE(err.has(this->line(": no answer within 20 ms"))) << err.text();
  EXPECT_TRUE(err.has(this->line(": the peer answers again"))) << err.text();
  EXPECT_EQ(err.lines(), 2) << err.text();
}
}  // namespace
