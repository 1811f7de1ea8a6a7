#include <rtm/Manager.h>

#include <rtm/CorbaNaming.h>
#include <rtm/RTObject.h>
#include <rtm/Settings.h>

#include "ModuleLoader.h"
#include "RtmInternal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace RTC
{
namespace
{
const char* const kConfigSearchPath[] = {"./rtc.conf", "/etc/rtc.conf", "/etc/rtc/rtc.conf",
                                         "/usr/local/etc/rtc.conf", "/usr/local/etc/rtc/rtc.conf"};

constexpr int kUsageExitStatus = 2;
// How often the broker re-scans its connections, in microseconds.
const char* const kConnectionWatchPeriodUs = "1000000";
const char* const kUsage = "[-f file] [-i] [-o key:value]... [-p port]";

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
    publish_all = true;
    host.clear();
  }
  else if (host.empty())
  {
    host = "127.0.0.1";
  }
  return "giop:tcp:" + host + ":" + port;
}

// Threads inherit the policy of the thread that starts them: set before the
// broker starts its threads, it holds for the whole process.
void applyProcessPriority(const Settings& config)
{
  const long priority = config.integer("manager.rtprio");
  if (priority > 0) detail::runRealTime(static_cast<int>(priority), "manager: manager.rtprio");
}

// The request lasts while the file is open: the descriptor is never closed,
// and the kernel drops the request when the process ends.
void holdCpuWakeupLatency(const Settings& config)
{
  const long latency_us = config.integer("manager.cpu_dma_latency");
  if (latency_us < 0) return;
  const int32_t value = static_cast<int32_t>(latency_us);
  const int fd = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
  if (fd >= 0 && write(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return;
  const int err = errno;
  if (fd >= 0) close(fd);
  warn("manager.cpu_dma_latency: CPU wake-up latency " + std::to_string(latency_us) + " us not available (" +
       std::strerror(err) + "); idle CPUs keep their default sleep states");
}

// Unix socket files the broker left in its socket folder (/tmp/omni-<user>,
// files "<pid>-<time>") when their processes were killed: one that refuses a
// connection and whose process is gone is removed. Files of live processes
// (a stopped one still accepts) and of other users are left alone.
void removeStaleUnixSockets()
{
  const passwd* user = getpwuid(geteuid());
  if (user == nullptr) return;
  const std::string folder = std::string("/tmp/omni-") + user->pw_name;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir))
  {
    const std::string name = entry->d_name;
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string::npos || name.find_first_not_of("0123456789-") != std::string::npos) continue;
    const std::string path = folder + "/" + name;
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) continue;
    const long pid = std::atol(name.substr(0, dash).c_str());
    if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) continue;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    const bool refused = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                         errno == ECONNREFUSED;
    close(fd);
    if (refused) unlink(path.c_str());
  }
  closedir(dir);
}

std::vector<std::string> endpointEntries(const Settings& config)
{
  std::vector<std::string> entries;
  for (const char* key : {"corba.endpoint", "corba.endpoints"})
    for (const std::string& e : config.list(key)) entries.push_back(e);
  return entries;
}

// Checks every key of the table, so that a typo stops the process at start
// instead of misbehaving later.
void validateConfig(const coil::Properties& config)
{
  const std::string error = Settings(config).check();
  if (!error.empty()) fail(error);
  if (Settings(config).text("manager.components.naming_policy") != "process_unique")
    fail("manager.components.naming_policy: only process_unique is supported");
}

void loadConfigFile(const std::string& path, coil::Properties& config)
{
  std::ifstream in(path);
  if (!in) fail("cannot read configuration file '" + path + "'");
  try
  {
    config.load(in);
  }
  catch (const coil::PropertiesParseError& e)
  {
    fail(path + ": " + e.what());
  }
  if (in.bad()) fail("cannot read configuration file '" + path + "'");
}

