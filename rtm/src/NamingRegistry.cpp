#include "NamingRegistry.h"

#include <rtm/CorbaNaming.h>

#include "RtmInternal.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace RTC
{
namespace detail
{
namespace
{
// Bounds the check on a bound object whose process hangs (taken as live).
constexpr CORBA::ULong kOwnerCheckTimeoutMs = 1000;

void warn(const std::string& line) { printLine("manager: " + line); }

std::string exceptionName(const CORBA::Exception& e) { return std::string("CORBA::") + e._name(); }

std::string hostName()
{
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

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
}  // namespace

std::vector<std::string> expandNames(const std::vector<std::string>& formats, const std::string& instance_name,
                                     long index, const coil::Properties& props, const std::string& manager_name)
{
  std::vector<std::string> names;
  for (const std::string& format : formats)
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
        case 'n': name += instance_name; break;
        case 't':
        case 'm': name += props.getProperty("type_name"); break;
        case 'v': name += props.getProperty("version"); break;
        case 'V': name += props.getProperty("vendor"); break;
        case 'c': name += props.getProperty("category"); break;
        case 'i': name += props.getProperty("implementation_id"); break;
        case 'N': name += index >= 0 ? std::to_string(index) : ""; break;
        case 'h': name += hostName(); break;
        case 'M': name += manager_name; break;
        case 'p': name += std::to_string(getpid()); break;
        case '%': name += '%'; break;
        default: name += '%'; name += format[i]; break;
      }
    }
    names.push_back(expandEnvironment(name));
  }
  return names;
}

struct NamingRegistry::Server
{
  std::unique_ptr<CorbaNaming> naming;
  bool reachable = true;  // last outcome, so that a dead service is reported once
};

NamingRegistry::NamingRegistry(CORBA::ORB_ptr orb, const std::vector<std::string>& servers, double update_interval_s)
    : m_orb(CORBA::ORB::_duplicate(orb))
{
  for (const std::string& ns : servers)
  {
    auto server = std::make_unique<Server>();
    server->naming = std::make_unique<CorbaNaming>(m_orb, ns.c_str());
    m_servers.push_back(std::move(server));
  }
  if (update_interval_s > 0) m_thread = std::thread(&NamingRegistry::updateLoop, this, update_interval_s);
}

NamingRegistry::~NamingRegistry() { stop(); }

void NamingRegistry::stop()
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_stop_cv.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

bool NamingRegistry::add(const EntryPtr& entry)
{
  if (!bind(*entry, true))
  {
    // Another live process runs under one of the names: the others go too.
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      entry->withdrawn = true;
    }
    unbind(*entry);
    return false;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!entry->withdrawn) m_entries.push_back(entry);
  return true;
}

void NamingRegistry::withdraw(const EntryPtr& entry)
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (entry->withdrawn) return;
    entry->withdrawn = true;
    m_entries.erase(std::remove(m_entries.begin(), m_entries.end(), entry), m_entries.end());
  }
  unbind(*entry);
}

bool NamingRegistry::boundToOther(Server& server, const std::string& name, CORBA::Object_ptr own)
{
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
  CORBA::Object_var probe = timedObject(m_orb, bound, kOwnerCheckTimeoutMs);
  return objectState(probe) != ObjectState::kGone;
}

bool NamingRegistry::bind(Entry& entry, bool report)
{
  std::lock_guard<std::mutex> calls(m_calls);
  {
    // Withdrawn since the caller picked it: its names must not come back.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (entry.withdrawn) return true;
  }
  bool own = true;
  for (auto& server : m_servers)
  {
    std::string current;
    try
    {
      for (const std::string& name : entry.names)
      {
        current = name;
        if (boundToOther(*server, name, entry.ref))
        {
          if (report)
            warn("'" + name + "' at " + server->naming->nameServer() +
                 " is bound to a live object of another process; " + entry.instance_name + " not started");
          own = false;
          continue;
        }
        server->naming->rebindByString(name, entry.ref, true);
      }
      server->reachable = true;
    }
    catch (const CORBA::SystemException& e)
    {
      if (server->reachable)
        warn("naming service " + server->naming->nameServer() + " unreachable (" + exceptionName(e) + "); '" +
             current + "' not registered there");
      server->reachable = false;
    }
    catch (const CORBA::UserException& e)
    {
      if (report)
        warn("cannot bind '" + current + "' at " + server->naming->nameServer() + " (" + exceptionName(e) + ")");
    }
  }
  return own;
}

void NamingRegistry::unbind(const Entry& entry)
{
  std::lock_guard<std::mutex> calls(m_calls);
  for (auto& server : m_servers)
  {
    if (!server->reachable) continue;
    for (const std::string& name : entry.names)
    {
      try
      {
        // A name another process has bound since is its own now.
        CORBA::Object_var bound = server->naming->resolve(name);
        if (CORBA::is_nil(bound) || !bound->_is_equivalent(entry.ref)) continue;
        server->naming->unbind(name);
      }
      catch (const CosNaming::NamingContext::NotFound&)
      {
        // Already gone (unbound by a tool, or the service was restarted empty).
      }
      catch (const CORBA::SystemException& e)
      {
        warn("naming service " + server->naming->nameServer() + " unreachable (" + exceptionName(e) + "); '" +
             name + "' left bound there");
        server->reachable = false;
        break;
      }
      catch (const CORBA::UserException&)
      {
      }
    }
  }
}

void NamingRegistry::updateLoop(double interval_s)
{
  const auto interval = std::chrono::duration<double>(interval_s);
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stop_cv.wait_for(lock, interval, [this] { return m_stopping; }))
  {
    const std::vector<EntryPtr> entries = m_entries;
    lock.unlock();
    for (const EntryPtr& e : entries) bind(*e, false);
    lock.lock();
  }
}
}  // namespace detail
}  // namespace RTC
