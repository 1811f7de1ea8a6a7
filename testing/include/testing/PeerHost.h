// The test process's own RT manager, for peer components that talk to a
// component in a child process. Started at first use with a naming service of
// its own (one per test executable) and served by ORB threads; shut down when
// the test executable exits.
#pragma once

#include <testing/NamingService.h>

#include <rtm/Manager.h>

#include <string>

namespace ostra::test
{
class PeerHost
{
 public:
  static PeerHost& instance();
  // The corba.endpoints of the manager (default: loopback); takes effect
  // only before the first instance().
  static void listenOn(const std::string& endpoints);

  // The naming service the manager registers at; children get its address().
  NamingService& naming() { return m_naming; }
  RTC::Manager& manager() { return *m_manager; }
  // The manager's ORB (not duplicated).
  CORBA::ORB_ptr orb() { return m_orb.in(); }

  // Registers a factory for T under `type_name` (once; the usual eleven-key
  // profile) and creates an instance bound as "<type_name>N.rtc" at the root
  // of naming(). The manager owns the component (deleted at shutdown); a test
  // may end it early with exit(). Throws std::runtime_error when the creation fails.
  template <class T>
  T* create(const char* type_name)
  {
    return static_cast<T*>(create(type_name, &RTC::Create<T>, &RTC::Delete<T>));
  }

 private:
  PeerHost();
  ~PeerHost();
  RTC::RTObject_impl* create(const char* type_name, RTC::RtcNewFunc new_func, RTC::RtcDeleteFunc delete_func);

  NamingService m_naming;
  RTC::Manager* m_manager = nullptr;
  CORBA::ORB_var m_orb;
};
}  // namespace ostra::test
