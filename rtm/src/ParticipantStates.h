// The participants of one execution context and their life cycle: Inactive,
// Active and Error, the callbacks of each state in a cycle, and the requests
// that change them. A request (a participant's activation, deactivation or
// reset, or a new rate for the context's clock) may come from any thread; it
// is carried out by the executor, the context's thread, which takes the
// requests at its next wake-up and before each cycle. While there is no
// executor (the context is stopped) the requester carries its request out
// itself. Callbacks run under one lock, so they never overlap.
//
// Requests:
// - activate needs Inactive, deactivate Active, reset Error; otherwise, and
//   while another request of the participant is pending, PRECONDITION_NOT_MET
//   at once. A second request equal to the pending one waits for that one and
//   answers as it does.
// - With sync, the requester waits until its request is carried out (its
//   result: RTC_OK, RTC_ERROR when the callback failed, PRECONDITION_NOT_MET
//   when the state no longer allowed it) or the timeout passes (RTC_ERROR;
//   the request is still carried out). Without sync, or from the executor's
//   own thread, RTC_OK at once.
// - A rate change sets the clock's rate, then runs on_rate_changed of every
//   participant, whatever its state. Rate changes do not queue: the newest
//   rate is the one applied.
//
// A cycle: a participant that is Active runs on_execute, then on_state_update;
// when either fails it leaves Active in that cycle (on_deactivated,
// on_aborting, Error) and runs its first on_error, and a deactivation pending
// meanwhile finds it in Error. A participant in Error runs on_error.
#pragma once

#include <rtm/RTC.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace RTC
{
class CycleClock;
class RTObject_impl;

namespace detail
{
class ParticipantStates
{
 public:
  struct Participant;
  typedef std::shared_ptr<Participant> ParticipantPtr;
  enum Request { kNone, kActivate, kDeactivate, kReset };

  struct Options
  {
    bool sync = true;
    double timeout_s = 0.5;
  };

  // `wake` tells the executor that a request is queued; it is called with no
  // lock of this class held.
  ParticipantStates(const Options& options, CycleClock& clock, std::function<void()> wake);
  ~ParticipantStates();

  // ---- membership -----------------------------------------------------------
  // A colocated participant (called directly) or, with `local` null, one in
  // another process (called through `ref`).
  ParticipantPtr make(RTObject_impl* local, LightweightRTObject_ptr ref, ExecutionContextHandle_t handle,
                      bool owner) const;
  void add(const ParticipantPtr& p);
  // BAD_PARAMETER when not a participant; PRECONDITION_NOT_MET for the owner,
  // an Active participant or one with a request pending.
  ReturnCode_t remove(LightweightRTObject_ptr comp, ParticipantPtr& removed);
  void clear();
  ParticipantPtr find(LightweightRTObject_ptr comp) const;
  ParticipantPtr find(const RTObject_impl* comp) const;
  std::vector<ParticipantPtr> participants() const;
  // CREATED_STATE for null.
  static LifeCycleState stateOf(const ParticipantPtr& p);
  // The participant's object and whether it is the context's owner.
  static LightweightRTObject_ptr reference(const Participant& p);
  static bool isOwner(const Participant& p);
  static RTObject_impl* local(const Participant& p);
  static ExecutionContextHandle_t handle(const Participant& p);
  // Some participant is Active or in Error, or a request is pending: the
  // executor has cycles to run.
  bool busy() const;

  // ---- requests ---------------------------------------------------------------
  ReturnCode_t request(const ParticipantPtr& p, Request request);
  ReturnCode_t requestRate(double rate_hz);

  // ---- the executor -------------------------------------------------------------
  // `id` takes requests from now on; none (a default id): requesters carry
  // them out themselves.
  void setExecutor(std::thread::id id);
  // Carries out the requests queued.
  void processRequests();
  // The requests, then one cycle of every participant.
  void runCycle();
  // on_startup / on_shutdown of every participant.
  void startup();
  void shutdown();
  // The executor was left running a callback: no participant is called any
  // more once that callback returns.
  void abandon() { m_abandoned = true; }
  bool abandoned() const { return m_abandoned.load(); }

 private:
  ReturnCode_t perform(Participant& p, Request request);
  void enterError(Participant& p);
  // Copies the participants for the executor when they changed.
  void refreshSnapshot();
  ReturnCode_t wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                    const std::function<ReturnCode_t()>& result);

  const Options m_options;
  CycleClock& m_clock;
  const std::function<void()> m_wake;

  mutable std::mutex m_mutex;  // the list, the requests, the executor
  std::condition_variable m_done;  // wakes requesters
  std::vector<ParticipantPtr> m_participants;
  uint64_t m_listVersion = 0;
  std::thread::id m_executor;
  bool m_ratePending = false;
  double m_rateRequested = 0;
  uint64_t m_rateTicket = 0;
  uint64_t m_rateDone = 0;

  std::mutex m_execMutex;  // held by whoever runs callbacks
  std::vector<ParticipantPtr> m_snapshot;  // the executor's copy of m_participants
  uint64_t m_snapshotVersion = ~0ull;
  std::atomic<bool> m_abandoned{false};
};
}  // namespace detail
}  // namespace RTC
