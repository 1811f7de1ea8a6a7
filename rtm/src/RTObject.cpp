/*
 * Implements the CORBA servant of a component, from its activation in the POA to the removal of
 * its servants. Execution contexts call the on_... methods, which pass through guarded() to the
 * overridable callbacks. initialize() merges the settings, runs onInitialize and starts the owned
 * context; exit() leaves the contexts, and finalize() then stops the owned one and takes the
 * servants down. m_mutex guards the port list, the context references and the lifecycle flags; it
 * is not recursive, so it is released before callbacks, port activation and context shutdown.
 */
#include <rtm/RTObject.h>

#include <rtm/InPortBase.h>
#include <rtm/Manager.h>
#include <rtm/NVUtil.h>
#include <rtm/OutPortBase.h>
#include <rtm/PeriodicExecutionContext.h>
#include <rtm/PortBase.h>
#include <rtm/Settings.h>

#include "RtmInternal.h"
#include "SdoConfiguration.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>

#include <sys/utsname.h>

namespace RTC
{
namespace
{
// Indexed by Callback in reportFailure(), so the order must follow that enum.
const char* const kCallbackNames[] = {
    "onInitialize", "onFinalize", "onStartup", "onShutdown", "onActivated", "onDeactivated",
    "onAborting", "onError", "onReset", "onExecute", "onStateUpdate", "onRateChanged"};

// Handles of participating contexts start here; the owned context is 0.
const ExecutionContextHandle_t kParticipantHandleBase = 1000;

// Manager keys that tools read from a component's profile, published after
// the component's own keys when they are set.
const char* const kPublishedConfigKeys[] = {
    "exec_cxt.periodic.type", "exec_cxt.periodic.rate", "exec_cxt.periodic.rtprio", "exec_cxt.sync_transition",
    "exec_cxt.transition_timeout", "logger.enable", "logger.log_level", "naming.enable", "naming.type",
    "naming.formats"};

// The TCP endpoints ("host:port") in the IIOP profiles of `obj`.
std::vector<std::string> tcpEndpoints(CORBA::Object_ptr obj)
{
  std::vector<std::string> endpoints;
  omniIOR_var ior = obj->_PR_getobj()->_getIOR();
  const IOP::TaggedProfileList& profiles = ior->iopProfiles();
  for (CORBA::ULong i = 0; i < profiles.length(); ++i)
  {
    if (profiles[i].tag != IOP::TAG_INTERNET_IOP) continue;
    IIOP::ProfileBody body;
    IIOP::unmarshalProfile(profiles[i], body);
    endpoints.push_back(std::string(body.address.host) + ":" + std::to_string(body.address.port));
  }
  return endpoints;
}

// The comma goes in only once there is text before it: "a" and "b" give "a,b", an empty list gives
// "".
std::string joined(const std::vector<std::string>& items)
{
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}
}  // namespace

// The servant is activated here, so m_objref exists before a derived constructor runs and can be
// handed to the ports it registers.
RTObject_impl::RTObject_impl(Manager* manager)
    : m_manager(manager), m_ownedEC(nullptr), m_initialized(false), m_finalized(false)
{
  m_orb = manager->getORB();
  m_poa = manager->getPOA();
  m_config = manager->getConfig();
  for (auto& r : m_reported) r = false;
  m_objid = m_poa->activate_object(this);
  CORBA::Object_var obj = m_poa->id_to_reference(m_objid);
  m_objref = ::RTC::RTObject::_narrow(obj);
}

// Without a manager m_config stays empty: initialize() then works from the component's own keys,
// and the profile has no naming.names or config_file entry from here. The caller keeps its own
// references, hence the duplicates.
RTObject_impl::RTObject_impl(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa)
    : m_manager(nullptr), m_orb(CORBA::ORB::_duplicate(orb)),
      m_poa(PortableServer::POA::_duplicate(poa)), m_ownedEC(nullptr), m_initialized(false),
      m_finalized(false)
{
  for (auto& r : m_reported) r = false;
  m_objid = m_poa->activate_object(this);
  CORBA::Object_var obj = m_poa->id_to_reference(m_objid);
  m_objref = ::RTC::RTObject::_narrow(obj);
}

RTObject_impl::~RTObject_impl()
{
  if (m_finalized) return;
  // exit() was not called: stop the thread and the servants without callbacks
  // into the (already destroyed) derived class.
  m_finalized = true;
  if (m_ownedEC != nullptr)
  {
    // The context is shut down while this object still holds its reference, which is dropped only
    // afterwards.
    m_ownedEC->shutdown();
    m_ownedEC->_remove_ref();
    m_ownedEC = nullptr;
  }
  shutdownServants();
}

// ---- manager side ---------------------------------------------------------------

void RTObject_impl::setInstanceName(const char* name)
{
  m_properties.setProperty("instance_name", name != nullptr ? name : "");
}

void RTObject_impl::setProperties(const coil::Properties& profile)
{
  // Saved because a profile with its own instance_name would replace the one already set. When
  // none was set, the profile's name stays.
  const std::string instance = m_properties.getProperty("instance_name");
  m_properties << profile;
  if (!instance.empty()) m_properties.setProperty("instance_name", instance);
}

void RTObject_impl::setExitHandler(std::function<void(RTObject_impl*)> handler)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  m_exitHandler = std::move(handler);
}

