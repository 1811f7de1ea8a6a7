/*
 * Carries out the transitions, rate changes and cycles of one context's participants. A requester
 * records its request under m_mutex and wakes the executor, which takes it in processRequests(),
 * runs the callback under m_execMutex and posts the result that wait() returns. With no executor
 * set, the requester takes m_execMutex and does the work itself. Callbacks are called from
 * m_snapshot, not from m_participants, so m_mutex is free while they run. Where both locks are
 * held, m_execMutex is taken first.
 */
#include "ParticipantStates.h"

#include <rtm/CycleClock.h>
#include <rtm/RTObject.h>

#include <algorithm>
#include <chrono>

namespace RTC
{
namespace detail
{
namespace
{
enum Action
{
  kOnStartup, kOnShutdown, kOnActivated, kOnDeactivated, kOnAborting, kOnError, kOnReset, kOnExecute,
  kOnStateUpdate, kOnRateChanged
};

// Each request has one state it may start from; kNone matches no clause and is refused from every
// state. The test is made when a request arrives and again in perform(), since the state can
// change in between.
bool allowedFrom(LifeCycleState s, ParticipantStates::Request request)
{
  return (request == ParticipantStates::kActivate && s == INACTIVE_STATE) ||
         (request == ParticipantStates::kDeactivate && s == ACTIVE_STATE) ||
         (request == ParticipantStates::kReset && s == ERROR_STATE);
}
}  // namespace

struct ParticipantStates::Participant
{
  RTObject_impl* local = nullptr;  // colocated component: called directly
  LightweightRTObject_var ref;
  DataFlowComponentAction_var dataflow;  // remote component's data-flow actions
  ExecutionContextHandle_t handle = 0;
  bool owner = false;
  // Written only under m_execMutex, by perform() and enterError(); atomic because stateOf() and
  // busy() read it without that lock.
  std::atomic<int> state{INACTIVE_STATE};
  // Under the states' mutex:
  Request pending = kNone;  // until carried out
  // `requested` numbers the queued requests and `done` is the number last carried out: a requester
  // holding ticket 3 is released once `done` reaches 3.
  uint64_t requested = 0;
  uint64_t done = 0;
  ReturnCode_t result = RTC_OK;

  LifeCycleState current() const { return static_cast<LifeCycleState>(state.load()); }

