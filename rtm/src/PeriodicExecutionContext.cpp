#include <rtm/PeriodicExecutionContext.h>

#include <rtm/NVUtil.h>
#include <rtm/RTObject.h>
#include <rtm/Settings.h>

#include "RtmInternal.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace RTC
{
namespace
{
// The last stretch of a sleep is a clock_nanosleep to the deadline; what
// comes before it is a wait that a request ends at once, so a long period
// wakes the thread twice, and a request waits at most this long.
const int64_t kPreciseSleepNs = 10000000;
// A late cycle is followed at once by the next one, so the cycle count keeps
// up with the clock (steps that assume the nominal period stay in time); a
// context further behind than this many periods skips to the grid instead of
// running a burst of cycles.
const int64_t kMaxCatchUpPeriods = 10;
// How long stop() waits for a cycle to finish (a callback may block, e.g. on a
// keyboard) before leaving the thread to end on its own.
const auto kStopWait = std::chrono::seconds(1);

int64_t periodFor(double rate_hz)
{
  return static_cast<int64_t>(std::llround(1e9 / rate_hz));
}

enum Action
{
  kOnStartup, kOnShutdown, kOnActivated, kOnDeactivated, kOnAborting, kOnError, kOnReset, kOnExecute,
  kOnStateUpdate, kOnRateChanged
};
}  // namespace

struct PeriodicExecutionContext::Participant
{
  RTObject_impl* local = nullptr;  // colocated component: called directly
  LightweightRTObject_var ref;
  DataFlowComponentAction_var dataflow;  // remote component's data-flow actions
  ExecutionContextHandle_t handle = 0;
  bool owner = false;
  std::atomic<int> state{INACTIVE_STATE};
  bool error_pending = false;  // on the executing thread only
  // Under m_mutex:
  Request pending = kNone;
  uint64_t requested = 0;
  uint64_t done = 0;
  ReturnCode_t result = RTC_OK;

  LifeCycleState current() const { return static_cast<LifeCycleState>(state.load()); }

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
        case kOnExecute:
          return CORBA::is_nil(dataflow) ? RTC_OK : dataflow->on_execute(h);
        case kOnStateUpdate:
          return CORBA::is_nil(dataflow) ? RTC_OK : dataflow->on_state_update(h);
        case kOnRateChanged:
          return CORBA::is_nil(dataflow) ? RTC_OK : dataflow->on_rate_changed(h);
      }
    }
    catch (const CORBA::Exception&)
    {
      // An unreachable or failing remote participant counts as an error return.
    }
    return RTC_ERROR;
  }
};

PeriodicExecutionContext::PeriodicExecutionContext(PortableServer::POA_ptr poa, const Options& options)
    : m_poa(PortableServer::POA::_duplicate(poa)), m_options(options),
      m_periodNs(periodFor(options.rate_hz)), m_rateHz(options.rate_hz)
{
  m_objid = m_poa->activate_object(this);
  CORBA::Object_var obj = m_poa->id_to_reference(m_objid);
  m_objref = ::RTC::ExecutionContextService::_narrow(obj);
}

PeriodicExecutionContext::~PeriodicExecutionContext()
{
  if (m_thread.joinable()) m_thread.detach();
}

int64_t PeriodicExecutionContext::nextDeadline(int64_t deadline_ns, int64_t end_ns, int64_t period_ns,
                                               uint64_t& skipped)
{
  const int64_t next = deadline_ns + period_ns;
  if (end_ns - next <= kMaxCatchUpPeriods * period_ns) return next;
  const int64_t missed = (end_ns - deadline_ns) / period_ns;
  skipped += static_cast<uint64_t>(missed);
  return deadline_ns + (missed + 1) * period_ns;
}

std::chrono::steady_clock::time_point PeriodicExecutionContext::cycleDeadline() const
{
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_cycleDeadlineNs.load()));
}

