// Fixtures of the RT layer's in-process tests: one loopback-only ORB with an
// active root POA per test process, and the connect call made the way a tool
// makes it (any port of the list may receive it).
#pragma once

#include <rtm/NVUtil.h>
#include <rtm/PortBase.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rtmtest
{
inline CORBA::ORB_ptr orb()
{
  static CORBA::ORB_var the_orb = [] {
    int argc = 1;
    char name[] = "rtm-test";
    char* argv[] = {name, nullptr};
    const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
    CORBA::ORB_var o = CORBA::ORB_init(argc, argv, "omniORB4", options);
    CORBA::Object_var obj = o->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
    return o;
  }();
  return the_orb.in();
}

// Registered by the in-process tests: ports are built after the ORB, as in a
// component, whichever test runs first.
class OrbFirst : public ::testing::Environment
{
 public:
  void SetUp() override { orb(); }
};

inline PortableServer::POA_ptr poa()
{
  static PortableServer::POA_var root = [] {
    CORBA::Object_var obj = orb()->resolve_initial_references("RootPOA");
    return PortableServer::POA::_narrow(obj);
  }();
  return root.in();
}

// Activates a port outside any component, named "<instance>.<port>".
inline void activate(RTC::PortBase& port, const std::string& instance = "Test0")
{
  port.activate(orb(), poa(), RTC::RTObject::_nil(), instance);
}

// Key/value pairs of a connector profile.
typedef std::vector<std::pair<std::string, std::string>> Props;

// The usual data connection keys, then `extra` (which may override them).
inline Props dataProps(const Props& extra = {})
{
  Props p = {{"dataport.interface_type", "corba_cdr"},
             {"dataport.dataflow_type", "push"},
             {"dataport.subscription_type", "flush"}};
  p.insert(p.end(), extra.begin(), extra.end());
  return p;
}

struct ConnectResult
{
  RTC::ReturnCode_t rc;
  RTC::ConnectorProfile profile;
};

// Calls connect() on `caller` with a profile listing `ports` in that order.
inline ConnectResult connect(RTC::PortService_ptr caller, const std::vector<RTC::PortService_ptr>& ports,
                             const Props& props, const std::string& id = "")
{
  ConnectResult r;
  r.profile.name = "test-connector";
  r.profile.connector_id = id.c_str();
  r.profile.ports.length(static_cast<CORBA::ULong>(ports.size()));
  for (size_t i = 0; i < ports.size(); ++i)
    r.profile.ports[static_cast<CORBA::ULong>(i)] = RTC::PortService::_duplicate(ports[i]);
  for (const auto& kv : props) NVUtil::setString(r.profile.properties, kv.first, kv.second);
  r.rc = caller->connect(r.profile);
  return r;
}

// Polls `condition` until it holds or `timeout_s` passes; true when it held.
inline bool eventually(const std::function<bool()>& condition, double timeout_s = 5.0)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < end)
  {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}
// Standard error of this process, every thread's, captured from construction
// to destruction and readable while it goes on (lines printed by publisher
// threads can be waited for).
class StderrCapture
{
 public:
  StderrCapture()
  {
    std::fflush(stderr);
    int fds[2];
    if (::pipe(fds) != 0) return;
    m_saved = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    m_read = fds[0];
    m_reader = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(m_read, buf, sizeof buf)) > 0;)
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~StderrCapture() { stop(); }
  // Ends the capture (standard error restored); the text stays readable.
  void stop()
  {
    if (m_saved < 0) return;
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    m_saved = -1;
    m_reader.join();
    ::close(m_read);
  }
  std::string text() const
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
  long lines() const
  {
    const std::string t = text();
    return static_cast<long>(std::count(t.begin(), t.end(), '\n'));
  }

 private:
  int m_saved = -1;
  int m_read = -1;
  std::thread m_reader;
  mutable std::mutex m_mutex;
  std::string m_text;
};

// Voluntary context switches of this process's threads, by thread id.
inline std::map<long, long> threadSwitches()
{
  std::map<long, long> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
  {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        out[std::stol(task.path().filename().string())] = std::stol(line.substr(line.find(':') + 1));
  }
  return out;
}
}  // namespace rtmtest
