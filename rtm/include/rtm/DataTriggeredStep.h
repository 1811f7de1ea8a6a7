// A component's data-triggered step: the cycle its in-port listeners drive,
// serialised by the layer, so that component code holds no lock of its own
// for it. A component declares it in onInitialize:
//   dataTriggeredStep().triggeredBy(m_q_cur_inIn);  // its ON_BUFFER_WRITE listeners
//   dataTriggeredStep().sends(m_outputs);           // a CoalescingWriter
// From the first triggeredBy() on, the ON_BUFFER_WRITE data listeners of
// those in-ports and the component's lifecycle callbacks are runs of the
// step: one at a time, each on the thread that calls it (the one delivering
// the sample, the execution context's). Code outside them that shares the
// step's members (a servant's fields) holds lock() while it touches them.
//
// Outputs are staged on the step's writers during a run and sent after it,
// never written from inside: with flush connectors a write runs the peers'
// listeners, which may come back to this component on another thread (or,
// over a direct connector, on this one). Only ON_BUFFER_WRITE is a trigger:
// the other listeners of the port run as before (ON_BUFFER_READ inside
// read(), so read() may be called from a run).
#pragma once

#include <rtm/ConnectorListener.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace RTC
{
class CoalescingWriter;
class InPortBase;

class DataTriggeredStep : public StepGate
{
 public:
  DataTriggeredStep() = default;
  DataTriggeredStep(const DataTriggeredStep&) = delete;
  DataTriggeredStep& operator=(const DataTriggeredStep&) = delete;

  // The ON_BUFFER_WRITE data listeners of `inport` run in the step.
  void triggeredBy(InPortBase& inport);
  // What `writer` has staged is sent after each run.
  void sends(CoalescingWriter& writer);
  // True once a trigger is declared.
  bool declared() const { return m_declared.load(std::memory_order_acquire); }
  // Held by each run. Who else holds it must not write a port or wait on a
  // call that may come back to the component.
  std::mutex& lock() { return m_mutex; }

  // One run: `work` under the lock, then the staged outputs sent.
  template <class Work>
  auto run(Work&& work) -> decltype(work())
  {
    enter();
    try
    {
      auto result = work();
      leave();
      return result;
    }
    catch (...)
    {
      leave();
      throw;
    }
  }

  void enter() override;
  void leave() override;

 private:
  std::mutex m_mutex;
  std::vector<CoalescingWriter*> m_writers;  // set in onInitialize, then read only
  std::atomic<bool> m_declared{false};
};
}  // namespace RTC
