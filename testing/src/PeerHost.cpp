/*
 * Runs one OpenRTM manager inside the test process and creates components in it on request. The
 * first instance() call builds the host, which starts the manager in its constructor; the static's
 * destruction at process exit shuts it down. create() then registers a component type and makes an
 * instance of it.
 */
#include <testing/PeerHost.h>

#include <stdexcept>

namespace ostra::test
{
PeerHost& PeerHost::instance()
{
  static PeerHost host;
  return host;
}

namespace
{
std::string g_endpoints;
}

// Must run before the first instance(), since the constructor reads the text only once.
void PeerHost::listenOn(const std::string& endpoints) { g_endpoints = endpoints; }

PeerHost::PeerHost()
{
  std::string ns = "corba.nameservers:" + m_naming.address();
  // -f /dev/null: no rtc.conf of the surroundings leaks into the tests.
  std::vector<std::string> args = {"peer-host", "-f", "/dev/null", "-o", ns, "-o", "naming.formats:%n.rtc",
                                   "-o", "manager.shutdown_on_nortcs:NO", "-o", "corba.endpoints:" + g_endpoints};
  // These pointers refer into args, so args must stay unchanged while argv is in use. The closing
  // null is not counted in argc.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  m_manager = RTC::Manager::init(static_cast<int>(args.size()), argv.data());
  if (!m_manager->activateManager()) throw std::runtime_error("PeerHost: the manager did not start");
  // With true the manager serves in the background; otherwise the constructor would block here.
  m_manager->runManager(true);
  m_orb = m_manager->getORB();
}

PeerHost::~PeerHost() { m_manager->shutdown(); }

RTC::RTObject_impl* PeerHost::create(const char* type_name, RTC::RtcNewFunc new_func,
                                     RTC::RtcDeleteFunc delete_func)
{
  const char* const profile_table[] = {
      "implementation_id", type_name, "type_name", type_name, "description", type_name,
      "version", "1.0.0", "vendor", "Quendal", "category", "test", "activity_type", "PERIODIC",
      "kind", "DataFlowComponent", "max_instance", "10", "language", "C++", "lang_type", "compile", ""};
  coil::Properties profile(profile_table);
  m_manager->registerFactory(profile, new_func, delete_func);  // false when already registered
  RTC::RTObject_impl* comp = m_manager->createComponent(type_name);
  if (comp == nullptr) throw std::runtime_error(std::string("PeerHost: cannot create ") + type_name);
  return comp;
}
}  // namespace ostra::test
