// The execution model the layer gives components: the coalescing writer (one
// writer at a time, the newest staged outputs, no caller waiting for another's
// write) and the data-triggered step (listener-driven cycles run one at a
// time, with the lifecycle callbacks, their outputs sent after the run).
#include "RtmTestSupport.h"

#include <rtm/CoalescingWriter.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using rtmtest::Props;
using Sample = RTC::TimedDoubleSeq;

// gtest runs a registered environment's SetUp before the first test and takes ownership of the
// object; registration happens while the namespace variable below is initialised, ahead of main.
// No port in these tests is then built before the ORB exists.
class OrbFirst : public ::testing::Environment
{
 public:
  void SetUp() override { rtmtest::orb(); }
};
::testing::Environment* const kOrbFirst = ::testing::AddGlobalTestEnvironment(new OrbFirst);

// A call made from another thread reaches the layer within this time.
constexpr auto kCallerReach = std::chrono::milliseconds(300);

// Runs `on_sample` for each sample written into the port's buffer.
class Listener : public RTC::ConnectorDataListenerT<Sample>
{
 public:
  explicit Listener(std::function<void(const Sample&)> on_sample) : m_on_sample(std::move(on_sample)) {}
  using RTC::ConnectorDataListenerT<Sample>::operator();
  // May run on a thread other than the test's, so what on_sample touches must be thread-safe.
  void operator()(const RTC::ConnectorInfo&, const Sample& sample) override { m_on_sample(sample); }

 private:
  std::function<void(const Sample&)> m_on_sample;
};

// A gate a callback waits at until opened.
class Gate
{
 public:
  // Both flags stay set once set: opening early is not lost, and a call after open() passes
  // straight through. The wait gives up the mutex, which lets open() take it.
  void wait()
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_waiting = true;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_open; });
  }
  // Confirms the callback has arrived before the test goes on; the 5 s limit turns a missed
  // callback into a failure, not a hang.
  bool waitUntilWaiting()
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_waiting; });
  }
  void open()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_waiting = false, m_open = false;
};

// Thread-safe record of what happened, in order.
class Trace
{
 public:
  void add(const std::string& event)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
  }
  std::vector<std::string> events()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

Sample sampleAt(CORBA::ULong sec)
{
  Sample s;
  s.tm.sec = sec;
  s.tm.nsec = 0;
  s.data.length(1);
  s.data[0] = sec;
  return s;
}

void connect(RTC::OutPortBase& out, RTC::InPortBase& in, const std::string& interface_type)
{
  // ASSERT_ returns from this helper alone: after a failed connect the caller goes on, with the
  // test marked failed.
  ASSERT_EQ(rtmtest::connect(out.getPortRef(), {out.getPortRef(), in.getPortRef()},
                             rtmtest::dataProps({{"dataport.interface_type", interface_type}}))
                .rc,
            RTC::RTC_OK);
}

// One out-port wired to one in-port, its writer and the samples received.
struct Link
{
  // Members are initialised in declaration order, whatever the order written here, so writer must
  // stay declared after the ports and samples and before output, which binds to what writer.add()
  // returns.
  explicit Link(const std::string& interface_type, const std::string& name = "out")
      : out(name.c_str(), out_value), in(("in_" + name).c_str(), in_value), output(writer.add(out, out_value))
  {
    rtmtest::activate(out);
    rtmtest::activate(in);
    connect(out, in, interface_type);
  }
  ~Link()
  {
    // The listener belongs to this struct, not to the port (listen() registers it with false), and
    // is removed while both exist; member destruction starts with listener, the last one declared.
    in.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, listener.get());
    out.deactivate();
    in.deactivate();
  }
  void listen(std::function<void(const Sample&)> on_sample)
  {
    // To be called once per Link: the destructor unregisters just the listener held at that time.
    listener = std::make_unique<Listener>(std::move(on_sample));
    in.addConnectorDataListener(RTC::ON_BUFFER_WRITE, listener.get(), false);
  }
  void stageAndSend(CORBA::ULong sec)
  {
    // The staged value is changed inside the callable given to stage(), so callers on several
    // threads go through the writer for it. send() then either writes or, while another thread is
    // writing, returns and leaves the work to that thread.
    writer.stage([&] { output.staged() = sampleAt(sec); });
    writer.send();
  }

  Sample out_value, in_value;
  RTC::OutPort<Sample> out;
  RTC::InPort<Sample> in;
  RTC::CoalescingWriter writer;
  RTC::CoalescingWriter::Output<Sample>& output;
  std::unique_ptr<Listener> listener;
};

class CoalescingWriterTest : public ::testing::TestWithParam<const char*>
{
};

