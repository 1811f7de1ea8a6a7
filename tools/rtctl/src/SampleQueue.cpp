/*
 * Hands byte samples from pushing threads to a thread that takes them in batches, within a byte
 * limit. push stamps and queues a copy, or rejects it; takeAll swaps the whole queue out and
 * recycles the buffers of the caller's previous batch. One mutex guards the queue, spare buffers,
 * byte count, drop counts and closing time.
 */
#include <rtctl/SampleQueue.h>

#include <chrono>

namespace rtctl
{
namespace
{
std::int64_t steadyNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

SampleQueue::SampleQueue(size_t max_bytes, size_t ports)
    : m_maxBytes(max_bytes),
      m_wallStart_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count()),
      m_steadyStart_ns(steadyNs()),
      m_dropped(ports, 0)
{
}

// Wall time at the start plus steady time since, so stamps do not jump when the system clock is
// set.
std::int64_t SampleQueue::now_ns() const { return m_wallStart_ns + (steadyNs() - m_steadyStart_ns); }

bool SampleQueue::push(std::uint32_t port, const std::uint8_t* bytes, size_t size, bool little_endian)
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stamped under the lock, so the queue stays in arrival order. A sample past the closing time
    // is refused without counting as dropped.
    const std::int64_t arrival_ns = now_ns();
    if (arrival_ns > m_closed_ns) return false;
    if (m_bytes + size > m_maxBytes)
    {
      ++m_dropped.at(port);
      return false;
    }
    if (m_spare.empty())
      m_queued.emplace_back();
    else
    {
      m_queued.push_back(std::move(m_spare.back()));
      m_spare.pop_back();
    }
    QueuedSample& s = m_queued.back();
    s.port = port;
    s.little_endian = little_endian;
    s.arrival_ns = arrival_ns;
    s.bytes.assign(bytes, bytes + size);
    m_bytes += size;
  }
  m_cv.notify_one();
  return true;
}

void SampleQueue::takeAll(std::vector<QueuedSample>& out, double timeout_s)
{
  std::unique_lock<std::mutex> lock(m_mutex);
  for (QueuedSample& s : out) m_spare.push_back(std::move(s));
  out.clear();
  m_cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return !m_queued.empty(); });
  out.swap(m_queued);
  m_bytes = 0;
}

void SampleQueue::closeAt(std::int64_t arrival_ns)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closed_ns = arrival_ns;
}

std::vector<unsigned long> SampleQueue::dropped() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dropped;
}
}  // namespace rtctl