RTObject_ptr RTObject_impl::getObjRef() const
{
  return ::RTC::RTObject::_duplicate(m_objref);
}

const char* RTObject_impl::getInstanceName()
{
  return m_properties.getProperty("instance_name").c_str();
}

const char* RTObject_impl::getTypeName()
{
  return m_properties.getProperty("type_name").c_str();
}

coil::Properties& RTObject_impl::getProperties()
{
  return m_properties;
}

// Keeps the counter's address, not its value, so the counter must live as long as profiles are
// asked for. The name "sent" is published as "counts.sent" with the value at that moment.
void RTObject_impl::addProfileCount(const char* name, const std::atomic<uint64_t>& count)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  m_counts.emplace_back(std::string("counts.") + name, &count);
}

// The pointer comes without a reference of its own. finalize() clears the member and drops the
// component's reference, so do not keep the pointer beyond that.
PeriodicExecutionContext* RTObject_impl::getOwnedExecutionContext()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ownedEC;
}

// ---- default callbacks --------------------------------------------------------

ReturnCode_t RTObject_impl::onInitialize() { return RTC_OK; }
ReturnCode_t RTObject_impl::onFinalize() { return RTC_OK; }
ReturnCode_t RTObject_impl::onStartup(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onShutdown(UniqueId) { return RTC_OK; }
// RTC_OK lets on_activated() turn serving on, so a component without its own onActivated still
// serves.
ReturnCode_t RTObject_impl::onActivated(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onDeactivated(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onAborting(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onError(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onReset(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onExecute(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onStateUpdate(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onRateChanged(UniqueId) { return RTC_OK; }

// ---- exception-safe dispatch ------------------------------------------------------

void RTObject_impl::reportFailure(Callback which, const std::string& what)
{
  // Prints once per run of failures: exchange() returns true while the flag is set, and guarded()
  // clears it at the next RTC_OK. A callback that throws in 1000 cycles in a row prints one line;
  // if it succeeds once and throws again, it prints a second.
  if (m_reported[which].exchange(true)) return;
  detail::printLine(m_properties.getProperty("instance_name") + ": " + kCallbackNames[which] +
                    " raised " + what);
}

// Runs one callback and turns any exception into RTC_ERROR, so that none reaches the calling
// context. A returned error code is passed on without a printed line.
template <class F>
ReturnCode_t RTObject_impl::guarded(Callback which, F&& call)
{
  const auto checked = [&]() -> ReturnCode_t {
    try
    {
      const ReturnCode_t rc = call();
      if (rc == RTC_OK) m_reported[which] = false;
      return rc;
    }
    catch (...)
    {
      reportFailure(which, detail::describeCurrentException());
      return RTC_ERROR;
    }
  };
  // The catch is within `checked`, so a declared step gets a return code and not an exception from
  // the callback.
  return m_step.declared() ? m_step.run(checked) : checked();
}

ReturnCode_t RTObject_impl::on_initialize()
{
  return guarded(kInitialize, [&] { return onInitialize(); });
}
ReturnCode_t RTObject_impl::on_finalize()
{
  return guarded(kFinalize, [&] { return onFinalize(); });
}
ReturnCode_t RTObject_impl::on_startup(ExecutionContextHandle_t h)
{
  return guarded(kStartup, [&] { return onStartup(h); });
}
ReturnCode_t RTObject_impl::on_shutdown(ExecutionContextHandle_t h)
{
  return guarded(kShutdown, [&] { return onShutdown(h); });
}
// Providers serve from the return of a successful onActivated until
// onDeactivated or onAborting is entered.
ReturnCode_t RTObject_impl::on_activated(ExecutionContextHandle_t h)
{
  const ReturnCode_t rc = guarded(kActivated, [&] {
    // Updated before the callback, so onActivated sees the current parameters. As it runs inside
    // guarded(), an exception from the update is reported as one of onActivated and the activation
    // fails.
    m_configsets.update();
    return onActivated(h);
  });
  // The ports hold the address of this flag from registerPort(), so the change reaches them
  // without a call.
  m_serving = rc == RTC_OK;
  return rc;
}
ReturnCode_t RTObject_impl::on_deactivated(ExecutionContextHandle_t h)
{
  // Cleared ahead of the callback, so the ports already read it as off while onDeactivated takes
  // down what they use.
  m_serving = false;
  return guarded(kDeactivated, [&] { return onDeactivated(h); });
}
ReturnCode_t RTObject_impl::on_aborting(ExecutionContextHandle_t h)
{
  m_serving = false;
  return guarded(kAborting, [&] { return onAborting(h); });
}
ReturnCode_t RTObject_impl::on_error(ExecutionContextHandle_t h)
{
  return guarded(kError, [&] {
    // Updated here as well, so a changed configuration also reaches a component that is in its
    // error state.
    m_configsets.update();
    return onError(h);
  });
}
ReturnCode_t RTObject_impl::on_reset(ExecutionContextHandle_t h)
{
  return guarded(kReset, [&] { return onReset(h); });
}
// A changed configuration reaches the members at the start of a cycle.
ReturnCode_t RTObject_impl::on_execute(ExecutionContextHandle_t h)
{
  return guarded(kExecute, [&] {
    m_configsets.update();
    return onExecute(h);
  });
}
ReturnCode_t RTObject_impl::on_state_update(ExecutionContextHandle_t h)
{
  return guarded(kStateUpdate, [&] { return onStateUpdate(h); });
}
ReturnCode_t RTObject_impl::on_rate_changed(ExecutionContextHandle_t h)
{
  return guarded(kRateChanged, [&] { return onRateChanged(h); });
}

// ---- ports ----------------------------------------------------------------------

bool RTObject_impl::registerPort(PortBase& port, const std::string& port_name)
{
  {
    // The duplicate test and the insertion share one lock, so two registrations of the same name
    // cannot both succeed. After finalize() no port is taken, as its servant would not be shut
    // down any more.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_finalized) return false;
    for (PortBase* p : m_ports)
      if (p == &port || port_name == p->name()) return false;
    m_ports.push_back(&port);
  }
  // Called after the lock is released. The port is given the instance name as it is now, so the
  // name has to be set before ports are registered.
  port.activate(m_orb, m_poa, m_objref, m_properties.getProperty("instance_name"), &m_serving);
  return true;
}

// The name argument is ignored: the port is registered under its own name(). The same holds for
// addOutPort().
bool RTObject_impl::addInPort(const char*, InPortBase& inport)
{
  return registerPort(inport, inport.name());
}

bool RTObject_impl::addOutPort(const char*, OutPortBase& outport)
{
  return registerPort(outport, outport.name());
}

bool RTObject_impl::addPort(PortBase& port)
{
  return registerPort(port, port.name());
}

// ---- LightweightRTObject ---------------------------------------------------------

ReturnCode_t RTObject_impl::initialize()
{
  {
    // m_initialized is set only near the end, so a call that failed on a setting or in
    // onInitialize may be repeated.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_initialized || m_finalized) return PRECONDITION_NOT_MET;
  }
  const std::string instance = m_properties.getProperty("instance_name");
  // The component's own keys over the manager's.
  coil::Properties merged(m_config);
  // The later merge wins: with a rate of 1000 from the manager and 500 from the component, the
  // context runs at 500.
  merged << m_properties;
  const Settings settings(merged);
  PeriodicExecutionContext::Options options;
  try
  {
    // Another type is no error: it is reported and the periodic context is used all the same.
    const std::string type = settings.text("exec_cxt.periodic.type");
    if (type != "PeriodicExecutionContext")
      detail::printLine(instance + ": execution context type " + type +
                        " is not available; using PeriodicExecutionContext");
    options.rate_hz = settings.number("exec_cxt.periodic.rate");
    options.rate_text = coil::trim(merged.getProperty("exec_cxt.periodic.rate", "1000"));
    options.rtprio = static_cast<int>(settings.integer("exec_cxt.periodic.rtprio"));
    options.sync_transition = settings.flag("exec_cxt.sync_transition");
    options.transition_timeout_s = settings.number("exec_cxt.transition_timeout");
    options.report_overruns = settings.flag("exec_cxt.periodic.report_overruns");
  }
  catch (const SettingError& e)
  {
    // A bad setting ends the call before onInitialize has run and before a context exists, so
    // there is nothing to undo.
    detail::printLine(instance + ": " + e.what());
    return BAD_PARAMETER;
  }
  m_configsets.setOwner(instance);
  // Loaded ahead of on_initialize(), so the callback finds the sets of the "conf" node in place.
  m_configsets.loadSets(m_properties.findNode("conf"));
  const ReturnCode_t rc = on_initialize();
  if (rc != RTC_OK) return rc;

  PeriodicExecutionContext* ec = new PeriodicExecutionContext(m_poa, options);
  // Handle 0 is the owned context; get_context() and get_context_handle() rely on the same number.
  ec->bindComponent(this, 0);
  {
    // Published before start(), so the first callback on the context's thread can already find its
    // context through get_context(0). start() itself runs unlocked, since such a callback may take
    // m_mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ownedEC = ec;
    m_ownedRef = ::RTC::ExecutionContext::_duplicate(ec->getObjRef());
    m_initialized = true;
  }
  ec->start();
  return RTC_OK;
}

ReturnCode_t RTObject_impl::finalize()
{
  PeriodicExecutionContext* ec = nullptr;
  bool initialized = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_finalized) return PRECONDITION_NOT_MET;
    // Refuses while another context still holds the component. Nil entries are slots freed by
    // detach_context() and do not count; exit() empties the list before it comes here.
    for (const ExecutionContext_var& p : m_participating)
      if (!CORBA::is_nil(p)) return PRECONDITION_NOT_MET;
    // Set under the lock, so of two concurrent calls only one goes on, and registerPort() and
    // get_configuration() refuse from now on.
    m_finalized = true;
    ec = m_ownedEC;
    initialized = m_initialized;
  }
  if (ec != nullptr)
  {
    // Without m_mutex, because a callback still running on the context's thread may need it to
    // finish.
    ec->shutdown();
    m_callbackLeftRunning = ec->leftCallbackRunning();
  }
  // Runs only if initialize() succeeded, and after the context's shutdown. Its result is not
  // passed on: the teardown continues whatever onFinalize returns.
  if (initialized) on_finalize();
  shutdownServants();
  if (ec != nullptr)
  {
    {
      // The members are cleared before the reference is dropped, so getOwnedExecutionContext()
      // cannot hand out a context that is going away.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_ownedEC = nullptr;
      m_ownedRef = ::RTC::ExecutionContext::_nil();
    }
    ec->_remove_ref();
  }
  return RTC_OK;
}

// Takes the servants down from the outside in: the ports, the configuration, then the component
// itself. The port list is copied, so deactivate() runs without m_mutex.
void RTObject_impl::shutdownServants()
{
  std::vector<PortBase*> ports;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ports = m_ports;
  }
  for (PortBase* p : ports) p->deactivate();
  detail::SdoConfiguration* config = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taking the pointer out under the lock leaves null behind, so the configuration servant is
    // released once even if this runs again.
    std::swap(config, m_sdoConfig);
  }
  if (config != nullptr)
  {
    try
    {
      PortableServer::ObjectId_var id = m_poa->servant_to_id(config);
      m_poa->deactivate_object(id);
    }
    catch (const CORBA::Exception&)
    {
    }
    // Drops the reference from `new` in get_configuration(), also when the POA could not
    // deactivate the servant.
    config->_remove_ref();
  }
  try
  {
    m_poa->deactivate_object(m_objid);
  }
  catch (const CORBA::Exception&)
  {
    // The POA went down with the ORB already.
  }
}

ReturnCode_t RTObject_impl::exit()
{
  // Copied, so that the remote calls below run without m_mutex: a context may answer
  // remove_component() by calling detach_context() here, which takes the same mutex.
  std::vector<ExecutionContext_var> participating;
  PeriodicExecutionContext* ec = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_finalized) return PRECONDITION_NOT_MET;
    ec = m_ownedEC;
    participating = m_participating;
  }
  // Deactivated through its context before finalize() shuts that down, so an active component
  // leaves its active state before onFinalize.
  if (ec != nullptr && ec->stateOf(this) == ACTIVE_STATE) ec->deactivateComponent(this);
  for (ExecutionContext_var& p : participating)
  {
    if (CORBA::is_nil(p)) continue;
    try
    {
      if (p->get_component_state(m_objref) == ACTIVE_STATE) p->deactivate_component(m_objref);
      p->remove_component(m_objref);
    }
    catch (const CORBA::Exception&)
    {
      // That context is gone; forget it below.
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Also drops contexts that could not be reached; a single one left would make finalize()
    // return PRECONDITION_NOT_MET.
    m_participating.clear();
  }
  const ReturnCode_t rc = finalize();
  std::function<void(RTObject_impl*)> handler;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copied and called unlocked, so the handler may call back into the component. After it only
    // the local result is used. It runs whatever finalize() returned.
    handler = m_exitHandler;
  }
  if (handler) handler(this);
  return rc;
}

// True for the owned context and the attached ones, until finalize() sets its flag. Contexts are
// compared by reference, without asking them.
CORBA::Boolean RTObject_impl::is_alive(ExecutionContext_ptr exec_context)
{
  if (CORBA::is_nil(exec_context)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_finalized) return false;
  if (!CORBA::is_nil(m_ownedRef) && m_ownedRef->_is_equivalent(exec_context)) return true;
  for (const ExecutionContext_var& p : m_participating)
    if (!CORBA::is_nil(p) && p->_is_equivalent(exec_context)) return true;
  return false;
}

ExecutionContextHandle_t RTObject_impl::attach_context(ExecutionContext_ptr exec_context)
{
  if (CORBA::is_nil(exec_context)) return -1;
  std::lock_guard<std::mutex> lock(m_mutex);
  // The size of the list stands for "no free slot yet". The loop does not stop at the first free
  // slot, because the same context may be attached further on and then keeps its handle. With A at
  // 1000 and B at 1001, detaching A and attaching C gives C 1000, while B stays at 1001.
  size_t free_slot = m_participating.size();
  for (size_t i = 0; i < m_participating.size(); ++i)
  {
    if (CORBA::is_nil(m_participating[i]))
    {
      if (free_slot == m_participating.size()) free_slot = i;
    }
    else if (m_participating[i]->_is_equivalent(exec_context))
    {
      return kParticipantHandleBase + static_cast<ExecutionContextHandle_t>(i);
    }
  }
  if (free_slot == m_participating.size()) m_participating.emplace_back();
  m_participating[free_slot] = ::RTC::ExecutionContext::_duplicate(exec_context);
  return kParticipantHandleBase + static_cast<ExecutionContextHandle_t>(free_slot);
}

ReturnCode_t RTObject_impl::detach_context(ExecutionContextHandle_t exec_handle)
{
  ExecutionContext_var ec;
  // Handle 1001 gives index 1. The owned context's handle 0 gives -1000 and is refused below, so
  // it cannot be detached.
  const long index = static_cast<long>(exec_handle) - kParticipantHandleBase;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || index >= static_cast<long>(m_participating.size()) ||
        CORBA::is_nil(m_participating[index]))
      return BAD_PARAMETER;
    // The assignment duplicates the reference, so it stays valid for the remote call after the
    // lock is released.
    ec = m_participating[index];
  }
  try
  {
    if (ec->get_component_state(m_objref) == ACTIVE_STATE) return PRECONDITION_NOT_MET;
  }
  catch (const CORBA::Exception&)
  {
    // An unreachable context cannot run us any more.
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // Checked again, since exit() may have cleared the list while the lock was free. The slot
  // becomes nil and is not erased, as erasing it would shift the handles of the contexts behind
  // it.
  if (index < static_cast<long>(m_participating.size())) m_participating[index] = ::RTC::ExecutionContext::_nil();
  return RTC_OK;
}

ExecutionContext_ptr RTObject_impl::get_context(ExecutionContextHandle_t exec_handle)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  if (exec_handle == 0) return ::RTC::ExecutionContext::_duplicate(m_ownedRef);
  const long index = static_cast<long>(exec_handle) - kParticipantHandleBase;
  if (index < 0 || index >= static_cast<long>(m_participating.size())) return ::RTC::ExecutionContext::_nil();
  // A detached slot holds nil, and duplicating nil gives nil, so callers get the same answer as
  // for a handle out of range.
  return ::RTC::ExecutionContext::_duplicate(m_participating[index]);
}