  // A CORBA exception from a remote participant comes back as RTC_ERROR, so perform() and
  // runCycle() treat it like a callback that failed.
  ReturnCode_t call(Action action)
  {
    const ExecutionContextHandle_t h = handle;
    if (local != nullptr)
    {
      switch (action)
      {
        case kOnStartup: return local->on_startup(h);
        case kOnShutdown: return local->on_shutdown(h);
        case kOnActivated: return local->on_activated(h);
        case kOnDeactivated: return local->on_deactivated(h);
        case kOnAborting: return local->on_aborting(h);
        case kOnError: return local->on_error(h);
        case kOnReset: return local->on_reset(h);
        case kOnExecute: return local->on_execute(h);
        case kOnStateUpdate: return local->on_state_update(h);
        case kOnRateChanged: return local->on_rate_changed(h);
      }
      return RTC_ERROR;
    }
    try
    {
      switch (action)
      {
        case kOnStartup: return ref->on_startup(h);
        case kOnShutdown: return ref->on_shutdown(h);
        case kOnActivated: return ref->on_activated(h);
        case kOnDeactivated: return ref->on_deactivated(h);
        case kOnAborting: return ref->on_aborting(h);
        case kOnError: return ref->on_error(h);
        case kOnReset: return ref->on_reset(h);
        // A remote participant without data-flow actions answers RTC_OK here; an error would make
        // runCycle() move it out of Active for a callback it does not have.
        case kOnExecute: return CORBA::is_nil(dataflow) ? RTC_OK : dataflow->on_execute(h);
        case kOnStateUpdate: return CORBA::is_nil(dataflow) ? RTC_OK : dataflow->on_state_update(h);
        case kOnRateChanged: return CORBA::is_nil(dataflow) ? RTC_OK : dataflow->on_rate_changed(h);
      }
    }
    catch (const CORBA::Exception&)
    {
      // An unreachable or failing remote participant counts as an error return.
    }
    return RTC_ERROR;
  }
};

ParticipantStates::ParticipantStates(const Options& options, CycleClock& clock, std::function<void()> wake)
    : m_options(options), m_clock(clock), m_wake(std::move(wake))
{
}

ParticipantStates::~ParticipantStates() = default;

// ---- membership ------------------------------------------------------------------

ParticipantStates::ParticipantPtr ParticipantStates::make(RTObject_impl* local, LightweightRTObject_ptr ref,
                                                          ExecutionContextHandle_t handle, bool owner) const
{
  auto p = std::make_shared<Participant>();
  p->local = local;
  // `ref` stays the caller's, and the _var releases what it holds, so the participant takes a
  // reference of its own.
  p->ref = LightweightRTObject::_duplicate(ref);
  p->handle = handle;
  p->owner = owner;
  if (local == nullptr)
  {
    try
    {
      // _narrow gives nil for an object of another type and may raise when it has to ask the peer;
      // in both cases `dataflow` stays nil, which call() tests.
      p->dataflow = DataFlowComponentAction::_narrow(ref);
    }
    catch (const CORBA::Exception&)
    {
      // Not a data-flow component: only its life-cycle actions are called.
    }
  }
  return p;
}

void ParticipantStates::add(const ParticipantPtr& p)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  m_participants.push_back(p);
  // Tells refreshSnapshot() that its copy is out of date; until the next refresh the new
  // participant gets no callbacks.
  ++m_listVersion;
}

ReturnCode_t ParticipantStates::remove(LightweightRTObject_ptr comp, ParticipantPtr& removed)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_participants.begin();
  for (; it != m_participants.end(); ++it)
  {
    try
    {
      // The comparison may raise for a reference; that participant is then passed over and the
      // search goes on.
      if ((*it)->ref->_is_equivalent(comp)) break;
    }
    catch (const CORBA::SystemException&)
    {
    }
  }
  if (CORBA::is_nil(comp) || it == m_participants.end()) return BAD_PARAMETER;
  const Participant& p = **it;
  // An Inactive or Error participant may leave. One with a request pending may not: it would drop
  // out of the next snapshot and its requester would never be answered.
  if (p.owner || p.current() == ACTIVE_STATE || p.pending != kNone) return PRECONDITION_NOT_MET;
  // Keeps the participant alive past the erase, so the caller can still detach the component.
  removed = *it;
  m_participants.erase(it);
  ++m_listVersion;
  return RTC_OK;
}

void ParticipantStates::clear()
{
  {
    // Released before m_execMutex is taken: refreshSnapshot() locks m_mutex with m_execMutex held,
    // and holding both here in the opposite order could deadlock.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_participants.clear();
    ++m_listVersion;
  }
  // An abandoned cycle still holds the execution lock and its snapshot.
  if (m_abandoned.load()) return;
  // Waits for callbacks in progress to end before the snapshot lets its participants go.
  std::lock_guard<std::mutex> exec(m_execMutex);
  m_snapshot.clear();
}

ParticipantStates::ParticipantPtr ParticipantStates::find(LightweightRTObject_ptr comp) const
{
  if (CORBA::is_nil(comp)) return nullptr;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const ParticipantPtr& p : m_participants)
  {
    try
    {
      if (p->ref->_is_equivalent(comp)) return p;
    }
    catch (const CORBA::SystemException&)
    {
    }
  }
  return nullptr;
}

ParticipantStates::ParticipantPtr ParticipantStates::find(const RTObject_impl* comp) const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const ParticipantPtr& p : m_participants)
    if (p->local == comp) return p;
  return nullptr;
}

std::vector<ParticipantStates::ParticipantPtr> ParticipantStates::participants() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // A copy, so the caller can go through it without the lock; the shared pointers keep the
  // participants alive meanwhile.
  return m_participants;
}

LifeCycleState ParticipantStates::stateOf(const ParticipantPtr& p) { return p ? p->current() : CREATED_STATE; }
// The pointer is only lent: the caller must not release it, nor use it once the participant is
// gone.
LightweightRTObject_ptr ParticipantStates::reference(const Participant& p) { return p.ref.in(); }
bool ParticipantStates::isOwner(const Participant& p) { return p.owner; }
RTObject_impl* ParticipantStates::local(const Participant& p) { return p.local; }
ExecutionContextHandle_t ParticipantStates::handle(const Participant& p) { return p.handle; }

