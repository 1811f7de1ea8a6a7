// Components the system tests run in their own process (through PeerHost) and
// connect to the running system: peers that write malformed or non-finite
// samples, a counter of non-finite values, and a tap that times the control
// chain without changing what any component writes (also a module,
// ChainTap.so, to time the chain inside a host process).
#pragma once

#include <rtm/ConnectorListener.h>
#include <rtm/DataFlowComponentBase.h>
#include <rtm/DataInPort.h>
#include <rtm/DataOutPort.h>
#include <rtm/idl/BasicDataTypeSkel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <mutex>
#include <vector>

namespace ostra::test
{
// Writes one sample per execution cycle while active on its one out-port;
// the subclass says what sample k holds.
class CyclicWriterPeer : public RTC::DataFlowComponentBase
{
 public:
  CyclicWriterPeer(RTC::Manager* manager, const char* port)
      : RTC::DataFlowComponentBase(manager), m_port(port), m_outOut(port, m_out)
  {
  }

  RTC::ReturnCode_t onInitialize() override
  {
    addOutPort(m_port, m_outOut);
    return RTC::RTC_OK;
  }

  RTC::ReturnCode_t onExecute(RTC::UniqueId) override
  {
    fill(m_out, m_written.load());
    m_outOut.write();
    ++m_written;
    return RTC::RTC_OK;
  }

  long written() const { return m_written.load(); }

 protected:
  virtual void fill(RTC::TimedDoubleSeq& sample, long k) = 0;

 private:
  const char* m_port;
  RTC::TimedDoubleSeq m_out;
  RTC::OutPort<RTC::TimedDoubleSeq> m_outOut;
  std::atomic<long> m_written{0};
};

// On "fault_out": joint vectors and marker lists of the wrong lengths, and of
// the right lengths (6, 9, 20) with NaN values, in rotation.
class FaultPeer : public CyclicWriterPeer
{
 public:
  explicit FaultPeer(RTC::Manager* manager) : CyclicWriterPeer(manager, "fault_out") {}

 protected:
  void fill(RTC::TimedDoubleSeq& sample, long k) override
  {
    struct Shape
    {
      CORBA::ULong length;
      bool nan;
    };
    static const Shape kShapes[] = {{0, false},  {1, false}, {5, false},  {6, true},  {8, false}, {9, true},
                                    {10, false}, {19, false}, {20, true}, {21, false}, {40, true}};
    const Shape& shape = kShapes[k % (sizeof kShapes / sizeof kShapes[0])];
    sample.data.length(shape.length);
    for (CORBA::ULong i = 0; i < shape.length; ++i)
      sample.data[i] = shape.nan && i % 3 == 0 ? std::numeric_limits<double>::quiet_NaN() : 0.1 * i;
  }
};

// On "nan_out": 9-element joint vectors, every element NaN, +infinity or
// -infinity in rotation.
class NonFinitePeer : public CyclicWriterPeer
{
 public:
  explicit NonFinitePeer(RTC::Manager* manager) : CyclicWriterPeer(manager, "nan_out") {}

 protected:
  void fill(RTC::TimedDoubleSeq& sample, long k) override
  {
    static const double kValues[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity()};
    sample.data.length(9);
    for (CORBA::ULong i = 0; i < 9; ++i)
      sample.data[i] = kValues[k % 3];
  }
};

// Counts the samples arriving on each of its in-ports "q_ref_in",
// "dq_ref_in", "ddq_ref_in" and "q_cur_in", and the NaN or infinite
// elements among them.
class NonFiniteCounter : public RTC::DataFlowComponentBase
{
 public:
  static constexpr int kPorts = 4;
  static constexpr const char* kPortNames[kPorts] = {"q_ref_in", "dq_ref_in", "ddq_ref_in", "q_cur_in"};

  explicit NonFiniteCounter(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager),
        m_inputs{{kPortNames[0], m_values[0]}, {kPortNames[1], m_values[1]}, {kPortNames[2], m_values[2]},
                 {kPortNames[3], m_values[3]}}
  {
  }
  ~NonFiniteCounter() override
  {
    for (int p = 0; p < kPorts; ++p)
      m_inputs[p].removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_counters[p]);
  }

