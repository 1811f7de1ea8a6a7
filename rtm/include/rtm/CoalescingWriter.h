// Writes the newest outputs of a group of out-ports, one thread at a time.
// Outputs are staged (stage()) and then sent (send()); the group is written
// whole, each port in the order it was added, from its staged sample copied
// into the port's variable. A thread that sends while another is writing the
// group returns at once and leaves its outputs to that writer, which sends
// the newest staged ones again before it returns. So no caller waits for
// another's write, a sample staged before another never lands after it, and
// a port's variable is never rewritten during its write. No lock is held
// across a port write: with flush connectors a write runs the peers'
// listeners, which may come back and stage and send on another thread.
//
//   RTC::CoalescingWriter m_outputs;
//   RTC::CoalescingWriter::Output<RTC::TimedDoubleSeq>& m_dq = m_outputs.add(m_dq_outOut, m_dq_out);
//   m_outputs.stage([&] { m_dq.staged() = command; });  // any thread
//   m_outputs.send();                                   // not from inside stage()
#pragma once

#include <rtm/OutPort.h>

#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace RTC
{
class CoalescingWriter
{
  class OutputBase
  {
   public:
    virtual ~OutputBase() = default;
    // Copies the staged sample into the port's variable (staging lock held).
    virtual void take() = 0;
    virtual void write() = 0;
  };

 public:
  // One port of the group and its staged sample.
  template <class DataType>
  class Output : public OutputBase
  {
   public:
    Output(OutPort<DataType>& port, DataType& port_value) : m_port(port), m_value(port_value) {}
    // The staged sample: touch it only inside stage(). Assigning a sample of
    // the same length reuses its storage.
    DataType& staged() { return m_staged; }

   private:
    void take() override { m_value = m_staged; }
    void write() override { m_port.write(); }

    OutPort<DataType>& m_port;
    DataType& m_value;
    DataType m_staged;
  };

  CoalescingWriter() = default;
  CoalescingWriter(const CoalescingWriter&) = delete;
  CoalescingWriter& operator=(const CoalescingWriter&) = delete;

  // Adds `port`, whose variable (the one write() sends) is `port_value`; call
  // before the first stage(). The output lives as long as the writer.
  template <class DataType>
  Output<DataType>& add(OutPort<DataType>& port, DataType& port_value)
  {
    auto output = std::make_unique<Output<DataType>>(port, port_value);
    Output<DataType>& handle = *output;
    m_outputs.push_back(std::move(output));
    return handle;
  }

  // Runs `fill` under the staging lock; it sets the staged samples, which a
  // writer then takes all together. A `fill` that returns a bool stages
  // nothing when it returns false (it must then leave the samples as they
  // were). `fill` must not call send().
  template <class Fill>
  void stage(Fill&& fill)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if constexpr (std::is_void_v<decltype(fill())>)
    {
      fill();
      m_staged = true;
    }
    else if (fill())
    {
      m_staged = true;
    }
  }

  // Writes the group while outputs are staged, unless another thread is
  // writing it: then returns at once, and that thread sends them.
  void send();

 private:
  std::vector<std::unique_ptr<OutputBase>> m_outputs;
  std::mutex m_mutex;  // the staged samples and the two flags
  bool m_staged = false;
  bool m_writing = false;
};
}  // namespace RTC