bool ParticipantStates::busy() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // A rate change counts as work even when everyone is Inactive; otherwise an idle executor would
  // go back to waiting and not apply it.
  if (m_ratePending) return true;
  for (const ParticipantPtr& p : m_participants)
  {
    const LifeCycleState s = p->current();
    if (s == ACTIVE_STATE || s == ERROR_STATE || p->pending != kNone) return true;
  }
  return false;
}

// ---- requests --------------------------------------------------------------------

ReturnCode_t ParticipantStates::wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                                     const std::function<ReturnCode_t()>& result)
{
  // The executor must not wait here: it is the thread that would carry the request out, so it
  // would only block until the timeout.
  if (std::this_thread::get_id() == m_executor || !m_options.sync) return RTC_OK;
  const auto timeout = std::chrono::duration<double>(m_options.timeout_s);
  // wait_for returns with `lock` held again, so result() reads the answer under m_mutex.
  if (!m_done.wait_for(lock, timeout, done)) return RTC_ERROR;
  return result();
}

ReturnCode_t ParticipantStates::request(const ParticipantPtr& p, Request request)
{
  std::unique_lock<std::mutex> lock(m_mutex);
  uint64_t ticket = 0;
  if (p->pending == request)
  {
    ticket = p->requested;  // the same transition: wait for it
  }
  else
  {
    if (!allowedFrom(p->current(), request) || p->pending != kNone) return PRECONDITION_NOT_MET;
    if (m_executor == std::thread::id())
    {
      // m_mutex is let go before m_execMutex is taken, to keep the lock order. The state may
      // change in that gap, which is why perform() tests it again.
      lock.unlock();
      std::lock_guard<std::mutex> exec(m_execMutex);
      return perform(*p, request);
    }
    p->pending = request;
    ticket = ++p->requested;
    // The wake callback must run without m_mutex: the context's wake() locks the context's own
    // mutex, and its thread calls busy(), which locks this one, while holding that.
    lock.unlock();
    m_wake();
    lock.lock();
  }
  // The executor may have finished before the lock was retaken. The condition is tested before
  // sleeping, so a notification sent in that gap is not missed.
  return wait(lock, [&] { return p->done >= ticket; }, [&] { return p->result; });
}

ReturnCode_t ParticipantStates::requestRate(double rate_hz)
{
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_executor == std::thread::id())
  {
    lock.unlock();
    std::lock_guard<std::mutex> exec(m_execMutex);
    m_clock.setRate(rate_hz);
    // The context is stopped, so no cycle has refreshed the copy since participants were last
    // added or removed.
    refreshSnapshot();
    for (const ParticipantPtr& p : m_snapshot) p->call(kOnRateChanged);
    return RTC_OK;
  }
  m_ratePending = true;
  m_rateRequested = rate_hz;
  // Requests for 100 Hz and then 200 Hz, both made before the executor looks, get tickets 1 and 2.
  // It applies 200 Hz once and sets m_rateDone to 2, which releases both requesters.
  const uint64_t ticket = ++m_rateTicket;
  lock.unlock();
  m_wake();
  lock.lock();
  return wait(lock, [&] { return m_rateDone >= ticket; }, [] { return RTC_OK; });
}

// ---- the executor ----------------------------------------------------------------

void ParticipantStates::setExecutor(std::thread::id id)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  m_executor = id;
}

void ParticipantStates::refreshSnapshot()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // The caller holds m_execMutex, which guards the snapshot. m_snapshotVersion starts at the
  // largest value, so the first call always copies.
  if (m_snapshotVersion == m_listVersion) return;
  m_snapshot = m_participants;
  m_snapshotVersion = m_listVersion;
}

