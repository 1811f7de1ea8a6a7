/*
 * Runs an execution context's cycles on a thread of its own and serves the CORBA operations on it.
 * start() calls on_startup and launches run(), which alternates a cycle with a sleep to the
 * clock's deadline, or waits without limit while no participant needs cycles; stop() ends the
 * thread and then calls on_shutdown. Participants and their states live in m_states; m_mutex
 * guards the running, wake and shutdown flags and the thread id. m_mutex may be held while calling
 * busy() or setExecutor(), so m_states must not call wake() with its own lock held.
 */
#include <rtm/PeriodicExecutionContext.h>

#include <rtm/NVUtil.h>
#include <rtm/RTObject.h>
#include <rtm/Settings.h>

#include "ParticipantStates.h"
#include "RtmInternal.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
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
// How long stop() waits for a cycle to finish (a callback may block, e.g. on a
// keyboard) before leaving the thread to end on its own.
const auto kStopWait = std::chrono::seconds(1);

typedef detail::ParticipantStates States;
}  // namespace

PeriodicExecutionContext::PeriodicExecutionContext(PortableServer::POA_ptr poa, const Options& options)
    : m_poa(PortableServer::POA::_duplicate(poa)), m_options(options), m_clock(options.rate_hz),
      m_states(std::make_unique<States>(States::Options{options.sync_transition, options.transition_timeout_s},
                                        m_clock, [this] { wake(); }))
{
  // The POA takes a reference to this servant, which it gives up after shutdown() deactivates the
  // object.
  m_objid = m_poa->activate_object(this);
  CORBA::Object_var obj = m_poa->id_to_reference(m_objid);
  m_objref = ::RTC::ExecutionContextService::_narrow(obj);
}

PeriodicExecutionContext::~PeriodicExecutionContext()
{
  // Destroying a std::thread that is still joinable would terminate the process.
  if (m_thread.joinable()) m_thread.detach();
}

std::chrono::steady_clock::time_point PeriodicExecutionContext::cycleDeadline() const
{
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_clock.deadlineNs()));
}

bool PeriodicExecutionContext::leftCallbackRunning() const { return m_states->abandoned(); }

void PeriodicExecutionContext::bindComponent(RTObject_impl* owner, ExecutionContextHandle_t handle)
{
  RTObject_var ref = owner->getObjRef();
  // Marked as owner: remove_component() refuses it, and get_profile() lists it apart from the
  // participants.
  m_states->add(m_states->make(owner, ref.in(), handle, true));
}

void PeriodicExecutionContext::shutdown()
{
  // Comes before the participants are cleared, so that on_shutdown still reaches them.
  if (is_running()) stop();
  bool deactivate = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Read and set under one lock, so only the first call prints the overruns and deactivates the
    // object.
    deactivate = !m_shutdown;
    m_shutdown = true;
  }
  const uint64_t overruns = overrunCount();
  if (deactivate && overruns != 0 && m_options.report_overruns)
  {
    std::string owner = "PeriodicExecutionContext";
    for (const States::ParticipantPtr& p : m_states->participants())
      if (States::isOwner(*p)) owner = States::local(*p)->getInstanceName();
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", get_rate());
    detail::printLine(owner + ": " + std::to_string(overruns) + " overruns of the " + rate +
                      " Hz cycle (periods started more than one period late, or skipped)");
  }
  m_states->clear();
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
  return States::stateOf(m_states->find(comp));
}

// ---- execution --------------------------------------------------------------

void PeriodicExecutionContext::setupThread()
{
  // Timer slack belongs to the calling thread, so this must run on the cycle's own thread. At 1 ns
  // the kernel hardly delays a wake-up to group it with others.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  if (m_options.rtprio <= 0 || !detail::runRealTime(m_options.rtprio, "PeriodicExecutionContext")) return;
  // Done only once real-time scheduling is in place. MCL_FUTURE also covers memory mapped later,
  // so that paging does not hold up a cycle.
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
    detail::printLine(std::string("PeriodicExecutionContext: memory could not be locked (") +
                      std::strerror(errno) + "); running with SCHED_FIFO, unlocked");
}

void PeriodicExecutionContext::wake()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // Set under m_mutex, so a thread that has just tested the flag and is about to wait cannot miss
  // it.
  m_wake = true;
  m_cv.notify_all();
}