std::string hostName()
{
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// ${NAME} replaced by the environment's value ("" when unset).
std::string expandEnvironment(const std::string& text)
{
  std::string out;
  for (std::string::size_type i = 0; i < text.size(); ++i)
  {
    const std::string::size_type close = text.find('}', i);
    if (text.compare(i, 2, "${") == 0 && close != std::string::npos)
    {
      const char* value = std::getenv(text.substr(i + 2, close - i - 2).c_str());
      out += value != nullptr ? value : "";
      i = close;
    }
    else
    {
      out += text[i];
    }
  }
  return out;
}

volatile sig_atomic_t g_signal_count = 0;
int g_signal_write_fd = -1;

// Only async-signal-safe work here: the watcher thread does the rest. A second
// signal while shutdown is under way ends the process the default way.
extern "C" void onTerminationSignal(int sig)
{
  if (g_signal_count++ > 0)
  {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  const char byte = static_cast<char>(sig);
  (void)!write(g_signal_write_fd, &byte, 1);
}

std::string g_orb_init_log;

void holdBrokerLog(const char* message) { g_orb_init_log += message; }

Manager* g_manager = nullptr;
std::mutex g_manager_mutex;
}  // namespace

struct Manager::Factory
{
  coil::Properties profile;
  RtcNewFunc new_func;
  RtcDeleteFunc delete_func;
};

struct Manager::Component
{
  RTObject_impl* rtc = nullptr;  // null while the component initialises
  Factory* factory = nullptr;
  std::string instance_name;
  long index = -1;  // -1 when the instance name was given explicitly
  std::vector<std::string> names;
  CORBA::Object_var ref;
  bool finalized = false;
};

struct Manager::NamingServer
{
  std::unique_ptr<CorbaNaming> naming;
  bool reachable = true;  // last outcome, so that a dead service is reported once
};

Manager::Manager() : m_config(Settings::managerDefaults()) {}

Manager::~Manager() = default;

Manager* Manager::init(int argc, char** argv)
{
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  if (g_manager != nullptr) return g_manager;
  // Never deleted: components and ORB threads may refer to it until exit.
  Manager* manager = new Manager();
  manager->configure(argc, argv);
  applyProcessPriority(Settings(manager->m_config));
  holdCpuWakeupLatency(Settings(manager->m_config));
  manager->initORB();
  g_manager = manager;
  return g_manager;
}

Manager& Manager::instance()
{
  {
    std::lock_guard<std::mutex> lock(g_manager_mutex);
    if (g_manager != nullptr) return *g_manager;
  }
  char name[] = "rtc";
  char* argv[] = {name, nullptr};
  return *init(1, argv);
}

void Manager::configure(int argc, char** argv)
{
  std::string file;
  bool ignore_missing = false;
  std::vector<std::pair<std::string, std::string>> overrides;
  const auto value_of = [&](int& i) -> std::string {
    if (i + 1 >= argc) fail(std::string("option ") + argv[i] + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i)
  {
    const std::string arg = argv[i];
    if (arg == "-f")
    {
      file = value_of(i);
    }
    else if (arg == "-i")
    {
      ignore_missing = true;
    }
    else if (arg == "-o")
    {
      const std::string kv = value_of(i);
      const std::string::size_type colon = kv.find(':');
      const std::string key = coil::trim(kv.substr(0, colon));
      if (colon == std::string::npos || key.empty() || key.find_first_of(" \t") != std::string::npos ||
          key.front() == '.' || key.back() == '.' || key.find("..") != std::string::npos)
        fail("-o needs key:value, got '" + kv + "'");
      overrides.emplace_back(key, coil::trim(kv.substr(colon + 1)));
    }
    else if (arg == "-p")
    {
      const std::string port = value_of(i);
      long number = 0;
      if (!parseInteger(port, number) || number < 1 || number > 65535)
        fail("-p needs a port number, got '" + port + "'");
      overrides.emplace_back("corba.endpoints", ":" + port);
    }
    else if (arg == "-h")
    {
      std::cout << "usage: " << argv[0] << " " << kUsage << "\n";
      std::exit(0);
    }
    else if (arg == "-d" || arg == "-a")
    {
      // Master manager and manager servant are not provided; accepted so that
      // command lines written for other managers still start.
    }
    else if (arg.rfind("-ORB", 0) == 0)
    {
      m_orb_args.push_back(arg);
      if (i + 1 < argc) m_orb_args.push_back(argv[++i]);
    }
    else
    {
      fail("unknown option '" + arg + "' (usage: " + kUsage + ")");
    }
  }

  if (file.empty())
  {
    const char* env = std::getenv("RTC_MANAGER_CONFIG");
    if (env != nullptr && *env != '\0')
      file = env;
    else
      for (const char* candidate : kConfigSearchPath)
        if (access(candidate, F_OK) == 0)
        {
          file = candidate;
          break;
        }
  }
  if (!file.empty() && (access(file.c_str(), F_OK) == 0 || !ignore_missing))
  {
    loadConfigFile(file, m_config);
    m_config.setProperty("config_file", file);
  }
  for (const auto& kv : overrides) m_config.setProperty(kv.first, kv.second);
  validateConfig(m_config);
}

void Manager::initORB()
{
  std::vector<std::string> args = {"rtc"};
  std::istringstream extra(m_config.getProperty("corba.args"));
  for (std::string word; extra >> word;) args.push_back(word);
  args.insert(args.end(), m_orb_args.begin(), m_orb_args.end());

  std::vector<std::string> endpoints;
  bool publish_all = false;
  for (const std::string& e : endpointEntries(Settings(m_config))) endpoints.push_back(endPointFor(e, publish_all));
  if (endpoints.empty()) endpoints.push_back("giop:tcp:127.0.0.1:");

  std::vector<std::pair<std::string, std::string>> options;
  for (const std::string& e : endpoints) options.emplace_back("endPoint", e);
  if (Settings(m_config).flag("corba.unix_endpoint"))
  {
    removeStaleUnixSockets();
    options.emplace_back("endPoint", "giop:unix:");
    options.emplace_back("unixTransportPermission", "0700");
  }
  if (publish_all) options.emplace_back("endPointPublish", "all(addr)");
  options.emplace_back("clientCallTimeOutPeriod", std::to_string(Settings(m_config).integer("corba.client_call_timeout")));
  options.emplace_back("clientConnectTimeOutPeriod",
                       std::to_string(Settings(m_config).integer("corba.client_connect_timeout")));
  // The broker's connection-watching thread re-scans its connections every
  // 50 ms by default, which costs a 1 kHz process about 1 % of a core here;
  // new connections and closed ones wake it at once whatever the period.
  options.emplace_back("connectionWatchPeriod", kConnectionWatchPeriodUs);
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
    const std::string reason = at == std::string::npos
                                   ? " (" + exceptionName(e) + ")"
                                   : ": " + coil::trim(g_orb_init_log.substr(at + 17, g_orb_init_log.find('\n', at) - at - 17));
    fail("the broker refused its options" + reason);
  }
  detail::routeBrokerLog();
  std::cerr << g_orb_init_log;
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

  // Signals are turned into a byte on a pipe; the watcher thread does the work.
  if (pipe2(m_signal_pipe, O_CLOEXEC) != 0) fail("cannot create the signal pipe");
  g_signal_write_fd = m_signal_pipe[1];
  fcntl(m_signal_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action = {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Lives as long as the process: a late signal still finds its reader.
  std::thread(&Manager::signalWatchLoop, this).detach();
}

void Manager::signalWatchLoop()
{
  char byte = 0;
  for (;;)
  {
    const ssize_t n = read(m_signal_pipe[0], &byte, 1);
    if (n == 1)
      terminate();
    else if (n == 0 || errno != EINTR)
      return;
  }
}

void Manager::setModuleInitProc(ModuleInitProc proc) { m_module_init = proc; }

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

  const Settings settings(m_config);
  if (settings.flag("naming.enable"))
  {
    for (const std::string& ns : settings.list("corba.nameservers"))
    {
      auto server = std::make_unique<NamingServer>();
      server->naming = std::make_unique<CorbaNaming>(m_orb, ns.c_str());
      m_naming.push_back(std::move(server));
    }
    if (settings.flag("naming.update.enable"))
      m_naming_thread = std::thread(&Manager::namingUpdateLoop, this);
  }

  for (const std::string& module : settings.list("manager.modules.preload"))
    if (!load(module)) return false;
  if (m_module_init != nullptr) m_module_init(this);
  for (const std::string& args : settings.list("manager.components.precreate"))
    if (createComponent(args.c_str()) == nullptr) return false;
  return true;
}

bool Manager::load(const std::string& module)
{
  const std::vector<std::string> load_path = Settings(m_config).list("manager.modules.load_path");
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
  if (init != nullptr) init(this);
  return true;
}

void Manager::runManager(bool no_block)
{
  std::unique_lock<std::mutex> lock(m_mutex);
  if (no_block)
  {
    m_no_block = true;
    if (m_terminate_requested && !m_shutting_down) std::thread(&Manager::shutdown, this).detach();
    return;
  }
  m_state_changed.wait(lock, [this] { return m_terminate_requested; });
  lock.unlock();
  shutdown();
}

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
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutting_down) return nullptr;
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
        return !c->finalized && c->instance_name == name;
      });
    };
    entry->instance_name = extra.getProperty("instance_name");
    if (entry->instance_name.empty())
    {
      const std::string base = entry->factory->profile.getProperty("type_name");
      for (entry->index = 0; in_use(base + std::to_string(entry->index)); ++entry->index) {}
      entry->instance_name = base + std::to_string(entry->index);
    }
    else if (in_use(entry->instance_name))
    {
      warn("instance name '" + entry->instance_name + "' is in use");
      return nullptr;
    }
    // Reserve the name while the component initialises outside the lock;
    // shutdown() waits for the creations in progress.
    m_components.push_back(std::move(entry));
    ++m_creating;
  }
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
  rtc->setInstanceName(c->instance_name.c_str());
  rtc->setProperties(props);
  rtc->setExitHandler([this](RTObject_impl* finished) { notifyFinalized(finished); });
  ReturnCode_t rc = RTC_ERROR;
  try
  {
    rc = rtc->initialize();
  }
  catch (const CORBA::Exception& e)
  {
    warn(c->instance_name + ": initialize raised " + exceptionName(e));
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
    c->ref = CORBA::Object::_duplicate(ref.in());
    c->names = expandNames(*c, props);
  }
  if (!bindNames(*c, true))
  {
    // Another live process runs under this name: do not start a second one.
    rtc->setExitHandler(nullptr);
    unbindNames(*c);
    rtc->exit();
    c->factory->delete_func(rtc);
    release();
    return nullptr;
  }
  return rtc;
}

