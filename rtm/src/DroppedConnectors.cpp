#include "DroppedConnectors.h"

#include "RtmInternal.h"

#include <chrono>

namespace RTC
{
namespace detail
{
namespace
{
constexpr CORBA::ULong kNoticeCallTimeoutMs = 500;
constexpr int64_t kNoticeRetryNs = 1000000000;
constexpr int64_t kNoticeGiveUpNs = 300LL * 1000000000;
}  // namespace

void DroppedConnectors::ensureThread()
{
  if (!m_thread.joinable()) m_thread = std::thread(&DroppedConnectors::run, this);
}

void DroppedConnectors::addRelease(std::function<void()> destroy)
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stopping)
    {
      m_releases.push_back(std::move(destroy));
      ensureThread();
      m_cv.notify_all();
      return;
    }
  }
  destroy();  // stopped: nobody else will
}

void DroppedConnectors::notify(CORBA::ORB_ptr orb, const ConnectorInfo& info)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stopping) return;
  m_orb = CORBA::ORB::_duplicate(orb);
  m_pending.push_back(Notice{info.id, info.ports, monotonicNs() + kNoticeGiveUpNs, 0});
  ensureThread();
  m_cv.notify_all();
}

void DroppedConnectors::stop()
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_cv.notify_all();
  if (m_thread.joinable()) m_thread.join();
  std::vector<std::function<void()>> left;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    left.swap(m_releases);
  }
  for (auto& destroy : left) destroy();
}

void DroppedConnectors::run()
{
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopping)
  {
    if (!m_releases.empty())
    {
      std::vector<std::function<void()>> now;
      now.swap(m_releases);
      lock.unlock();
      for (auto& destroy : now) destroy();
      now.clear();
      lock.lock();
      continue;
    }
    if (m_pending.empty())
    {
      m_cv.wait(lock);
      continue;
    }
    const int64_t now = monotonicNs();
    Notice notice = m_pending.front();
    m_pending.pop_front();
    if (notice.next_try_ns > now)
    {
      m_pending.push_front(notice);
      m_cv.wait_for(lock, std::chrono::nanoseconds(notice.next_try_ns - now));
      continue;
    }
    CORBA::ORB_var orb = CORBA::ORB::_duplicate(m_orb);
    lock.unlock();
    tell(orb, notice);
    lock.lock();
    if (!notice.ports.empty() && monotonicNs() < notice.give_up_ns)
    {
      notice.next_try_ns = monotonicNs() + kNoticeRetryNs;
      m_pending.push_back(notice);
    }
  }
}

void DroppedConnectors::tell(CORBA::ORB_ptr orb, Notice& notice)
{
  coil::vstring waiting;
  for (const std::string& ior : notice.ports)
  {
    PortService_var port = timedPort(orb, ior, kNoticeCallTimeoutMs);
    if (CORBA::is_nil(port)) continue;
    try
    {
      port->notify_disconnect(notice.id.c_str());
    }
    catch (const CORBA::SystemException& e)
    {
      if (CORBA::TIMEOUT::_downcast(&e) != nullptr) waiting.push_back(ior);
    }
  }
  notice.ports.swap(waiting);
}
}  // namespace detail
}  // namespace RTC
