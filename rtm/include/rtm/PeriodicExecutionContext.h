// A periodic execution context (servant of RTC::ExecutionContextService): one
// thread that runs the life cycle of its participants (Inactive, Active,
// Error; see src/ParticipantStates.h) and calls on_execute/on_state_update of
// the active ones at a fixed rate, on the schedule of its CycleClock. It
// sleeps to absolute deadlines (clock_nanosleep, TIMER_ABSTIME on
// CLOCK_MONOTONIC), so the period does not drift with the execution time; a
// request ends the sleep at once, or within 10 ms of a long period. Overruns
// (see CycleClock) are shown as "overruns" in the profile's properties and
// reported in one line at shutdown when not zero (unless report_overruns is
// off). State changes and rate
// changes requested from other threads are carried out on the context's
// thread; the request waits for them up to the transition timeout. While no
// participant is Active or in Error the thread waits on a condition variable.
#pragma once

#include <rtm/CycleClock.h>
#include <rtm/RTC.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace RTC
{
class RTObject_impl;
namespace detail
{
class ParticipantStates;
}

class PeriodicExecutionContext : public virtual POA_RTC::ExecutionContextService,
                                 public virtual PortableServer::RefCountServantBase
{
 public:
  struct Options
  {
    double rate_hz = 1000.0;
    int rtprio = 0;                    // > 0: SCHED_FIFO at this priority, memory locked
    bool sync_transition = true;       // activate/deactivate/reset wait for the change
    double transition_timeout_s = 0.5;
    bool report_overruns = true;       // the shutdown line about overruns
    std::string rate_text = "1000";  // the rate as configured, for the profile
  };

  // Activates the servant in `poa`.
  PeriodicExecutionContext(PortableServer::POA_ptr poa, const Options& options);
  ~PeriodicExecutionContext() override;

  // Not duplicated.
  ExecutionContextService_ptr getObjRef() const { return m_objref.in(); }
  // Makes `owner` a participant (Inactive) with the handle it knows this
  // context by, without a CORBA round trip.
  void bindComponent(RTObject_impl* owner, ExecutionContextHandle_t handle);
  // Stops the thread and deactivates the servant; no callback runs afterwards.
  void shutdown();

  // Periods that started more than one period after their deadline, or were skipped.
  uint64_t overrunCount() const { return m_clock.overruns(); }
  // The deadline (CLOCK_MONOTONIC) of the cycle running now; meaningful on
  // the context's thread.
  std::chrono::steady_clock::time_point cycleDeadline() const;
  // The state of `comp` in this context (CREATED_STATE when not a participant).
  LifeCycleState stateOf(const RTObject_impl* comp) const;
  // True once stop() gave up waiting for a cycle: a callback of a participant
  // may still be running on the context's thread.
  bool leftCallbackRunning() const;

  // ---- RTC::ExecutionContext -----------------------------------------------
  CORBA::Boolean is_running() override;
  ReturnCode_t start() override;
  ReturnCode_t stop() override;
  CORBA::Double get_rate() override;
  // BAD_PARAMETER outside exec_cxt.periodic.rate's range; otherwise carried
  // out on the context's thread like a transition: the new period from the
  // next deadline on, then on_rate_changed of every participant.
  ReturnCode_t set_rate(CORBA::Double rate) override;
  ReturnCode_t add_component(LightweightRTObject_ptr comp) override;
  ReturnCode_t remove_component(LightweightRTObject_ptr comp) override;
  ReturnCode_t activate_component(LightweightRTObject_ptr comp) override;
  ReturnCode_t deactivate_component(LightweightRTObject_ptr comp) override;
  ReturnCode_t reset_component(LightweightRTObject_ptr comp) override;
  LifeCycleState get_component_state(LightweightRTObject_ptr comp) override;
  ExecutionKind get_kind() override;
  ExecutionContextProfile* get_profile() override;

  // The same transitions for a colocated component.
  ReturnCode_t activateComponent(RTObject_impl* comp);
  ReturnCode_t deactivateComponent(RTObject_impl* comp);
  ReturnCode_t resetComponent(RTObject_impl* comp);

 private:
  template <class Component>
  ReturnCode_t transition(Component comp, int request);
  void run();
  void wake();
  void sleepUntil(int64_t deadline_ns);
  void setupThread();

  PortableServer::POA_var m_poa;
  ExecutionContextService_var m_objref;
  PortableServer::ObjectId_var m_objid;
  const Options m_options;
  CycleClock m_clock;
  std::unique_ptr<detail::ParticipantStates> m_states;

  mutable std::mutex m_mutex;  // the flags below
  std::condition_variable m_cv;      // wakes the thread
  std::condition_variable m_doneCv;  // the thread has ended
  bool m_running = false;
  bool m_shutdown = false;
  bool m_wake = false;  // a request is queued
  std::thread m_thread;
  std::thread::id m_threadId;
};
}  // namespace RTC