std::vector<std::string> Manager::expandNames(const Component& c, const coil::Properties& props) const
{
  std::vector<std::string> names;
  for (const std::string& format : Settings(m_config).list("naming.formats"))
  {
    if (format.empty()) continue;
    std::string name;
    for (std::string::size_type i = 0; i < format.size(); ++i)
    {
      if (format[i] != '%' || i + 1 == format.size())
      {
        name += format[i];
        continue;
      }
      switch (format[++i])
      {
        case 'n': name += c.instance_name; break;
        case 't':
        case 'm': name += props.getProperty("type_name"); break;
        case 'v': name += props.getProperty("version"); break;
        case 'V': name += props.getProperty("vendor"); break;
        case 'c': name += props.getProperty("category"); break;
        case 'i': name += props.getProperty("implementation_id"); break;
        case 'N': name += c.index >= 0 ? std::to_string(c.index) : ""; break;
        case 'h': name += hostName(); break;
        case 'M': name += m_config.getProperty("manager.name"); break;
        case 'p': name += std::to_string(getpid()); break;
        case '%': name += '%'; break;
        default: name += '%'; name += format[i]; break;
      }
    }
    names.push_back(expandEnvironment(name));
  }
  return names;
}

bool Manager::boundToOther(NamingServer& server, const std::string& name, CORBA::Object_ptr own)
{
  // Bounds the check on a bound object whose process hangs (taken as live).
  constexpr CORBA::ULong kOwnerCheckTimeoutMs = 1000;
  CORBA::Object_var bound;
  try
  {
    bound = server.naming->resolve(name);
  }
  catch (const CORBA::UserException&)
  {
    return false;  // not bound (NotFound)
  }
  if (CORBA::is_nil(bound) || bound->_is_equivalent(own)) return false;
  CORBA::Object_var probe = detail::timedObject(m_orb, bound, kOwnerCheckTimeoutMs);
  return detail::objectState(probe) != detail::ObjectState::kGone;
}