  RTC::ReturnCode_t onInitialize() override
  {
    for (int p = 0; p < kPorts; ++p)
    {
      addInPort(kPortNames[p], m_inputs[p]);
      m_inputs[p].addConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_counters[p], false);
    }
    return RTC::RTC_OK;
  }

  long samples(int port) const { return m_counters[port].samples.load(); }
  long nonFinite(int port) const { return m_counters[port].non_finite.load(); }

 private:
  struct Counter : RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
  {
    void operator()(const RTC::ConnectorInfo&, const RTC::TimedDoubleSeq& data) override
    {
      long bad = 0;
      for (CORBA::ULong i = 0; i < data.data.length(); ++i)
        bad += std::isfinite(data.data[i]) ? 0 : 1;
      non_finite += bad;
      ++samples;
    }
    std::atomic<long> samples{0};
    std::atomic<long> non_finite{0};
  };

  RTC::TimedDoubleSeq m_values[kPorts];
  RTC::InPort<RTC::TimedDoubleSeq> m_inputs[kPorts];
  Counter m_counters[kPorts];
};

// Times the control chain: "state_in" is connected to the joint controller's
// q_cur_out ahead of the combiner, "command_in" to the combiner's dq_ref_out
// after the joint controller. With flush connections the whole chain runs
// inside the joint controller's write, so each state sample is followed by the
// command computed from it; the tap records the time between the two arrivals.
class ChainTap : public RTC::DataFlowComponentBase
{
 public:
  explicit ChainTap(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager), m_state_inIn("state_in", m_state_in), m_command_inIn("command_in", m_command_in)
  {
    m_latencies_us.reserve(kCapacity);
  }

  ~ChainTap() override
  {
    m_state_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_on_state);
    m_command_inIn.removeConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_on_command);
  }

  RTC::ReturnCode_t onInitialize() override
  {
    addInPort("state_in", m_state_inIn);
    addInPort("command_in", m_command_inIn);
    m_state_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_on_state, false);
    m_command_inIn.addConnectorDataListener(RTC::ON_BUFFER_WRITE, &m_on_command, false);
    return RTC::RTC_OK;
  }

  // Latencies recorded so far [us], in arrival order, from the `from`th on.
  std::vector<double> latencies(std::size_t from = 0)
  {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::vector<double>(m_latencies_us.begin() + std::min(from, m_latencies_us.size()), m_latencies_us.end());
  }
  // State samples received so far: one per joint controller step.
  long states()
  {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_states;
  }

  // Loaded into a host process (a working_directory property), the tap starts
  // its record afresh at activation and writes it at deactivation to
  // <working_directory>/log/chain_latency_us.txt: the state count, then one
  // latency [us] per line.
  RTC::ReturnCode_t onActivated(RTC::UniqueId) override
  {
    if (!recordsToFile()) return RTC::RTC_OK;
    std::lock_guard<std::mutex> lock(m_lock);
    m_latencies_us.clear();
    m_states = 0;
    m_armed = false;
    return RTC::RTC_OK;
  }
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId) override
  {
    if (!recordsToFile()) return RTC::RTC_OK;
    const long count = states();
    const std::vector<double> all = latencies();
    std::ofstream out(getProperties().getProperty("working_directory") + "/log/chain_latency_us.txt");
    out << count << "\n";
    for (double v : all) out << v << "\n";
    return RTC::RTC_OK;
  }

 private:
  bool recordsToFile() { return !getProperties().getProperty("working_directory").empty(); }

  static constexpr std::size_t kCapacity = 1000000;
  using Clock = std::chrono::steady_clock;

  struct Listener : RTC::ConnectorDataListenerT<RTC::TimedDoubleSeq>
  {
    Listener(ChainTap* tap, bool state) : tap(tap), state(state) {}
    void operator()(const RTC::ConnectorInfo&, const RTC::TimedDoubleSeq&) override { tap->arrived(state); }
    ChainTap* tap;
    bool state;
  };

  void arrived(bool state)
  {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_lock);
    if (state)
    {
      ++m_states;
      m_state_time = now;
      m_armed = true;
    }
    else if (m_armed)
    {
      m_armed = false;
      if (m_latencies_us.size() < kCapacity)
        m_latencies_us.push_back(std::chrono::duration<double, std::micro>(now - m_state_time).count());
    }
  }

  RTC::TimedDoubleSeq m_state_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_state_inIn;
  RTC::TimedDoubleSeq m_command_in;
  RTC::InPort<RTC::TimedDoubleSeq> m_command_inIn;
  Listener m_on_state{this, true};
  Listener m_on_command{this, false};
  std::mutex m_lock;
  Clock::time_point m_state_time;
  bool m_armed = false;
  long m_states = 0;
  std::vector<double> m_latencies_us;
};
}  // namespace ostra::test