ExecutionContextList* RTObject_impl::get_owned_contexts()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // The caller owns the list, which releases its elements when deleted; hence each reference is
  // duplicated. Before initialize() and after finalize() the list is empty, not null.
  ExecutionContextList* list = new ExecutionContextList;
  if (!CORBA::is_nil(m_ownedRef))
  {
    list->length(1);
    (*list)[0] = ::RTC::ExecutionContext::_duplicate(m_ownedRef);
  }
  return list;
}

ExecutionContextList* RTObject_impl::get_participating_contexts()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  ExecutionContextList* list = new ExecutionContextList;
  for (const ExecutionContext_var& p : m_participating)
  {
    // Freed slots are left out, so a position in the list does not give the handle: with slot 0
    // free, the context with handle 1001 comes first. Use get_context_handle() for that.
    if (CORBA::is_nil(p)) continue;
    list->length(list->length() + 1);
    (*list)[list->length() - 1] = ::RTC::ExecutionContext::_duplicate(p);
  }
  return list;
}

// The inverse of get_context(): 0 for the owned context, 1000 and up for attached ones, and -1 for
// nil or an unknown context.
ExecutionContextHandle_t RTObject_impl::get_context_handle(ExecutionContext_ptr cxt)
{
  if (CORBA::is_nil(cxt)) return -1;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!CORBA::is_nil(m_ownedRef) && m_ownedRef->_is_equivalent(cxt)) return 0;
  for (size_t i = 0; i < m_participating.size(); ++i)
    if (!CORBA::is_nil(m_participating[i]) && m_participating[i]->_is_equivalent(cxt))
      return kParticipantHandleBase + static_cast<ExecutionContextHandle_t>(i);
  return -1;
}

