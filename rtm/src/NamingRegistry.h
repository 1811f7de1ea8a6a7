// The names of a process's components in its naming services: each
// component's names bound when it starts (refused when one is bound to a live
// object of another process), bound again from a thread of the registry every
// update interval (a name a tool removed, a service restarted empty), and
// unbound when it goes, where they still point to its object.
//
// A component's entry is shared between its owner and the registry: the
// re-binding thread holds the entries it works on across its naming calls,
// so an entry withdrawn meanwhile (a refused creation, an exit) is never
// freed under it, and once withdraw() has returned no call binds its names
// again. Naming calls are serialised; a service that fails is reported once
// until it answers again.
#pragma once

#include <coil/Properties.h>

#include <omniORB4/CORBA.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace RTC
{
class CorbaNaming;

namespace detail
{
// The names of one component, each of `formats` expanded: %n instance name,
// %t and %m type name, %v version, %V vendor, %c category, %i implementation
// id (all from `props`), %N the instance's index (`index`; "" when -1), %h
// host name, %M `manager_name`, %p process id, %% a percent sign; then
// ${NAME} by the environment's value ("" when unset).
std::vector<std::string> expandNames(const std::vector<std::string>& formats, const std::string& instance_name,
                                     long index, const coil::Properties& props, const std::string& manager_name);

class NamingRegistry
{
 public:
  struct Entry
  {
    std::string instance_name;
    std::vector<std::string> names;
    CORBA::Object_var ref;
    bool withdrawn = false;  // under the registry's lists lock
  };
  typedef std::shared_ptr<Entry> EntryPtr;

  // `servers`: corba.nameservers entries. With `update_interval_s` > 0 the
  // re-binding thread starts.
  NamingRegistry(CORBA::ORB_ptr orb, const std::vector<std::string>& servers, double update_interval_s);
  // Stops the thread.
  ~NamingRegistry();
  NamingRegistry(const NamingRegistry&) = delete;
  NamingRegistry& operator=(const NamingRegistry&) = delete;

  // Binds the entry's names on every service and keeps them bound from then
  // on. False when a name is bound to a live object of another process (one
  // line naming path and service per such name): the names the entry got
  // are unbound again and the entry is not kept. Other failures are one line
  // each and leave the entry kept.
  bool add(const EntryPtr& entry);
  // Unbinds the entry's names that still point to its object and forgets it;
  // a second call does nothing.
  void withdraw(const EntryPtr& entry);
  // Ends the re-binding thread, after the round in progress.
  void stop();

 private:
  struct Server;
  // Binds the entry's names; false when one is bound to a live object of
  // another process (reported with `report`, as are failures other than an
  // unreachable service).
  bool bind(Entry& entry, bool report);
  void unbind(const Entry& entry);
  // True when `name` is bound there to a live object other than `own`.
  bool boundToOther(Server& server, const std::string& name, CORBA::Object_ptr own);
  void updateLoop(double interval_s);

  CORBA::ORB_var m_orb;
  std::mutex m_calls;  // serialises naming calls; guards the servers' reachability
  std::vector<std::unique_ptr<Server>> m_servers;

  std::mutex m_mutex;  // the entries, the withdrawn flags and the stop flag; taken inside m_calls
  std::condition_variable m_stop_cv;
  std::vector<EntryPtr> m_entries;
  bool m_stopping = false;
  std::thread m_thread;
};
}  // namespace detail
}  // namespace RTC