// With the deadline 50 ms away, the first pass waits on m_cv for up to 40 ms and the next sleeps
// the last 10 ms precisely. A request ends the first wait, is carried out, and the loop goes on
// towards the same deadline. Returns early once the context is stopped.
void PeriodicExecutionContext::sleepUntil(int64_t deadline_ns)
{
  for (;;)
  {
    const int64_t now = detail::monotonicNs();
    if (now >= deadline_ns) return;
    bool requested = false;
    if (deadline_ns - now > kPreciseSleepNs)
    {
      const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(deadline_ns - kPreciseSleepNs)};
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait_until(lock, until, [&] { return m_wake || !m_running; });
    }
    else
    {
      timespec ts;
      ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000LL);
      ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000LL);
      // The deadline is absolute, so a sleep cut short by a signal is simply repeated with the
      // same `ts` and does not grow longer.
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
      {
      }
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_running) return;
      // Taken and cleared in one step. A request made after this sets the flag again and is seen
      // on the next pass or by the next cycle.
      requested = m_wake;
      m_wake = false;
    }
    // Called with m_mutex released, since callbacks and other requesters may need it for wake() or
    // is_running().
    if (requested) m_states->processRequests();
  }
}

void PeriodicExecutionContext::run()
{
  setupThread();
  // start() holds m_mutex until it has stored the thread's id and named it the executor, so no
  // cycle can begin before that.
  std::unique_lock<std::mutex> lock(m_mutex);
  m_clock.restart(detail::monotonicNs());
  while (m_running)
  {
    if (!m_states->busy())
    {
      // Nobody needs cycles, so there is no deadline here: stop(), a request or a participant that
      // became busy ends the wait.
      m_cv.wait(lock, [&] { return !m_running || m_wake || m_states->busy(); });
      if (!m_running) break;
      // The schedule begins anew, so the idle stretch is not taken for part of a cycle.
      m_clock.restart(detail::monotonicNs());
    }
    // Cleared before runCycle(), which takes the queued requests first. One that arrives later
    // sets it again and cuts the following sleep short.
    m_wake = false;
    lock.unlock();
    m_clock.beginCycle(detail::monotonicNs());
    m_states->runCycle();
    sleepUntil(m_clock.endCycle(detail::monotonicNs()));
    lock.lock();
  }
  // The default id is what stop() waits for, so it is set under m_mutex before the notification.
  m_threadId = std::thread::id();
  lock.unlock();
  m_doneCv.notify_all();
  _remove_ref();  // taken by start(): a detached thread keeps the context alive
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
    // The thread is still joinable while another caller is inside stop(), so a restart is refused
    // until that has joined or detached it.
    if (m_running || m_shutdown || m_thread.joinable()) return PRECONDITION_NOT_MET;
  }
  // Runs on the caller's thread, without m_mutex, and before the thread exists, so on_startup
  // comes ahead of the first cycle.
  m_states->startup();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_running = true;
  _add_ref();
  m_thread = std::thread(&PeriodicExecutionContext::run, this);
  m_threadId = m_thread.get_id();
  m_states->setExecutor(m_threadId);
  return RTC_OK;
}

ReturnCode_t PeriodicExecutionContext::stop()
{
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_running) return PRECONDITION_NOT_MET;
  m_running = false;
  m_cv.notify_all();
  // A thread cannot join itself, and waiting here for its own cycle to end would only run into the
  // limit.
  if (std::this_thread::get_id() == m_threadId)
  {
    m_thread.detach();  // stopped from one of its own callbacks: it ends after this cycle
    return RTC_OK;
  }
  // The wait releases m_mutex, which run() needs in order to see that m_running is false and to
  // clear m_threadId.
  const bool ended = m_doneCv.wait_for(lock, kStopWait, [&] { return m_threadId == std::thread::id(); });
  lock.unlock();
  if (!ended)
  {
    // The cycle still holds the execution lock, so on_shutdown is not called on this path; the
    // flag keeps the cycle from calling further participants once the callback returns.
    m_states->abandon();
    detail::printLine("PeriodicExecutionContext: a callback did not return within 1 s; "
                      "its thread is left to finish on its own");
    m_thread.detach();
    return RTC_OK;
  }
  m_thread.join();
  // Requests queued before the thread ended are carried out here; later ones
  // by their requesters.
  m_states->setExecutor(std::thread::id());
  m_states->shutdown();
  return RTC_OK;
}

CORBA::Double PeriodicExecutionContext::get_rate()
{
  return m_clock.rate();
}