// ---- RTObject ---------------------------------------------------------------------

ComponentProfile* RTObject_impl::get_component_profile()
{
  ComponentProfile* profile = new ComponentProfile;
  profile->instance_name = m_properties.getProperty("instance_name").c_str();
  profile->type_name = m_properties.getProperty("type_name").c_str();
  profile->description = m_properties.getProperty("description").c_str();
  profile->version = m_properties.getProperty("version").c_str();
  profile->vendor = m_properties.getProperty("vendor").c_str();
  profile->category = m_properties.getProperty("category").c_str();
  profile->parent = ::RTC::RTObject::_nil();
  std::vector<PortBase*> ports;
  std::vector<std::pair<std::string, const std::atomic<uint64_t>*>> counts;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copied, so the ports are asked for their profiles without m_mutex held.
    ports = m_ports;
    counts = m_counts;
  }
  profile->port_profiles.length(static_cast<CORBA::ULong>(ports.size()));
  for (size_t i = 0; i < ports.size(); ++i)
  {
    // Done first, so the profile does not list connectors the port finds dead.
    ports[i]->dropDeadConnectors();
    profile->port_profiles[static_cast<CORBA::ULong>(i)] = ports[i]->getProfile();
  }
  // The component's own keys in their order, its instance name, then the
  // manager's keys (a component's own value of a manager key stays first).
  SDOPackage::NVList& nv = profile->properties;
  for (const std::string& key : m_properties.propertyNames())
    if (key != "instance_name") NVUtil::setString(nv, key, m_properties.getProperty(key));
  NVUtil::setString(nv, "instance_name", m_properties.getProperty("instance_name"));
  // Each counter is read for itself, with no order between them, so relaxed loads are enough.
  for (const auto& [key, count] : counts)
    NVUtil::setString(nv, key, std::to_string(count->load(std::memory_order_relaxed)));
  // Adds a key only if it is not there yet, so what was written earlier wins over the system's and
  // the manager's values.
  const auto publish = [&](const std::string& key, const std::string& value) {
    if (!NVUtil::isKey(nv, key)) NVUtil::setString(nv, key, value);
  };
  utsname os{};
  if (uname(&os) == 0)
  {
    publish("os.name", os.sysname);
    publish("os.release", os.release);
    publish("os.version", os.version);
    publish("os.arch", os.machine);
    publish("os.hostname", os.nodename);
  }
  std::vector<std::string> ipv4, ipv6;
  // More than one colon marks IPv6: in "host:2810" the first and last colon are the same (4 and
  // 4), in "::1:2810" they differ (0 and 3).
  for (const std::string& e : tcpEndpoints(m_objref)) (e.find(':') < e.rfind(':') ? ipv6 : ipv4).push_back(e);
  std::vector<std::string> all = ipv4;
  all.insert(all.end(), ipv6.begin(), ipv6.end());
  publish("corba.endpoints", joined(all));
  publish("corba.endpoints_ipv4", joined(ipv4));
  publish("corba.endpoints_ipv6", joined(ipv6));
  publish("corba.id", "omniORB");
  // Keys the manager does not set are left out, not published empty.
  for (const char* key : kPublishedConfigKeys)
    if (m_config.findNode(key) != nullptr) publish(key, m_config.getProperty(key));
  if (m_manager != nullptr) publish("naming.names", joined(m_manager->getNames(this)));
  if (m_config.findNode("manager.instance_name") != nullptr)
    publish("manager.instance_name", m_config.getProperty("manager.instance_name"));
  if (m_manager != nullptr) publish("config_file", m_config.getProperty("config_file"));
  return profile;
}

