/*
 * Runs one process-wide manager that creates, names and ends components on a CORBA broker. init()
 * reads the configuration, starts the broker and only then publishes the singleton;
 * activateManager() opens the root POA, builds the naming registry, loads modules and makes the
 * configured components. createComponent() reserves a name under m_mutex, runs component code
 * without that lock, then registers the result. terminate() only records the request, and
 * shutdown() does the work on the thread of a blocking runManager() or on a detached one. m_mutex
 * guards the factory and component lists and the state flags, and m_state_changed announces
 * changes of those flags. Component code, module initialisers and registry calls run with m_mutex
 * free, because they may call back into methods that lock it.
 */
#include <rtm/Manager.h>

#include <rtm/RTObject.h>
#include <rtm/Settings.h>

#include "ManagerConfig.h"
#include "ModuleLoader.h"
#include "NamingRegistry.h"
#include "ProcessSetup.h"
#include "RtmInternal.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

namespace RTC
{
namespace
{
constexpr int kUsageExitStatus = 2;
// How often the broker re-scans its connections, in microseconds.
const char* const kConnectionWatchPeriodUs = "1000000";

[[noreturn]] void fail(const std::string& line)
{
  std::cerr << "manager: " << line << std::endl;
  std::exit(kUsageExitStatus);
}

void warn(const std::string& line) { std::cerr << "manager: " << line << std::endl; }

std::string exceptionName(const CORBA::Exception& e)
{
  return std::string("CORBA::") + e._name();
}

// The ORB endPoint for one (valid) corba.endpoints entry ("host:port",
// ":port", "host", "all", "all:port"); an empty host is loopback, port 0 or
// none any free port.
std::string endPointFor(const std::string& entry, bool& publish_all)
{
  const std::string::size_type colon = entry.rfind(':');
  std::string host = colon == std::string::npos ? entry : entry.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : entry.substr(colon + 1);
  if (host == "all")
  {
    // Set here but never cleared, so one "all" entry among several is enough for initORB() to
    // publish all addresses.
    publish_all = true;
    host.clear();
  }
  else if (host.empty())
  {
    host = "127.0.0.1";
  }
  return "giop:tcp:" + host + ":" + port;
}

// Collects broker messages while ORB_init() runs. It is global because the broker's log hook is a
// plain function pointer that carries no context.
std::string g_orb_init_log;

void holdBrokerLog(const char* message) { g_orb_init_log += message; }

// Guarded by g_manager_mutex and set only after initORB() has returned, so that instance() cannot
// hand out a manager without a broker.
Manager* g_manager = nullptr;
std::mutex g_manager_mutex;
}  // namespace

// Held through unique_ptr in m_factories, so the raw Factory pointers in components stay valid
// when that vector grows.
struct Manager::Factory
{
  coil::Properties profile;
  RtcNewFunc new_func;
  RtcDeleteFunc delete_func;
};

// One entry per component, from the reservation of its name until shutdown, or until its creation
// fails. A finished component keeps its entry with finalized set; its name becomes free, but the
// object itself is deleted only in shutdown().
struct Manager::Component
{
  RTObject_impl* rtc = nullptr;  // null while the component initialises
  Factory* factory = nullptr;
  long index = -1;  // -1 when the instance name was given explicitly
  // Instance name, names and reference; shared with the naming registry.
  std::shared_ptr<detail::NamingRegistry::Entry> naming = std::make_shared<detail::NamingRegistry::Entry>();
  bool finalized = false;
};

Manager::Manager() : m_config(Settings::managerDefaults()) {}

// Defined here, where Factory and Component are complete types, as destroying the unique_ptr
// members requires.
Manager::~Manager() = default;

// Only the first call reads argc and argv; later calls return the existing manager. The mutex is
// held throughout, so a concurrent caller waits for the complete manager. Bad options or a refused
// broker start end the process instead of returning null.
Manager* Manager::init(int argc, char** argv)
{
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  if (g_manager != nullptr) return g_manager;
  // Never deleted: components and ORB threads may refer to it until exit.
  Manager* manager = new Manager();
  manager->configure(argc, argv);
  detail::applyProcessPriority(manager->m_settings->rtprio);
  detail::holdCpuWakeupLatency(manager->m_settings->cpu_dma_latency_us);
  manager->initORB();
  g_manager = manager;
  return g_manager;
}

Manager& Manager::instance()
{
  {
    // The inner scope releases the lock before init() takes the same non-recursive mutex. If
    // another thread creates the manager in between, init() finds it and returns it.
    std::lock_guard<std::mutex> lock(g_manager_mutex);
    if (g_manager != nullptr) return *g_manager;
  }
  char name[] = "rtc";
  char* argv[] = {name, nullptr};
  return *init(1, argv);
}

void Manager::configure(int argc, char** argv)
{
  try
  {
    const detail::CommandLine line = detail::parseCommandLine(argc, argv);
    if (line.usage)
    {
      std::cout << "usage: " << argv[0] << " " << detail::kManagerUsage << "\n";
      std::exit(0);
    }
    m_config = detail::loadConfiguration(line, m_config);
    m_orb_args = line.orb_args;
    m_settings = std::make_unique<detail::ManagerSettings>(detail::readManagerSettings(m_config));
  }
  catch (const detail::ConfigurationError& e)
  {
    fail(e.what());
  }
}

void Manager::initORB()
{
  // ORB_init() expects a program name in the first place; the real options follow, those from
  // corba.args before those from the command line.
  std::vector<std::string> args = {"rtc"};
  const detail::ManagerSettings& settings = *m_settings;
  std::istringstream extra(settings.corba_args);
  // Splits at white space only, so quotes do not keep a value with blanks together.
  for (std::string word; extra >> word;) args.push_back(word);
  args.insert(args.end(), m_orb_args.begin(), m_orb_args.end());

  std::vector<std::string> endpoints;
  bool publish_all = false;
  for (const std::string& e : settings.endpoints) endpoints.push_back(endPointFor(e, publish_all));
  if (endpoints.empty()) endpoints.push_back("giop:tcp:127.0.0.1:");

  std::vector<std::pair<std::string, std::string>> options;
  for (const std::string& e : endpoints) options.emplace_back("endPoint", e);
  if (settings.unix_endpoint)
  {
    detail::removeStaleUnixSockets();
    options.emplace_back("endPoint", "giop:unix:");
    options.emplace_back("unixTransportPermission", "0700");
  }
  if (publish_all) options.emplace_back("endPointPublish", "all(addr)");
  options.emplace_back("clientCallTimeOutPeriod", std::to_string(settings.client_call_timeout_ms));
  options.emplace_back("clientConnectTimeOutPeriod", std::to_string(settings.client_connect_timeout_ms));
  // The broker's connection-watching thread re-scans its connections every
  // 50 ms by default, which costs a 1 kHz process about 1 % of a core here;
  // new connections and closed ones wake it at once whatever the period.
  options.emplace_back("connectionWatchPeriod", kConnectionWatchPeriodUs);
  // The broker takes an array of string pairs ended by a null pair, hence the extra element. The
  // pointers borrow from options, which must not change or go out of scope before ORB_init()
  // returns.
  std::unique_ptr<const char* [][2]> c_options(new const char*[options.size() + 1][2]);
  for (std::size_t i = 0; i < options.size(); ++i)
  {
    c_options[i][0] = options[i].first.c_str();
    c_options[i][1] = options[i].second.c_str();
  }
  c_options[options.size()][0] = nullptr;
  c_options[options.size()][1] = nullptr;

  std::vector<char*> c_args;
  for (std::string& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  // Leaves out the closing null pointer, as argc does for main().
  int c_argc = static_cast<int>(args.size());
  // The broker's own messages during start-up are held back, so that a
  // refused option ends in our one line with the broker's reason in it.
  g_orb_init_log.clear();
  omniORB::setLogFunction(holdBrokerLog);
  try
  {
    m_orb = CORBA::ORB_init(c_argc, c_args.data(), "omniORB4", c_options.get());
  }
  catch (const CORBA::Exception& e)
  {
    const std::string::size_type at = g_orb_init_log.find("ORB_init failed: ");
    // 17 is the length of "ORB_init failed: ". A held line "omniORB: ORB_init failed: bad value"
    // therefore yields ": bad value"; without such a line the exception's name is reported.
    const std::string reason = at == std::string::npos
                                   ? " (" + exceptionName(e) + ")"
                                   : ": " + coil::trim(g_orb_init_log.substr(at + 17, g_orb_init_log.find('\n', at) - at - 17));
    fail("the broker refused its options" + reason);
  }
  detail::routeBrokerLog();
  std::cerr << g_orb_init_log;
  // ORB_init() removes the options it recognises from the argument list, so anything left beyond
  // the program name is one it does not know.
  if (c_argc > 1) fail(std::string("unknown broker option '") + c_args[1] + "'");
  try
  {
    CORBA::Object_var obj = m_orb->resolve_initial_references("RootPOA");
    m_poa = PortableServer::POA::_narrow(obj);
  }
  catch (const CORBA::Exception& e)
  {
    fail("the broker has no root POA (" + exceptionName(e) + ")");
  }

  // Capturing this is sound because the manager is never deleted.
  if (!detail::watchTerminationSignals([this] { terminate(); })) fail("cannot create the signal pipe");
}

// Takes effect only if called before activateManager(), which runs the procedure once after the
// preloaded modules.
void Manager::setModuleInitProc(ModuleInitProc proc) { m_module_init = proc; }

// The order matters: modules and the init procedure get their chance to register factories before
// precreate looks for them. The first failure returns false and leaves the earlier steps in place,
// with nothing rolled back.
bool Manager::activateManager()
{
  try
  {
    PortableServer::POAManager_var poa_manager = m_poa->the_POAManager();
    poa_manager->activate();
  }
  catch (const CORBA::Exception& e)
  {
    warn("cannot activate the root POA (" + exceptionName(e) + ")");
    return false;
  }

  const detail::ManagerSettings& settings = *m_settings;
  // With naming disabled the registry is still built, but with no name servers and an interval of
  // 0, so the rest of the code need not tell the cases apart.
  m_naming = std::make_unique<detail::NamingRegistry>(
      m_orb, settings.naming_enable ? settings.nameservers : std::vector<std::string>(),
      settings.naming_enable && settings.naming_update ? settings.naming_update_interval_s : 0.0);

  for (const std::string& module : settings.preload)
    if (!load(module)) return false;
  if (m_module_init != nullptr) m_module_init(this);
  for (const std::string& args : settings.precreate)
    if (createComponent(args.c_str()) == nullptr) return false;
  return true;
}

bool Manager::load(const std::string& module)
{
  const std::vector<std::string>& load_path = m_settings->load_path;
  ModuleInitProc init = nullptr;
  std::string error;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_modules) m_modules = std::make_unique<detail::ModuleLoader>();
    if (!m_modules->load(module, load_path, init, error))
    {
      warn(error);
      return false;
    }
  }
  // Called after m_mutex is released, since an initialiser that calls registerFactory() would
  // otherwise deadlock on it.
  if (init != nullptr) init(this);
  return true;
}