void PeriodicExecutionContext::bindComponent(RTObject_impl* owner, ExecutionContextHandle_t handle)
{
  auto p = std::make_shared<Participant>();
  p->local = owner;
  p->ref = owner->getObjRef();
  p->handle = handle;
  p->owner = true;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_participants.push_back(p);
  ++m_listVersion;
}

void PeriodicExecutionContext::shutdown()
{
  if (is_running()) stop();
  bool deactivate = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    deactivate = !m_shutdown;
    const uint64_t overruns = overrunCount();
    if (deactivate && overruns != 0 && m_options.report_overruns)
    {
      std::string owner = "PeriodicExecutionContext";
      for (const ParticipantPtr& p : m_participants)
        if (p->owner) owner = p->local->getInstanceName();
      char rate[32];
      std::snprintf(rate, sizeof rate, "%g", get_rate());
      detail::printLine(owner + ": " + std::to_string(overruns) + " overruns of the " + rate +
                        " Hz cycle (periods started more than one period late, or skipped)");
    }
    m_shutdown = true;
    m_participants.clear();
    ++m_listVersion;
  }
  // An abandoned cycle still holds the execution lock and its snapshot.
  if (!m_abandoned.load())
  {
    std::lock_guard<std::mutex> exec(m_execMutex);
    m_snapshot.clear();
  }
  if (!deactivate) return;
  try
  {
    m_poa->deactivate_object(m_objid);
  }
  catch (const CORBA::Exception&)
  {
  }
}

LifeCycleState PeriodicExecutionContext::stateOf(const RTObject_impl* comp) const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  ParticipantPtr p = findLocked(comp);
  return p ? p->current() : CREATED_STATE;
}

PeriodicExecutionContext::ParticipantPtr PeriodicExecutionContext::findLocked(
    LightweightRTObject_ptr comp) const
{
  if (CORBA::is_nil(comp)) return nullptr;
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

PeriodicExecutionContext::ParticipantPtr PeriodicExecutionContext::findLocked(
    const RTObject_impl* comp) const
{
  for (const ParticipantPtr& p : m_participants)
    if (p->local == comp) return p;
  return nullptr;
}

// ---- execution --------------------------------------------------------------

bool PeriodicExecutionContext::busyLocked() const
{
  for (const ParticipantPtr& p : m_participants)
  {
    const LifeCycleState s = p->current();
    if (s == ACTIVE_STATE || s == ERROR_STATE || p->pending != kNone) return true;
  }
  return false;
}

void PeriodicExecutionContext::setupThread()
{
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  if (m_options.rtprio <= 0 || !detail::runRealTime(m_options.rtprio, "PeriodicExecutionContext")) return;
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
    detail::printLine(std::string("PeriodicExecutionContext: memory could not be locked (") +
                      std::strerror(errno) + "); running with SCHED_FIFO, unlocked");
}

void PeriodicExecutionContext::sleepUntil(int64_t deadline_ns)
{
  for (;;)
  {
    const int64_t now = detail::monotonicNs();
    if (now >= deadline_ns) return;
    if (deadline_ns - now > kPreciseSleepNs)
    {
      const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(deadline_ns - kPreciseSleepNs)};
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait_until(lock, until, [&] { return m_wake.load() || !m_running; });
    }
    else
    {
      timespec ts;
      ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000LL);
      ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000LL);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
      {
      }
    }
    if (m_wake.exchange(false))
    {
      std::lock_guard<std::mutex> exec(m_execMutex);
      processRequests();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running) return;
  }
}