TEST_P(CoalescingWriterTest, ASendDuringAnotherWriteReturnsAtOnceAndTheNewestFollows)
{
  Link link(GetParam());
  Gate gate;
  Trace received;
  link.listen([&](const Sample& s) {
    received.add(std::to_string(s.tm.sec));
    // Holds the write of sample 1 open from the receiving side, so the two sends below meet a
    // writer in progress.
    if (s.tm.sec == 1) gate.wait();
  });
  std::thread first([&] { link.stageAndSend(1); });
  ASSERT_TRUE(gate.waitUntilWaiting());
  link.stageAndSend(2);  // returns while sample 1 is still being written
  link.stageAndSend(3);
  // Samples 2 and 3 are staged by now, and neither call has delivered anything; 3 has replaced 2
  // in the staged output, so 2 is missing from the final trace.
  EXPECT_EQ(received.events(), std::vector<std::string>{"1"});
  gate.open();
  first.join();  // the writer of 1 sent 3, the newest, before it returned
  EXPECT_EQ(received.events(), (std::vector<std::string>{"1", "3"}));
}

TEST_P(CoalescingWriterTest, APeerThatSendsAgainFromInsideTheWriteIsServedAfterIt)
{
  Link link(GetParam());
  Trace received;
  link.listen([&](const Sample& s) {
    received.add(std::to_string(s.tm.sec));
    // The nested send runs while the outer one is still writing. It must return without waiting,
    // or the outer write could not finish; the outer send then delivers 2 before it returns, which
    // is why the trace is read without any wait.
    if (s.tm.sec == 1) link.stageAndSend(2);  // over a direct connector: the writer's own thread
  });
  link.stageAndSend(1);
  EXPECT_EQ(received.events(), (std::vector<std::string>{"1", "2"}));
}

INSTANTIATE_TEST_SUITE_P(Connectors, CoalescingWriterTest, ::testing::Values("corba_cdr", "direct"));

TEST(CoalescingWriter, TheGroupIsWrittenWholeInTheOrderAdded)
{
  Sample a_value, b_value, a_in_value, b_in_value;
  RTC::OutPort<Sample> a("a", a_value), b("b", b_value);
  RTC::InPort<Sample> a_in("a_in", a_in_value), b_in("b_in", b_in_value);
  for (RTC::PortBase* p : std::vector<RTC::PortBase*>{&a, &b, &a_in, &b_in}) rtmtest::activate(*p);
  connect(a, a_in, "corba_cdr");
  connect(b, b_in, "corba_cdr");
  Trace trace;
  Listener on_a([&](const Sample& s) { trace.add("a" + std::to_string(s.tm.sec)); });
  Listener on_b([&](const Sample& s) { trace.add("b" + std::to_string(s.tm.sec)); });
  a_in.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &on_a, false);
  b_in.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &on_b, false);

  RTC::CoalescingWriter writer;
  // The order of these two add() calls is the write order the test expects, a before b in both
  // rounds.
  auto& out_a = writer.add(a, a_value);
  auto& out_b = writer.add(b, b_value);
  for (CORBA::ULong sec : {1u, 2u})
  {
    writer.stage([&] {
      out_a.staged() = sampleAt(sec);
      out_b.staged() = sampleAt(sec);
    });
    writer.send();
  }
  writer.send();  // nothing staged: nothing written
  EXPECT_EQ(trace.events(), (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
  // The listeners are on the stack and declared after the ports, so they would be destroyed first;
  // the ports must let go of them before.
  a_in.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &on_a);
  b_in.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &on_b);
  for (RTC::PortBase* p : std::vector<RTC::PortBase*>{&a, &b, &a_in, &b_in}) p->deactivate();
}

// A component whose two in-ports trigger its step; each run is recorded, and
// "in_a" samples are relayed through the step's writer on "out".
class StepComponent : public RTC::DataFlowComponentBase
{
 public:
  StepComponent()
      : RTC::DataFlowComponentBase(rtmtest::orb(), rtmtest::poa()), m_inAIn("in_a", m_inA), m_inBIn("in_b", m_inB),
        m_outOut("out", m_out), m_output(m_outputs.add(m_outOut, m_out))
  {
    setInstanceName("Step0");
    coil::Properties props;
    props["exec_cxt.transition_timeout"] = "5";  // an activation may wait for a blocked run
    setProperties(props);
  }

  RTC::ReturnCode_t onInitialize() override
  {
    addInPort("in_a", m_inAIn);
    addInPort("in_b", m_inBIn);
    addOutPort("out", m_outOut);
    // Both ports feed the same step, which is what keeps their runs from overlapping; sends()
    // makes the step send m_outputs after a run, since run() stages and does not call send().
    dataTriggeredStep().triggeredBy(m_inAIn);
    dataTriggeredStep().triggeredBy(m_inBIn);
    dataTriggeredStep().sends(m_outputs);
    return RTC::RTC_OK;
  }
  RTC::ReturnCode_t onActivated(RTC::UniqueId) override
  {
    trace.add("onActivated");
    return RTC::RTC_OK;
  }