PortServiceList* RTObject_impl::get_ports()
{
  std::vector<PortBase*> ports;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ports = m_ports;
  }
  PortServiceList* list = new PortServiceList;
  list->length(static_cast<CORBA::ULong>(ports.size()));
  for (size_t i = 0; i < ports.size(); ++i)
  {
    ports[i]->dropDeadConnectors();
    (*list)[static_cast<CORBA::ULong>(i)] = ::RTC::PortService::_duplicate(ports[i]->getPortRef());
  }
  return list;
}

// ---- SDO --------------------------------------------------------------------------

SDOPackage::OrganizationList* RTObject_impl::get_owned_organizations()
{
  // An empty list, because a CORBA operation may not return null for a sequence. The other lists
  // with nothing to report do the same.
  return new SDOPackage::OrganizationList;
}

char* RTObject_impl::get_sdo_id()
{
  return CORBA::string_dup(m_properties.getProperty("instance_name").c_str());
}

char* RTObject_impl::get_sdo_type()
{
  // The SDO type is the component's description, not its type_name.
  return CORBA::string_dup(m_properties.getProperty("description").c_str());
}

SDOPackage::DeviceProfile* RTObject_impl::get_device_profile()
{
  SDOPackage::DeviceProfile* profile = new SDOPackage::DeviceProfile;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A device profile held by the configuration servant comes first; without one the component's
    // own properties fill it below.
    if (m_sdoConfig != nullptr && m_sdoConfig->deviceProfile(*profile)) return profile;
  }
  profile->device_type = m_properties.getProperty("category").c_str();
  profile->manufacturer = m_properties.getProperty("vendor").c_str();
  profile->model = m_properties.getProperty("type_name").c_str();
  profile->version = m_properties.getProperty("version").c_str();
  return profile;
}