void PeriodicExecutionContext::run()
{
  setupThread();
  int64_t deadline = detail::monotonicNs();
  std::unique_lock<std::mutex> lock(m_mutex);
  m_threadId = std::this_thread::get_id();
  while (m_running)
  {
    if (!busyLocked())
    {
      m_cv.wait(lock, [&] { return !m_running || busyLocked(); });
      if (!m_running) break;
      deadline = detail::monotonicNs();
    }
    lock.unlock();
    {
      std::lock_guard<std::mutex> exec(m_execMutex);
      if (detail::monotonicNs() - deadline > m_periodNs.load()) m_overruns.fetch_add(1, std::memory_order_relaxed);
      m_cycleDeadlineNs = deadline;
      runCycle();
    }
    uint64_t skipped = 0;
    deadline = nextDeadline(deadline, detail::monotonicNs(), m_periodNs.load(), skipped);
    if (skipped != 0) m_overruns.fetch_add(skipped, std::memory_order_relaxed);
    sleepUntil(deadline);
    lock.lock();
  }
  m_threadId = std::thread::id();
  lock.unlock();
  m_doneCv.notify_all();
  _remove_ref();  // taken by start(): a detached thread keeps the context alive
}

void PeriodicExecutionContext::processRequests()
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_snapshotVersion != m_listVersion)
    {
      m_snapshot = m_participants;
      m_snapshotVersion = m_listVersion;
    }
  }
  for (const ParticipantPtr& p : m_snapshot)
  {
    Request request = kNone;
    uint64_t ticket = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      request = p->pending;
      ticket = p->requested;
      p->pending = kNone;
    }
    if (request == kNone) continue;
    const ReturnCode_t rc = perform(*p, request);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      p->result = rc;
      p->done = ticket;
    }
    m_doneCv.notify_all();
  }
}

void PeriodicExecutionContext::enterError(Participant& p)
{
  p.call(kOnAborting);
  p.state = ERROR_STATE;
}

ReturnCode_t PeriodicExecutionContext::perform(Participant& p, Request request)
{
  const LifeCycleState s = p.current();
  switch (request)
  {
    case kActivate:
      if (s != INACTIVE_STATE) return PRECONDITION_NOT_MET;
      p.error_pending = false;
      if (p.call(kOnActivated) == RTC_OK)
      {
        p.state = ACTIVE_STATE;
        return RTC_OK;
      }
      enterError(p);
      return RTC_ERROR;
    case kDeactivate:
      if (s != ACTIVE_STATE) return PRECONDITION_NOT_MET;
      p.error_pending = false;
      if (p.call(kOnDeactivated) == RTC_OK)
      {
        p.state = INACTIVE_STATE;
        return RTC_OK;
      }
      enterError(p);
      return RTC_ERROR;
    case kReset:
      if (s != ERROR_STATE) return PRECONDITION_NOT_MET;
      if (p.call(kOnReset) != RTC_OK) return RTC_ERROR;
      p.state = INACTIVE_STATE;
      return RTC_OK;
    case kNone:
      break;
  }
  return RTC_OK;
}

void PeriodicExecutionContext::runCycle()
{
  processRequests();
  for (const ParticipantPtr& p : m_snapshot)
  {
    switch (p->current())
    {
      case ACTIVE_STATE:
        if (p->error_pending)
        {
          // The failure of the previous cycle: leave Active, enter Error.
          p->error_pending = false;
          p->call(kOnDeactivated);
          enterError(*p);
          p->call(kOnError);
        }
        else if (p->call(kOnExecute) != RTC_OK)
        {
          p->error_pending = true;
        }
        // A stop() that gave up waiting for this cycle may have let the
        // component go: touch it no more.
        else if (!m_abandoned.load() && p->call(kOnStateUpdate) != RTC_OK)
        {
          p->error_pending = true;
        }
        break;
      case ERROR_STATE:
        p->call(kOnError);
        break;
      default:
        break;
    }
    if (m_abandoned.load()) return;
  }
}