ReturnCode_t PeriodicExecutionContext::set_rate(CORBA::Double rate)
{
  // The same range as the configured rate.
  const SettingSpec& range = *findSetting("exec_cxt.periodic.rate");
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(rate >= range.min && rate <= range.max)) return BAD_PARAMETER;
  return m_states->requestRate(rate);
}

ReturnCode_t PeriodicExecutionContext::add_component(LightweightRTObject_ptr comp)
{
  if (CORBA::is_nil(comp)) return BAD_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutdown) return PRECONDITION_NOT_MET;
  }
  if (m_states->find(comp)) return PRECONDITION_NOT_MET;
  RTObject_impl* local = nullptr;
  try
  {
    // Raises for a component that this POA does not serve, and the cast gives null for a servant
    // of another type; with `local` null the component is called through its reference.
    PortableServer::ServantBase_var servant = m_poa->reference_to_servant(comp);
    local = dynamic_cast<RTObject_impl*>(servant.in());
  }
  catch (const CORBA::Exception&)
  {
    local = nullptr;  // not served by this process
  }
  ExecutionContextHandle_t handle = 0;
  try
  {
    // Comes before add(), because the handle is passed to every callback. If it fails, nothing has
    // been recorded that would need undoing.
    handle = comp->attach_context(m_objref);
  }
  catch (const CORBA::Exception&)
  {
    return BAD_PARAMETER;
  }
  m_states->add(m_states->make(local, comp, handle, false));
  return RTC_OK;
}

ReturnCode_t PeriodicExecutionContext::remove_component(LightweightRTObject_ptr comp)
{
  States::ParticipantPtr p;
  const ReturnCode_t rc = m_states->remove(comp, p);
  if (rc != RTC_OK) return rc;
  try
  {
    // The component has already left the list, so a failing detach does not change the answer; `p`
    // keeps the reference usable until here.
    States::reference(*p)->detach_context(States::handle(*p));
  }
  catch (const CORBA::Exception&)
  {
  }
  return RTC_OK;
}

// The type of `comp` chooses between the two find() overloads, by object reference or by servant
// address. A component that is not a participant gives BAD_PARAMETER.
template <class Component>
ReturnCode_t PeriodicExecutionContext::transition(Component comp, int request)
{
  States::ParticipantPtr p = m_states->find(comp);
  return p ? m_states->request(p, static_cast<States::Request>(request)) : BAD_PARAMETER;
}

ReturnCode_t PeriodicExecutionContext::activate_component(LightweightRTObject_ptr comp)
{
  return transition(comp, States::kActivate);
}

ReturnCode_t PeriodicExecutionContext::deactivate_component(LightweightRTObject_ptr comp)
{
  return transition(comp, States::kDeactivate);
}

ReturnCode_t PeriodicExecutionContext::reset_component(LightweightRTObject_ptr comp)
{
  return transition(comp, States::kReset);
}

ReturnCode_t PeriodicExecutionContext::activateComponent(RTObject_impl* comp)
{
  return transition(static_cast<const RTObject_impl*>(comp), States::kActivate);
}

ReturnCode_t PeriodicExecutionContext::deactivateComponent(RTObject_impl* comp)
{
  return transition(static_cast<const RTObject_impl*>(comp), States::kDeactivate);
}

ReturnCode_t PeriodicExecutionContext::resetComponent(RTObject_impl* comp)
{
  return transition(static_cast<const RTObject_impl*>(comp), States::kReset);
}

LifeCycleState PeriodicExecutionContext::get_component_state(LightweightRTObject_ptr comp)
{
  return States::stateOf(m_states->find(comp));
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
  const std::vector<States::ParticipantPtr> participants = m_states->participants();
  // The owner is the profile's owner, not one of its participants.
  CORBA::ULong n = 0;
  // Sized for everyone, then cut to the `n` entries filled: an owner and three others give 4, then
  // 3. A component whose reference cannot be narrowed is left out.
  profile->participants.length(static_cast<CORBA::ULong>(participants.size()));
  for (const States::ParticipantPtr& p : participants)
  {
    RTObject_var rtc;
    try
    {
      rtc = ::RTC::RTObject::_narrow(States::reference(*p));
    }
    catch (const CORBA::Exception&)
    {
      continue;
    }
    if (States::isOwner(*p))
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
  // Ownership passes to the caller, as the CORBA C++ mapping has it for a returned structure of
  // variable length.
  return profile;
}
}  // namespace RTC
