// The per-process RT manager: reads the configuration (command line, rtc.conf),
// owns the ORB and root POA, creates components from registered factories,
// registers them in the naming services, and shuts everything down cleanly on
// SIGINT/SIGTERM or terminate(). Its parts: the configuration
// (src/ManagerConfig), the naming registry (src/NamingRegistry) and the
// process set-up (src/ProcessSetup).
#pragma once

#include <coil/Properties.h>

#include <omniORB4/CORBA.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace RTC
{
namespace detail
{
class ModuleLoader;
class NamingRegistry;
struct ManagerSettings;
}
class Manager;
class RTObject_impl;
class CorbaNaming;
typedef RTObject_impl RtcBase;

typedef void (*ModuleInitProc)(Manager* manager);
typedef RTObject_impl* (*RtcNewFunc)(Manager* manager);
typedef void (*RtcDeleteFunc)(RTObject_impl* rtc);

template <class T>
RTObject_impl* Create(Manager* manager)
{
  return new T(manager);
}

template <class T>
void Delete(RTObject_impl* rtc)
{
  delete rtc;
}

class Manager
{
 public:
  // Builds the process's manager from the command line:
  //   -f FILE       configuration file (rtc.conf syntax); missing -> error unless -i
  //   -i            ignore a missing configuration file
  //   -o key:value  override one configuration key (repeatable, applied last)
  //   -p PORT       corba.endpoints = ":PORT" (loopback, that port)
  //   -d, -a        accepted for compatibility; no effect
  //   -h            prints the usage and exits with status 0
  //   -ORBxxx value passed to the ORB
  // Without -f the file comes from $RTC_MANAGER_CONFIG, else the first of
  // ./rtc.conf, /etc/rtc.conf, /etc/rtc/rtc.conf, /usr/local/etc/rtc.conf,
  // /usr/local/etc/rtc/rtc.conf that exists. A bad option, an unreadable or
  // malformed file or an invalid value: one line on stderr and exit status 2.
  // A second call returns the existing manager.
  static Manager* init(int argc, char** argv);
  // The manager; initialised with defaults when init() was not called.
  static Manager& instance();

  // Called from activateManager() once the ORB serves.
  void setModuleInitProc(ModuleInitProc proc);
  // Starts the ORB and activates the root POA, loads the modules of
  // manager.modules.preload, runs the module init procedure, then creates the
  // components of manager.components.precreate (comma-separated createComponent
  // arguments). False (with one line on stderr) when the broker cannot start,
  // a module cannot be loaded or a component cannot be created.
  bool activateManager();

  // Loads a component module (file name, bare name or path, looked up in the
  // comma-separated manager.modules.load_path) and runs its registration
  // function "<file name>Init"; a file loaded before is not run again. False,
  // with one line on stderr naming the module, when it is missing, cannot be
  // loaded or has no registration function.
  bool load(const std::string& module);
  // no_block false: serves until SIGINT/SIGTERM or terminate(), then shuts
  // down (see shutdown()) and returns. no_block true: returns at once; the ORB
  // threads serve, and a later terminate() shuts down on a thread of its own.
  void runManager(bool no_block = false);

  // Registers the factory for the component type profile["type_name"]; false
  // when that type is already registered. The profile is kept as given.
  bool registerFactory(coil::Properties& profile, RtcNewFunc new_func, RtcDeleteFunc delete_func);
  // The profiles of the registered factories, in registration order.
  std::vector<coil::Properties> getFactoryProfiles() const;

  // Creates, initialises and registers a component. `comp_args` is a type
  // name, optionally followed by "?key=value&key=value" properties (for
  // example "Echo?instance_name=left"). The instance name is the type name
  // with the lowest index not in use in this process ("Echo0", "Echo1"...).
  // The component's properties are its factory profile, then instance_name,
  // then the manager's exec_cxt.* keys, then the "?" properties. Null (one
  // line on stderr) when the type is unknown or initialisation fails.
  RTObject_impl* createComponent(const char* comp_args);
  // The live components, in creation order.
  std::vector<RTObject_impl*> getComponents() const;
  // The live component with that instance name, or nullptr.
  RTObject_impl* getComponent(const char* instance_name) const;
  // The names under which the component is bound (naming.formats expanded).
  std::vector<std::string> getNames(const RTObject_impl* comp) const;

  // Called by a component that has finalised itself (exit()): its names are
  // unbound and it is deleted at shutdown; when it was the last component and
  // manager.shutdown_on_nortcs is YES, the manager terminates.
  void notifyFinalized(RTObject_impl* comp);

  coil::Properties& getConfig();
  CORBA::ORB_ptr getORB();             // duplicated: the caller may hold it in a _var
  PortableServer::POA_ptr getPOA();    // duplicated

  // Asks for shutdown; returns at once. Safe from any thread, CORBA upcalls included.
  void terminate();
  // Shuts down now: components exited and finalised, names unbound, ORB
  // destroyed, components deleted. Idempotent; must not be called from a CORBA upcall.
  void shutdown();

  ~Manager();

 private:
  struct Factory;
  struct Component;

  Manager();
  void configure(int argc, char** argv);
  void initORB();

  coil::Properties m_config;
  std::unique_ptr<detail::ManagerSettings> m_settings;  // m_config read once, at init
  std::vector<std::string> m_orb_args;
  CORBA::ORB_var m_orb;
  PortableServer::POA_var m_poa;
  ModuleInitProc m_module_init = nullptr;
  std::unique_ptr<detail::ModuleLoader> m_modules;
  std::unique_ptr<detail::NamingRegistry> m_naming;  // made by activateManager()

  mutable std::mutex m_mutex;  // guards the lists below and the shutdown state
  std::vector<std::unique_ptr<Factory>> m_factories;
  std::vector<std::unique_ptr<Component>> m_components;

  std::condition_variable m_state_changed;
  bool m_terminate_requested = false;
  bool m_no_block = false;
  int m_creating = 0;  // createComponent() calls in progress
  bool m_shutting_down = false;
  bool m_shut_down = false;
};
}  // namespace RTC