  void run(const char* port, const Sample& s)
  {
    const int now = ++m_inRun;
    int seen = m_mostInRun.load();
    // Raises the recorded maximum: with now 2 and seen 1 it stores 2. A failed exchange reloads
    // seen, and the loop ends once another thread has stored as much.
    while (now > seen && !m_mostInRun.compare_exchange_weak(seen, now)) {}
    trace.add(std::string(port) + " begins");
    if (run_hook) run_hook();
    // Lengthens the run so that overlapping runs would have a real chance to show up in
    // m_mostInRun.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (std::string(port) == "in_a") m_outputs.stage([&] { m_output.staged() = s; });
    trace.add(std::string(port) + " ends");
    ++runs;
    // Lowered last, so inRun() stays true until the run has staged its output and recorded its
    // end.
    --m_inRun;
  }
  bool inRun() const { return m_inRun.load() > 0; }
  int mostInRun() const { return m_mostInRun.load(); }

  Sample m_inA, m_inB, m_out;
  RTC::InPort<Sample> m_inAIn, m_inBIn;
  RTC::OutPort<Sample> m_outOut;
  RTC::CoalescingWriter m_outputs;
  RTC::CoalescingWriter::Output<Sample>& m_output;
  Trace trace;
  std::function<void()> run_hook;  // set before samples arrive
  std::atomic<int> runs{0};

 private:
  std::atomic<int> m_inRun{0}, m_mostInRun{0};
};

// The component initialised, its triggers listened to, and a sender and a
// receiver wired to it with flush connectors.
struct StepFixture
{
  StepFixture()
      : a_sender("a_sender", a_value), b_sender("b_sender", b_value), receiver("receiver", received_value),
        on_a([this](const Sample& s) { step.run("in_a", s); }), on_b([this](const Sample& s) { step.run("in_b", s); })
  {
    EXPECT_EQ(step.initialize(), RTC::RTC_OK);
    for (RTC::PortBase* p : std::vector<RTC::PortBase*>{&a_sender, &b_sender, &receiver}) rtmtest::activate(*p);
    connect(a_sender, step.m_inAIn, "corba_cdr");
    connect(b_sender, step.m_inBIn, "corba_cdr");
    connect(step.m_outOut, receiver, "corba_cdr");
    step.m_inAIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &on_a, false);
    step.m_inBIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &on_b, false);
  }
  ~StepFixture()
  {
    // exit() comes first, so the component is shut down before its listeners are taken away. on_a
    // and on_b are declared last and would otherwise be destroyed while still registered.
    step.exit();
    step.m_inAIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &on_a);
    step.m_inBIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &on_b);
    for (RTC::PortBase* p : std::vector<RTC::PortBase*>{&a_sender, &b_sender, &receiver}) p->deactivate();
  }

  StepComponent step;
  Sample a_value, b_value, received_value;
  RTC::OutPort<Sample> a_sender, b_sender;
  RTC::InPort<Sample> receiver;
  Listener on_a, on_b;
};

TEST(DataTriggeredStep, RunsOfBothTriggersNeverOverlap)
{
  StepFixture f;
  const int kSamples = 300;
  std::thread a([&] {
    for (int i = 0; i < kSamples; ++i) f.a_sender.write(f.a_value = sampleAt(i));
  });
  std::thread b([&] {
    for (int i = 0; i < kSamples; ++i) f.b_sender.write(f.b_value = sampleAt(i));
  });
  a.join();
  b.join();
  // No wait follows the joins, so this also requires that a write returns after its run has ended:
  // 2 * 300 = 600 runs.
  EXPECT_EQ(f.step.runs.load(), 2 * kSamples);
  EXPECT_EQ(f.step.mostInRun(), 1);
}

TEST(DataTriggeredStep, OutputsStagedInARunAreSentAfterIt)
{
  StepFixture f;
  Trace sent;
  Listener on_received([&](const Sample& s) {
    sent.add(std::to_string(s.tm.sec) + (f.step.inRun() ? " during a run" : " after the run"));
  });
  f.receiver.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &on_received, false);
  for (CORBA::ULong sec : {1u, 2u}) f.a_sender.write(f.a_value = sampleAt(sec));
  EXPECT_EQ(sent.events(), (std::vector<std::string>{"1 after the run", "2 after the run"}));
  f.receiver.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &on_received);
}

TEST(DataTriggeredStep, LifecycleCallbacksWaitForARunInProgress)
{
  StepFixture f;
  Gate gate;
  f.step.run_hook = [&] { gate.wait(); };
  std::thread sender([&] { f.a_sender.write(f.a_value = sampleAt(1)); });
  ASSERT_TRUE(gate.waitUntilWaiting());
  RTC::ExecutionContext_var ec = f.step.get_context(0);
  RTC::RTObject_var self = f.step.getObjRef();
  std::atomic<RTC::ReturnCode_t> activated{RTC::RTC_ERROR};
  std::thread activator([&] { activated = ec->activate_component(self); });
  // Gives the activation time to reach the context while the run is still blocked; if it did not
  // wait, onActivated would be recorded between "in_a begins" and "in_a ends".
  std::this_thread::sleep_for(kCallerReach);
  gate.open();
  sender.join();
  activator.join();
  EXPECT_EQ(activated.load(), RTC::RTC_OK);
  EXPECT_EQ(f.step.trace.events(), (std::vector<std::string>{"in_a begins", "in_a ends", "onActivated"}));
}
}  // namespace