bool Manager::bindNames(Component& c, bool report)
{
  std::lock_guard<std::mutex> naming_lock(m_naming_mutex);
  {
    // A component finalised since the caller picked it must not come back.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (c.finalized) return true;
  }
  bool own = true;
  for (auto& server : m_naming)
  {
    std::string current;
    try
    {
      for (const std::string& name : c.names)
      {
        current = name;
        if (boundToOther(*server, name, c.ref))
        {
          if (report)
            warn("'" + name + "' at " + server->naming->nameServer() +
                 " is bound to a live object of another process; " + c.instance_name + " not started");
          own = false;
          continue;
        }
        server->naming->rebindByString(name, c.ref, true);
      }
      server->reachable = true;
    }
    catch (const CORBA::SystemException& e)
    {
      if (server->reachable)
        warn("naming service " + server->naming->nameServer() + " unreachable (" + exceptionName(e) +
             "); '" + current + "' not registered there");
      server->reachable = false;
    }
    catch (const CORBA::UserException& e)
    {
      if (report) warn("cannot bind '" + current + "' at " + server->naming->nameServer() + " (" + exceptionName(e) + ")");
    }
  }
  return own;
}

void Manager::unbindNames(const Component& c)
{
  std::lock_guard<std::mutex> naming_lock(m_naming_mutex);
  for (auto& server : m_naming)
  {
    if (!server->reachable) continue;
    for (const std::string& name : c.names)
    {
      try
      {
        // A name another process has bound since is its own now.
        CORBA::Object_var bound = server->naming->resolve(name);
        if (CORBA::is_nil(bound) || !bound->_is_equivalent(c.ref)) continue;
        server->naming->unbind(name);
      }
      catch (const CosNaming::NamingContext::NotFound&)
      {
        // Already gone (unbound by a tool, or the service was restarted empty).
      }
      catch (const CORBA::SystemException& e)
      {
        warn("naming service " + server->naming->nameServer() + " unreachable (" + exceptionName(e) +
             "); '" + name + "' left bound there");
        server->reachable = false;
        break;
      }
      catch (const CORBA::UserException&)
      {
      }
    }
  }
}