void ParticipantStates::processRequests()
{
  std::lock_guard<std::mutex> exec(m_execMutex);
  refreshSnapshot();
  bool rate_changed = false;
  uint64_t rate_ticket = 0;
  {
    // The rate and its ticket are taken in one step. A change requested while on_rate_changed runs
    // gets a higher ticket and sets m_ratePending again, so it is left for the next call and its
    // requester keeps waiting.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ratePending)
    {
      m_clock.setRate(m_rateRequested);
      m_ratePending = false;
      rate_changed = true;
      rate_ticket = m_rateTicket;
    }
  }
  if (rate_changed)
  {
    for (const ParticipantPtr& p : m_snapshot) p->call(kOnRateChanged);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_rateDone = rate_ticket;
    }
    m_done.notify_all();
  }
  for (const ParticipantPtr& p : m_snapshot)
  {
    Request request = kNone;
    uint64_t ticket = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      request = p->pending;
      ticket = p->requested;
    }
    if (request == kNone) continue;
    // Runs without m_mutex. `pending` stays set meanwhile, so an equal request joins this one and
    // a different one is refused.
    const ReturnCode_t rc = perform(*p, request);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The result, the ticket and the end of the pending request change under one lock, so a
      // woken requester sees them together.
      p->result = rc;
      p->done = ticket;
      p->pending = kNone;
    }
    m_done.notify_all();
  }
}

// The state becomes Error whatever on_aborting returns, and only after it: a state query made
// during on_aborting still gives the old state.
void ParticipantStates::enterError(Participant& p)
{
  p.call(kOnAborting);
  p.state = ERROR_STATE;
}

ReturnCode_t ParticipantStates::perform(Participant& p, Request request)
{
  // A deactivation queued while Active may find the participant in Error after a failed
  // on_execute; it is then answered here without any callback.
  if (!allowedFrom(p.current(), request)) return PRECONDITION_NOT_MET;
  switch (request)
  {
    case kActivate:
      if (p.call(kOnActivated) == RTC_OK)
      {
        p.state = ACTIVE_STATE;
        return RTC_OK;
      }
      enterError(p);
      return RTC_ERROR;
    case kDeactivate:
      if (p.call(kOnDeactivated) == RTC_OK)
      {
        p.state = INACTIVE_STATE;
        return RTC_OK;
      }
      enterError(p);
      return RTC_ERROR;
    case kReset:
      // A failed reset leaves the participant in Error, so on_error goes on in later cycles and
      // the reset can be requested again.
      if (p.call(kOnReset) != RTC_OK) return RTC_ERROR;
      p.state = INACTIVE_STATE;
      return RTC_OK;
    case kNone:
      break;
  }
  return RTC_OK;
}

void ParticipantStates::runCycle()
{
  // Must come before the lock below, as processRequests() takes the same non-recursive mutex. It
  // also refreshes the snapshot, and a participant it activates runs on_execute in this same
  // cycle.
  processRequests();
  std::lock_guard<std::mutex> exec(m_execMutex);
  for (const ParticipantPtr& p : m_snapshot)
  {
    switch (p->current())
    {
      case ACTIVE_STATE:
        // A stop() that gave up waiting for this cycle may have let the
        // component go: touch it no more.
        if (p->call(kOnExecute) != RTC_OK || (!m_abandoned.load() && p->call(kOnStateUpdate) != RTC_OK))
        {
          if (m_abandoned.load()) return;
          // on_deactivated is called with the state still Active. The first on_error is called
          // here because the switch has already chosen the Active case; later cycles reach it
          // through the Error case.
          p->call(kOnDeactivated);
          enterError(*p);
          p->call(kOnError);
        }
        break;
      case ERROR_STATE:
        p->call(kOnError);
        break;
      default:
        break;
    }
    // Ends the pass before the next participant when stop() gave up during the callback just
    // returned.
    if (m_abandoned.load()) return;
  }
}

void ParticipantStates::startup()
{
  std::lock_guard<std::mutex> exec(m_execMutex);
  refreshSnapshot();
  for (const ParticipantPtr& p : m_snapshot) p->call(kOnStartup);
}

void ParticipantStates::shutdown()
{
  // Answers the requests still queued when the executor ended and refreshes the snapshot used
  // below; it locks m_execMutex itself, so it comes first.
  processRequests();
  std::lock_guard<std::mutex> exec(m_execMutex);
  for (const ParticipantPtr& p : m_snapshot) p->call(kOnShutdown);
}
}  // namespace detail
}  // namespace RTC
