// What becomes of an out-port's connectors once the port has let them go, on
// a thread of its own so that neither happens inside a component's step:
// - release: a connector given here is destroyed there (its publisher thread
//   stopped and joined, a push in progress waited for, its queue freed);
// - notices: the ports of a connector dropped because its peer failed are
//   told (notify_disconnect), since a peer that hung may answer only much
//   later: each try bounded (0.5 s a port), tried again every second while
//   a port hangs, given up after five minutes. A port is done with once it
//   answers or is gone.
// stop() releases what is left and ends the thread; the port calls it before
// it goes, so nothing released here outlives the port.
#pragma once

#include <rtm/ConnectorListener.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace RTC
{
namespace detail
{
class DroppedConnectors
{
 public:
  ~DroppedConnectors() { stop(); }

  // Destroys `connector` on this thread (at once after stop()).
  template <class T>
  void release(std::unique_ptr<T> connector)
  {
    std::shared_ptr<T> held(std::move(connector));
    addRelease([held]() mutable { held.reset(); });
  }
  // Tells the ports of `info` that the connector is gone.
  void notify(CORBA::ORB_ptr orb, const ConnectorInfo& info);
  // Releases what is left, waits for a notice in progress, ends the thread.
  void stop();

 private:
  struct Notice
  {
    std::string id;
    coil::vstring ports;  // stringified port references still to be told
    int64_t give_up_ns;
    int64_t next_try_ns;
  };

  void addRelease(std::function<void()> destroy);
  void ensureThread();  // m_mutex held
  void run();
  // Removes from `notice` every port that answered or is gone.
  static void tell(CORBA::ORB_ptr orb, Notice& notice);

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::function<void()>> m_releases;
  std::deque<Notice> m_pending;
  CORBA::ORB_var m_orb;
  std::thread m_thread;
  bool m_stopping = false;
};
}  // namespace detail
}  // namespace RTC
