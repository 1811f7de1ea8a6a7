#include "QueuedPublisher.h"

#include "PeerLink.h"
#include "RtmInternal.h"

#include <chrono>
#include <cstring>

namespace RTC
{
namespace detail
{
namespace
{
// A oneway connector makes one push in this period a two-way put, which
// finds a peer that is gone or hung.
constexpr int64_t kAnsweredPutPeriodNs = 100000000;

size_t lengthOf(const OutPortBase::Gathered& sample)
{
  return static_cast<size_t>(sample.header_len) + sample.body_len;
}
}  // namespace

QueuedPublisher::QueuedPublisher(PeerLink& link, const ConnectorPolicy& policy)
    : m_link(link), m_policy(policy)
{
  m_ring.resize(policy.push_policy == ConnectorPolicy::kPushNew ? 1 : policy.buffer_length);
  m_thread = std::thread(&QueuedPublisher::run, this);
}

QueuedPublisher::~QueuedPublisher()
{
  stop();
  m_thread.join();
}

void QueuedPublisher::stop()
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_delivered.notify_all();
}

bool QueuedPublisher::sendsInline() const
{
  return m_policy.subscription == ConnectorPolicy::kNew && m_policy.handover_timeout_s > 0.0 &&
         m_policy.push_timeout_s <= m_policy.handover_timeout_s;
}

bool QueuedPublisher::answerDue(int64_t now) const
{
  return m_link.silent() || now >= m_nextAnsweredPutNs;
}

bool QueuedPublisher::claim()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_busy || m_queued > 0 || m_stopping || m_link.silent()) return false;
  m_busy = true;
  return true;
}

void QueuedPublisher::release()
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_busy = false;
  }
  m_delivered.notify_all();
}

void QueuedPublisher::enqueue(const OutPortBase::Gathered& sample, std::vector<CORBA::Octet>& released)
{
  const size_t length = lengthOf(sample);
  // The storage of a sample dropped to make room goes to the new one, so a
  // ring under its byte bound keeps about that much however long it is.
  std::vector<CORBA::Octet> recycled;
  while (m_queued > 0 && (m_queued == m_ring.size() || m_queuedBytes + length > m_policy.max_bytes))
  {
    std::vector<CORBA::Octet>& oldest = m_ring[m_head];
    m_queuedBytes -= oldest.size();
    if (oldest.capacity() > recycled.capacity()) recycled.swap(oldest);
    oldest.clear();
    m_head = (m_head + 1) % m_ring.size();
    --m_queued;
    if (m_ring.size() > 1) ++m_overwritten;
  }
  std::vector<CORBA::Octet>& slot = m_ring[(m_head + m_queued) % m_ring.size()];
  if (recycled.capacity() > slot.capacity()) slot.swap(recycled);
  const size_t before = slot.capacity();
  slot.assign(sample.header, sample.header + sample.header_len);
  if (sample.body_len > 0) slot.insert(slot.end(), sample.body, sample.body + sample.body_len);
  m_storageBytes += slot.capacity() - before;
  m_storageBytes -= recycled.capacity();  // what left the ring
  m_queuedBytes += length;
  ++m_queued;
  released.swap(recycled);
}