// With no_block it returns at once and shutdown later runs on a detached thread; otherwise the
// caller's thread waits for terminate() and carries out the shutdown itself.
void Manager::runManager(bool no_block)
{
  std::unique_lock<std::mutex> lock(m_mutex);
  if (no_block)
  {
    m_no_block = true;
    // Covers a terminate() that came before m_no_block was set: it found the flag false and
    // started no thread, so the thread is started here.
    if (m_terminate_requested && !m_shutting_down) std::thread(&Manager::shutdown, this).detach();
    return;
  }
  m_state_changed.wait(lock, [this] { return m_terminate_requested; });
  // shutdown() locks m_mutex itself.
  lock.unlock();
  shutdown();
}

// Returns false for an empty type_name, a null function or a type_name already registered; the
// first registration stays. The profile is copied, so the caller may reuse its own.
bool Manager::registerFactory(coil::Properties& profile, RtcNewFunc new_func, RtcDeleteFunc delete_func)
{
  const std::string type = profile.getProperty("type_name");
  if (type.empty() || new_func == nullptr || delete_func == nullptr) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& f : m_factories)
    if (f->profile.getProperty("type_name") == type) return false;
  m_factories.push_back(std::make_unique<Factory>(Factory{profile, new_func, delete_func}));
  return true;
}

