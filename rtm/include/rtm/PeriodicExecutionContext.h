// A periodic execution context (servant of RTC::ExecutionContextService): one
// thread that runs the life cycle of its participants (Inactive, Active,
// Error) and calls on_execute/on_state_update of the active ones at a fixed
// rate. It sleeps to absolute deadlines (clock_nanosleep, TIMER_ABSTIME on
// CLOCK_MONOTONIC), so the period does not drift with the execution time. A
// cycle that ends after the next deadline is followed at once by the next one
// (the cycle count keeps up with the clock) unless the context is more than
// ten periods behind, when it skips to the first deadline still ahead. A
// period that starts more than one period after its deadline, or is skipped,
// is an overrun: counted, shown as "overruns" in the profile's properties and
// reported in one line at shutdown when not zero (unless report_overruns is
// off). State changes requested from other
// threads are carried out on the context's thread; the request waits for them
// up to the transition timeout. While no participant is Active or in Error the
// thread waits on a condition variable.
#pragma once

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
  uint64_t overrunCount() const { return m_overruns.load(std::memory_order_relaxed); }
  // The deadline (CLOCK_MONOTONIC) of the cycle running now; meaningful on
  // the context's thread.
  std::chrono::steady_clock::time_point cycleDeadline() const;
  // The state of `comp` in this context (CREATED_STATE when not a participant).
  LifeCycleState stateOf(const RTObject_impl* comp) const;
  // True once stop() gave up waiting for a cycle: a callback of a participant
  // may still be running on the context's thread.
  bool leftCallbackRunning() const { return m_abandoned.load(); }

  // The deadline after the one at `deadline_ns`, given that the cycle ended at
  // `end_ns` (all in ns on one clock): deadline + period, unless the cycle
  // ended more than ten periods after that; then the first deadline of the
  // grid after `end_ns`, and the periods passed over are added to `skipped`.
  static int64_t nextDeadline(int64_t deadline_ns, int64_t end_ns, int64_t period_ns,
                              uint64_t& skipped);

  // ---- RTC::ExecutionContext -----------------------------------------------
  CORBA::Boolean is_running() override;
  ReturnCode_t start() override;
  ReturnCode_t stop() override;
  CORBA::Double get_rate() override;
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
  struct Participant;
  enum Request { kNone, kActivate, kDeactivate, kReset };
  typedef std::shared_ptr<Participant> ParticipantPtr;

  ParticipantPtr findLocked(LightweightRTObject_ptr comp) const;
  ParticipantPtr findLocked(const RTObject_impl* comp) const;
  ReturnCode_t requestTransition(const ParticipantPtr& p, Request request);
  template <class Component>
  ReturnCode_t transition(Component comp, Request request);
  ReturnCode_t perform(Participant& p, Request request);
  void enterError(Participant& p);
  void run();
  void runCycle();
  void processRequests();
  bool busyLocked() const;
  void sleepUntil(int64_t deadline_ns);
  void setupThread();

  PortableServer::POA_var m_poa;
  ExecutionContextService_var m_objref;
  PortableServer::ObjectId_var m_objid;
  const Options m_options;

  mutable std::mutex m_mutex;  // participants list, requests, running, rate
  std::condition_variable m_cv;      // wakes the thread
  std::condition_variable m_doneCv;  // wakes requesters
  std::vector<ParticipantPtr> m_participants;
  uint64_t m_listVersion = 0;
  bool m_running = false;
  bool m_shutdown = false;
  std::atomic<int64_t> m_periodNs;
  std::atomic<double> m_rateHz;  // as set; the period is its rounding
  std::atomic<bool> m_wake{false};
  std::atomic<bool> m_abandoned{false};  // stop() left a blocked cycle behind
  std::atomic<int64_t> m_cycleDeadlineNs{0};
  std::atomic<uint64_t> m_overruns{0};
  std::thread m_thread;
  std::thread::id m_threadId;

  std::mutex m_execMutex;  // held by whoever runs callbacks (thread, or a caller while stopped)
  std::vector<ParticipantPtr> m_snapshot;  // thread-side copy of m_participants
  uint64_t m_snapshotVersion = ~0ull;
};
}  // namespace RTC