void Manager::namingUpdateLoop()
{
  const auto interval = std::chrono::duration<double>(Settings(m_config).number("naming.update.interval"));
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_state_changed.wait_for(lock, interval, [this] { return m_shutting_down; }))
  {
    std::vector<Component*> live;
    for (const auto& c : m_components)
      if (c->rtc != nullptr && !c->finalized) live.push_back(c.get());
    lock.unlock();
    for (Component* c : live) bindNames(*c, false);
    lock.lock();
  }
}

void Manager::notifyFinalized(RTObject_impl* comp)
{
  Component* finished = nullptr;
  bool none_left = true;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutting_down) return;
    for (const auto& c : m_components)
    {
      if (c->rtc == comp && !c->finalized)
      {
        c->finalized = true;
        finished = c.get();
      }
      none_left = none_left && c->finalized;
    }
  }
  if (finished == nullptr) return;
  unbindNames(*finished);
  if (none_left && Settings(m_config).flag("manager.shutdown_on_nortcs")) terminate();
}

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
    if (c->rtc != nullptr && !c->finalized && c->instance_name == instance_name) return c->rtc;
  return nullptr;
}

std::vector<std::string> Manager::getNames(const RTObject_impl* comp) const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& c : m_components)
    if (c->rtc == comp) return c->names;
  return {};
}

coil::Properties& Manager::getConfig() { return m_config; }

CORBA::ORB_ptr Manager::getORB() { return CORBA::ORB::_duplicate(m_orb); }

PortableServer::POA_ptr Manager::getPOA() { return PortableServer::POA::_duplicate(m_poa); }

void Manager::terminate()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_terminate_requested) return;
  m_terminate_requested = true;
  m_state_changed.notify_all();
  // Without a blocking runManager() nobody else would carry the shutdown out.
  if (m_no_block) std::thread(&Manager::shutdown, this).detach();
}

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
    m_state_changed.wait(lock, [this] { return m_creating == 0; });
    for (auto it = m_components.rbegin(); it != m_components.rend(); ++it)
      if ((*it)->rtc != nullptr) comps.push_back(it->get());
  }
  if (m_naming_thread.joinable()) m_naming_thread.join();

  for (Component* c : comps)
  {
    bool was_live = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      was_live = !c->finalized;
      c->finalized = true;
    }
    if (was_live) unbindNames(*c);
    try
    {
      c->rtc->exit();
    }
    catch (const CORBA::Exception& e)
    {
      warn(c->instance_name + ": exit raised " + exceptionName(e));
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
    m_components.clear();
  }
  m_naming.clear();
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
  m_shut_down = true;
  m_state_changed.notify_all();
}
}  // namespace RTC