std::vector<coil::Properties> Manager::getFactoryProfiles() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<coil::Properties> profiles;
  for (const auto& f : m_factories) profiles.push_back(f->profile);
  return profiles;
}

// Takes "type?key=value&key=value": "Foo?instance_name=foo1&rate=10" asks for type "Foo" with two
// properties. Returns null on failure, after removing the reserved entry if one was made. The
// manager keeps ownership of the returned component.
RTObject_impl* Manager::createComponent(const char* comp_args)
{
  const std::string args = comp_args != nullptr ? comp_args : "";
  const std::string::size_type query = args.find('?');
  const std::string type = coil::trim(args.substr(0, query));
  coil::Properties extra;
  if (query != std::string::npos)
    for (const std::string& kv : coil::split(args.substr(query + 1), "&"))
    {
      const std::string::size_type eq = kv.find('=');
      if (eq == std::string::npos || coil::trim(kv.substr(0, eq)).empty())
      {
        warn("component argument '" + kv + "' is not key=value");
        return nullptr;
      }
      extra.setProperty(coil::trim(kv.substr(0, eq)), coil::trim(kv.substr(eq + 1)));
    }

  auto entry = std::make_unique<Component>();
  Component* c = entry.get();
  std::string& instance_name = c->naming->instance_name;  // set once, before the registry sees it
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutting_down) return nullptr;
    // There is no break, so when several factories match by type_name or implementation_id, the
    // one registered last is used.
    for (const auto& f : m_factories)
      if (f->profile.getProperty("type_name") == type || f->profile.getProperty("implementation_id") == type)
        entry->factory = f.get();
    if (entry->factory == nullptr)
    {
      warn("no factory for component type '" + type + "'");
      return nullptr;
    }
    const auto in_use = [&](const std::string& name) {
      return std::any_of(m_components.begin(), m_components.end(), [&](const auto& c) {
        return !c->finalized && c->naming->instance_name == name;
      });
    };
    instance_name = extra.getProperty("instance_name");
    if (instance_name.empty())
    {
      const std::string base = entry->factory->profile.getProperty("type_name");
      // Takes the lowest free number: with Foo0 and Foo1 in use the result is Foo2, and once Foo0
      // has finished, Foo0 is given out again.
      for (entry->index = 0; in_use(base + std::to_string(entry->index)); ++entry->index) {}
      instance_name = base + std::to_string(entry->index);
    }
    else if (in_use(instance_name))
    {
      warn("instance name '" + instance_name + "' is in use");
      return nullptr;
    }
    // Reserve the name while the component initialises outside the lock;
    // shutdown() waits for the creations in progress.
    m_components.push_back(std::move(entry));
    ++m_creating;
  }
  // Counts the creation as done on every way out, exceptions included. It runs after release() on
  // the failure paths, so shutdown() does not see zero creations while a failed entry is still
  // listed.
  struct CreationDone
  {
    Manager& m;
    ~CreationDone()
    {
      std::lock_guard<std::mutex> lock(m.m_mutex);
      --m.m_creating;
      m.m_state_changed.notify_all();
    }
  } done{*this};

  // Destroys the Component and frees its name. Neither c nor the instance_name reference may be
  // used afterwards, so warnings come first.
  const auto release = [&] {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_components.erase(std::find_if(m_components.begin(), m_components.end(),
                                    [&](const auto& e) { return e.get() == c; }));
  };

  RTObject_impl* rtc = nullptr;
  std::string why = "made no component";
  try
  {
    rtc = c->factory->new_func(this);
  }
  catch (const CORBA::Exception& e)
  {
    why = "raised " + exceptionName(e);
  }
  catch (const std::exception& e)
  {
    why = std::string("raised ") + e.what();
  }
  if (rtc == nullptr)
  {
    warn("the factory of '" + type + "' " + why);
    release();
    return nullptr;
  }
  coil::Properties props(c->factory->profile);
  props << extra;
  rtc->setInstanceName(instance_name.c_str());
  rtc->setProperties(props);
  rtc->setExitHandler([this](RTObject_impl* finished) { notifyFinalized(finished); });
  ReturnCode_t rc = RTC_ERROR;
  try
  {
    rc = rtc->initialize();
  }
  catch (const CORBA::Exception& e)
  {
    warn(instance_name + ": initialize raised " + exceptionName(e));
  }
  if (rc != RTC_OK)
  {
    rtc->setExitHandler(nullptr);
    rtc->exit();
    c->factory->delete_func(rtc);
    release();
    return nullptr;
  }

  RTObject_var ref = rtc->getObjRef();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    c->rtc = rtc;
    // ref gives up its own reference at the end of the function, so the entry needs a duplicate.
    c->naming->ref = CORBA::Object::_duplicate(ref.in());
    c->naming->names =
        detail::expandNames(m_settings->naming_formats, instance_name, c->index, props, m_settings->manager_name);
  }
  if (m_naming && !m_naming->add(c->naming))
  {
    // Another live process runs under this name: do not start a second one.
    rtc->setExitHandler(nullptr);
    // c->rtc is already set here, so with the exit handler still in place notifyFinalized() would
    // accept this component as finished and could even terminate the manager.
    rtc->exit();
    c->factory->delete_func(rtc);
    release();
    return nullptr;
  }
  return rtc;
}