ReturnCode_t PeriodicExecutionContext::requestTransition(const ParticipantPtr& p, Request request)
{
  std::unique_lock<std::mutex> lock(m_mutex);
  const LifeCycleState s = p->current();
  const bool allowed = (request == kActivate && s == INACTIVE_STATE) ||
                       (request == kDeactivate && s == ACTIVE_STATE) ||
                       (request == kReset && s == ERROR_STATE);
  if (!allowed || p->pending != kNone) return PRECONDITION_NOT_MET;
  if (!m_running)
  {
    lock.unlock();
    std::lock_guard<std::mutex> exec(m_execMutex);
    return perform(*p, request);
  }
  p->pending = request;
  const uint64_t ticket = ++p->requested;
  m_wake = true;
  m_cv.notify_all();
  if (std::this_thread::get_id() == m_threadId || !m_options.sync_transition) return RTC_OK;
  const auto timeout = std::chrono::duration<double>(m_options.transition_timeout_s);
  if (!m_doneCv.wait_for(lock, timeout, [&] { return p->done >= ticket; })) return RTC_ERROR;
  return p->result;
}

// ---- RTC::ExecutionContext ----------------------------------------------------

CORBA::Boolean PeriodicExecutionContext::is_running()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_running;
}

ReturnCode_t PeriodicExecutionContext::start()
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running || m_shutdown || m_thread.joinable()) return PRECONDITION_NOT_MET;
  }
  {
    std::lock_guard<std::mutex> exec(m_execMutex);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_snapshot = m_participants;
      m_snapshotVersion = m_listVersion;
    }
    for (const ParticipantPtr& p : m_snapshot) p->call(kOnStartup);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_running = true;
  _add_ref();
  m_thread = std::thread(&PeriodicExecutionContext::run, this);
  return RTC_OK;
}

ReturnCode_t PeriodicExecutionContext::stop()
{
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_running) return PRECONDITION_NOT_MET;
  m_running = false;
  m_cv.notify_all();
  m_doneCv.notify_all();
  if (std::this_thread::get_id() == m_threadId)
  {
    m_thread.detach();  // stopped from one of its own callbacks: it ends after this cycle
    return RTC_OK;
  }
  const bool ended = m_doneCv.wait_for(lock, kStopWait, [&] { return m_threadId == std::thread::id(); });
  lock.unlock();
  if (!ended)
  {
    m_abandoned = true;
    detail::printLine("PeriodicExecutionContext: a callback did not return within 1 s; "
                      "its thread is left to finish on its own");
    m_thread.detach();
    return RTC_OK;
  }
  m_thread.join();
  std::lock_guard<std::mutex> exec(m_execMutex);
  processRequests();
  for (const ParticipantPtr& p : m_snapshot) p->call(kOnShutdown);
  return RTC_OK;
}

CORBA::Double PeriodicExecutionContext::get_rate()
{
  return m_rateHz.load();
}

ReturnCode_t PeriodicExecutionContext::set_rate(CORBA::Double rate)
{
  // The same range as the configured rate.
  const SettingSpec& range = *findSetting("exec_cxt.periodic.rate");
  if (!(rate >= range.min && rate <= range.max)) return BAD_PARAMETER;
  m_periodNs = periodFor(rate);
  m_rateHz = rate;
  std::vector<ParticipantPtr> participants;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    participants = m_participants;
  }
  for (const ParticipantPtr& p : participants) p->call(kOnRateChanged);
  return RTC_OK;
}

ReturnCode_t PeriodicExecutionContext::add_component(LightweightRTObject_ptr comp)
{
  if (CORBA::is_nil(comp)) return BAD_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutdown) return PRECONDITION_NOT_MET;
    if (findLocked(comp)) return PRECONDITION_NOT_MET;
  }
  auto p = std::make_shared<Participant>();
  p->ref = ::RTC::LightweightRTObject::_duplicate(comp);
  try
  {
    PortableServer::ServantBase_var servant = m_poa->reference_to_servant(comp);
    p->local = dynamic_cast<RTObject_impl*>(servant.in());
  }
  catch (const CORBA::Exception&)
  {
    p->local = nullptr;  // not served by this process
  }
  try
  {
    if (p->local == nullptr) p->dataflow = ::RTC::DataFlowComponentAction::_narrow(comp);
    p->handle = comp->attach_context(m_objref);
  }
  catch (const CORBA::Exception&)
  {
    return BAD_PARAMETER;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_participants.push_back(p);
  ++m_listVersion;
  return RTC_OK;
}