void QueuedPublisher::offer(const OutPortBase::Gathered& sample)
{
  if (m_policy.push_policy == ConnectorPolicy::kPushSkip &&
      m_offered++ % static_cast<unsigned long>(m_policy.skip_count + 1) != 0)
    return;
  bool idle = false, answering = true, answer_due = false, send_here = false, first_loss = false;
  std::vector<CORBA::Octet> released;  // freed after the lock
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    idle = !m_busy && m_queued == 0;
    answering = !m_link.silent();
    // A two-way put due on a oneway connector is left to the publisher
    // thread: the writer never waits for the peer's answer.
    answer_due = idle && m_policy.oneway && answerDue(monotonicNs());
    send_here = idle && answering && !answer_due && !m_stopping && sendsInline();
    if (send_here)
    {
      m_busy = true;
    }
    else
    {
      enqueue(sample, released);
      first_loss = m_overwritten > 0 && !m_overwriteReported;
      if (first_loss) m_overwriteReported = true;
    }
  }
  if (first_loss) m_link.report("publisher buffer full, oldest samples overwritten");
  if (send_here)
  {
    send(sample);
    release();
    return;
  }
  // A periodic publisher wakes at its own rate, not at each write.
  if (m_policy.subscription != ConnectorPolicy::kPeriodic) m_wake.notify_all();
  if (m_policy.handover_timeout_s <= 0.0 || !idle || !answering || answer_due) return;
  std::unique_lock<std::mutex> lock(m_mutex);
  m_delivered.wait_for(lock, std::chrono::duration<double>(m_policy.handover_timeout_s),
                       [&] { return (!m_busy && m_queued == 0) || m_stopping; });
}

bool QueuedPublisher::send(const OutPortBase::Gathered& sample)
{
  PeerLink::Outcome outcome;
  OpenRTM::PortStatus status;  // not looked at: the writer has moved on
  const bool contiguous = sample.body_len == 0;
  if (m_policy.oneway && contiguous && !answerDue(monotonicNs()))
  {
    outcome = m_link.pushOneway(sample.header, sample.header_len);
  }
  else
  {
    if (m_policy.oneway) m_nextAnsweredPutNs = monotonicNs() + kAnsweredPutPeriodNs;
    outcome = contiguous ? m_link.push(sample.header, sample.header_len, status) : m_link.push(sample, status);
  }
  return outcome != PeerLink::Outcome::kGone;
}

void QueuedPublisher::trim(std::unique_lock<std::mutex>& lock)
{
  for (size_t i = 0; i < m_ring.size() && m_storageBytes > m_policy.max_bytes; ++i)
  {
    const size_t offset = (i + m_ring.size() - m_head) % m_ring.size();
    if (offset < m_queued || m_ring[i].capacity() == 0) continue;  // a queued sample
    std::vector<CORBA::Octet> spare;
    spare.swap(m_ring[i]);
    m_storageBytes -= spare.capacity();
    lock.unlock();
    spare = std::vector<CORBA::Octet>();
    lock.lock();
  }
}

void QueuedPublisher::run()
{
  using clock = std::chrono::steady_clock;
  const bool periodic = m_policy.subscription == ConnectorPolicy::kPeriodic;
  const auto period = std::chrono::duration_cast<clock::duration>(
      std::chrono::duration<double>(periodic ? 1.0 / m_policy.push_rate_hz : 0.0));
  auto next = clock::now();
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopping)
  {
    if (periodic)
    {
      next += period;
      m_wake.wait_until(lock, next, [&] { return m_stopping; });
      if (next < clock::now()) next = clock::now();
    }
    else
    {
      m_wake.wait(lock, [&] { return m_stopping || m_queued > 0; });
    }
    // One run sends the oldest sample under fifo, else every queued one.
    for (bool first = true; !m_stopping && m_queued > 0; first = false)
    {
      if (!first && m_policy.push_policy == ConnectorPolicy::kPushFifo) break;
      m_sending.clear();
      m_sending.swap(m_ring[m_head]);  // the storage moves, its total stays
      m_queuedBytes -= m_sending.size();
      m_head = (m_head + 1) % m_ring.size();
      --m_queued;
      m_busy = true;
      lock.unlock();
      const bool gone = !send(OutPortBase::Gathered{m_sending.data(), static_cast<CORBA::ULong>(m_sending.size()),
                                                     nullptr, 0});
      lock.lock();
      m_busy = false;
      m_delivered.notify_all();
      if (gone) return;
      if (m_storageBytes > m_policy.max_bytes) trim(lock);
    }
  }
}
}  // namespace detail
}  // namespace RTC