// Exit handler of each created component. During shutdown() it does nothing, as that marks and
// withdraws the components itself. A component still initialising counts as left, so the manager
// does not terminate under it. Repeated calls for one component are ignored.
void Manager::notifyFinalized(RTObject_impl* comp)
{
  std::shared_ptr<detail::NamingRegistry::Entry> finished;
  bool none_left = true;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutting_down) return;
    for (const auto& c : m_components)
    {
      if (c->rtc == comp && !c->finalized)
      {
        c->finalized = true;
        finished = c->naming;
      }
      none_left = none_left && c->finalized;
    }
  }
  if (!finished) return;
  // Done outside the lock, as is terminate(), which takes m_mutex again.
  if (m_naming) m_naming->withdraw(finished);
  if (none_left && m_settings->shutdown_on_nortcs) terminate();
}

// Leaves out components still initialising or already finished. The pointers are not owned by the
// caller and become invalid when shutdown() deletes the components.
std::vector<RTObject_impl*> Manager::getComponents() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<RTObject_impl*> comps;
  for (const auto& c : m_components)
    if (c->rtc != nullptr && !c->finalized) comps.push_back(c->rtc);
  return comps;
}

RTObject_impl* Manager::getComponent(const char* instance_name) const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& c : m_components)
    if (c->rtc != nullptr && !c->finalized && c->naming->instance_name == instance_name) return c->rtc;
  return nullptr;
}