ReturnCode_t PeriodicExecutionContext::remove_component(LightweightRTObject_ptr comp)
{
  ParticipantPtr p;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    p = findLocked(comp);
    if (!p) return BAD_PARAMETER;
    if (p->owner || p->current() == ACTIVE_STATE || p->pending != kNone) return PRECONDITION_NOT_MET;
    for (size_t i = 0; i < m_participants.size(); ++i)
    {
      if (m_participants[i] == p)
      {
        m_participants.erase(m_participants.begin() + static_cast<long>(i));
        break;
      }
    }
    ++m_listVersion;
  }
  try
  {
    p->ref->detach_context(p->handle);
  }
  catch (const CORBA::Exception&)
  {
  }
  return RTC_OK;
}

template <class Component>
ReturnCode_t PeriodicExecutionContext::transition(Component comp, Request request)
{
  ParticipantPtr p;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    p = findLocked(comp);
  }
  return p ? requestTransition(p, request) : BAD_PARAMETER;
}

ReturnCode_t PeriodicExecutionContext::activate_component(LightweightRTObject_ptr comp)
{
  return transition(comp, kActivate);
}

ReturnCode_t PeriodicExecutionContext::deactivate_component(LightweightRTObject_ptr comp)
{
  return transition(comp, kDeactivate);
}

ReturnCode_t PeriodicExecutionContext::reset_component(LightweightRTObject_ptr comp)
{
  return transition(comp, kReset);
}

ReturnCode_t PeriodicExecutionContext::activateComponent(RTObject_impl* comp)
{
  return transition(static_cast<const RTObject_impl*>(comp), kActivate);
}

ReturnCode_t PeriodicExecutionContext::deactivateComponent(RTObject_impl* comp)
{
  return transition(static_cast<const RTObject_impl*>(comp), kDeactivate);
}

ReturnCode_t PeriodicExecutionContext::resetComponent(RTObject_impl* comp)
{
  return transition(static_cast<const RTObject_impl*>(comp), kReset);
}

LifeCycleState PeriodicExecutionContext::get_component_state(LightweightRTObject_ptr comp)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  ParticipantPtr p = findLocked(comp);
  return p ? p->current() : CREATED_STATE;
}

ExecutionKind PeriodicExecutionContext::get_kind()
{
  return PERIODIC;
}

ExecutionContextProfile* PeriodicExecutionContext::get_profile()
{
  ExecutionContextProfile* profile = new ExecutionContextProfile;
  profile->kind = PERIODIC;
  profile->rate = get_rate();
  profile->owner = ::RTC::RTObject::_nil();
  std::vector<ParticipantPtr> participants;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    participants = m_participants;
  }
  // The owner is the profile's owner, not one of its participants.
  CORBA::ULong n = 0;
  profile->participants.length(static_cast<CORBA::ULong>(participants.size()));
  for (const ParticipantPtr& p : participants)
  {
    RTObject_var rtc;
    try
    {
      rtc = ::RTC::RTObject::_narrow(p->ref);
    }
    catch (const CORBA::Exception&)
    {
      continue;
    }
    if (p->owner)
      profile->owner = rtc._retn();
    else
      profile->participants[n++] = rtc._retn();
  }
  profile->participants.length(n);
  char timeout[32];
  std::snprintf(timeout, sizeof timeout, "%g", m_options.transition_timeout_s);
  NVUtil::setString(profile->properties, "sync_transition", m_options.sync_transition ? "YES" : "NO");
  NVUtil::setString(profile->properties, "transition_timeout", timeout);
  NVUtil::setString(profile->properties, "type", "PeriodicExecutionContext");
  NVUtil::setString(profile->properties, "rate", m_options.rate_text);
  NVUtil::setString(profile->properties, "name", "");
  NVUtil::setString(profile->properties, "overruns", std::to_string(overrunCount()));
  return profile;
}
}  // namespace RTC