SDOPackage::ServiceProfileList* RTObject_impl::get_service_profiles()
{
  return new SDOPackage::ServiceProfileList;
}

SDOPackage::ServiceProfile* RTObject_impl::get_service_profile(const char* id)
{
  // A null id is replaced by empty text, since a std::string cannot be extended with a null
  // pointer.
  throw SDOPackage::InvalidParameter((std::string("no SDO service ") + (id ? id : "")).c_str());
}

SDOPackage::SDOService_ptr RTObject_impl::get_sdo_service(const char* id)
{
  throw SDOPackage::InvalidParameter((std::string("no SDO service ") + (id ? id : "")).c_str());
}

SDOPackage::Configuration_ptr RTObject_impl::get_configuration()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // A servant made after finalize() would miss shutdownServants() and stay active.
  if (m_finalized) throw SDOPackage::NotAvailable("the component has finished");
  // Created at the first request and under the lock, so concurrent callers share one servant. Each
  // gets its own duplicate of the reference.
  if (m_sdoConfig == nullptr)
  {
    m_sdoConfig = new detail::SdoConfiguration(m_configsets);
    PortableServer::ObjectId_var id = m_poa->activate_object(m_sdoConfig);
    CORBA::Object_var obj = m_poa->id_to_reference(id);
    m_sdoConfigRef = SDOPackage::Configuration::_narrow(obj);
  }
  return SDOPackage::Configuration::_duplicate(m_sdoConfigRef);
}

SDOPackage::Monitoring_ptr RTObject_impl::get_monitoring()
{
  throw SDOPackage::InterfaceNotImplemented("components here have no monitoring interface");
}

SDOPackage::OrganizationList* RTObject_impl::get_organizations()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  // Before the first get_configuration() there is no servant to hold organizations, so the list is
  // empty.
  return m_sdoConfig != nullptr ? m_sdoConfig->organizations() : new SDOPackage::OrganizationList;
}

SDOPackage::NVList* RTObject_impl::get_status_list()
{
  return new SDOPackage::NVList;
}

CORBA::Any* RTObject_impl::get_status(const char* nme)
{
  // No status is kept: get_status_list() is empty, so each name asked for here is refused.
  throw SDOPackage::InvalidParameter((std::string("no status ") + (nme ? nme : "")).c_str());
}
}  // namespace RTC