// Unlike getComponent() this also answers for a finished component, until shutdown() clears the
// list; an unknown one gives an empty list.
std::vector<std::string> Manager::getNames(const RTObject_impl* comp) const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& c : m_components)
    if (c->rtc == comp) return c->naming->names;
  return {};
}

// The typed settings were copied out of this in configure(), so later changes here do not alter
// m_settings.
coil::Properties& Manager::getConfig() { return m_config; }

// The caller owns the returned reference and must release it, for example by holding it in an
// ORB_var; the same goes for getPOA().
CORBA::ORB_ptr Manager::getORB() { return CORBA::ORB::_duplicate(m_orb); }

PortableServer::POA_ptr Manager::getPOA() { return PortableServer::POA::_duplicate(m_poa); }

// Does not shut down on the caller's thread: the broker refuses a waiting shutdown from inside one
// of its own upcalls, and a component may well call this from there. Further calls have no effect.
void Manager::terminate()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_terminate_requested) return;
  m_terminate_requested = true;
  m_state_changed.notify_all();
  // Without a blocking runManager() nobody else would carry the shutdown out.
  if (m_no_block) std::thread(&Manager::shutdown, this).detach();
}

// Ends components first, then the broker, and deletes the objects only once no request can reach
// them. A second caller blocks until the first has finished.
void Manager::shutdown()
{
  std::vector<Component*> comps;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_shutting_down)
    {
      m_state_changed.wait(lock, [this] { return m_shut_down; });
      return;
    }
    m_shutting_down = true;
    m_terminate_requested = true;
    m_state_changed.notify_all();
    // The wait releases m_mutex so that running creations can finish. No new ones start, because
    // m_shutting_down is already set.
    m_state_changed.wait(lock, [this] { return m_creating == 0; });
    // Reverse order of creation, so the component made last exits first.
    for (auto it = m_components.rbegin(); it != m_components.rend(); ++it)
      if ((*it)->rtc != nullptr) comps.push_back(it->get());
  }
  if (m_naming) m_naming->stop();

  for (Component* c : comps)
  {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Set before exit(), so that getComponent() stops handing the component out while it is
      // ending.
      c->finalized = true;
    }
    if (m_naming) m_naming->withdraw(c->naming);
    try
    {
      c->rtc->exit();
    }
    catch (const CORBA::Exception& e)
    {
      warn(c->naming->instance_name + ": exit raised " + exceptionName(e));
    }
  }
  try
  {
    // Waits for the requests in progress, so that no upcall runs in a deleted component.
    m_orb->shutdown(true);
  }
  catch (const CORBA::Exception& e)
  {
    warn("broker shutdown failed (" + exceptionName(e) + ")");
  }
  // A component whose callback still runs on its abandoned context thread is
  // left undeleted: the process ends with it.
  for (Component* c : comps)
    if (!c->rtc->callbackLeftRunning()) c->factory->delete_func(c->rtc);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Entries hold plain pointers to the components, so clearing the list deletes no component.
    m_components.clear();
  }
  // The registry and the POA reference go before the broker they were obtained with is destroyed.
  m_naming.reset();
  m_poa = PortableServer::POA::_nil();
  try
  {
    m_orb->destroy();
  }
  catch (const CORBA::Exception& e)
  {
    warn("broker destruction failed (" + exceptionName(e) + ")");
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // Set last, because waiting callers of shutdown() return as soon as they see it and the process
  // may then exit.
  m_shut_down = true;
  m_state_changed.notify_all();
}
}  // namespace RTC
