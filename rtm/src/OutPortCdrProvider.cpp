#include "OutPortCdrProvider.h"

#include <chrono>
#include <cstring>

namespace RTC
{
namespace detail
{
namespace
{
std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }
}  // namespace

OutPortCdrProvider::OutPortCdrProvider(ConnectorInfo info, const ConnectorPolicy& policy,
                                       const ConnectorListeners& listeners)
    : m_info(std::move(info)), m_policy(policy), m_listeners(&listeners), m_ring(policy.buffer_length)
{
}

void OutPortCdrProvider::detach()
{
  std::unique_lock<std::shared_mutex> lock(m_attached);
  m_listeners = nullptr;
}

void OutPortCdrProvider::store(const OutPortBase::Gathered& sample)
{
  const size_t length = static_cast<size_t>(sample.header_len) + sample.body_len;
  std::unique_lock<std::mutex> lock(m_mutex);
  const auto full = [&] {
    return m_count == m_ring.size() || (m_count > 0 && m_bytes + length > m_policy.max_bytes);
  };
  if (full())
  {
    switch (m_policy.full_policy)
    {
      case ConnectorPolicy::kDoNothing:
        return;
      case ConnectorPolicy::kBlock:
        if (!m_changed.wait_for(lock, seconds(m_policy.write_timeout_s), [&] { return !full(); })) return;
        break;
      case ConnectorPolicy::kOverwrite:
        while (full())
        {
          m_bytes -= m_ring[m_head].size();
          m_ring[m_head].clear();
          m_head = (m_head + 1) % m_ring.size();
          --m_count;
        }
        break;
    }
  }
  std::vector<CORBA::Octet>& slot = m_ring[(m_head + m_count) % m_ring.size()];
  slot.assign(sample.header, sample.header + sample.header_len);
  if (sample.body_len > 0) slot.insert(slot.end(), sample.body, sample.body + sample.body_len);
  m_bytes += length;
  ++m_count;
  lock.unlock();
  m_changed.notify_all();
}

OpenRTM::PortStatus OutPortCdrProvider::get(OpenRTM::CdrData_out data)
{
  data = new OpenRTM::CdrData;
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_count == 0)
  {
    if (m_policy.empty_policy == ConnectorPolicy::kReadBlock)
    {
      if (!m_changed.wait_for(lock, seconds(m_policy.read_timeout_s), [&] { return m_count > 0; }))
        return OpenRTM::BUFFER_TIMEOUT;
    }
    else if (m_policy.empty_policy == ConnectorPolicy::kReadNothing || !m_taken)
    {
      return OpenRTM::BUFFER_EMPTY;
    }
  }
  if (m_count > 0)
  {
    m_last.swap(m_ring[m_head]);
    m_ring[m_head].clear();
    m_bytes -= m_last.size();
    m_head = (m_head + 1) % m_ring.size();
    --m_count;
    m_taken = true;
  }
  const CORBA::ULong length = static_cast<CORBA::ULong>(m_last.size());
  data->length(length);
  if (length > 0) std::memcpy(data->get_buffer(), m_last.data(), length);
  lock.unlock();
  m_changed.notify_all();

  std::shared_lock<std::shared_mutex> attached(m_attached);
  if (m_listeners != nullptr &&
      (m_listeners->hasData(ON_BUFFER_READ) || m_listeners->hasData(ON_SEND)))
  {
    cdrMemoryStream cdr(data->get_buffer(), data->length());
    cdr.setByteSwapFlag(m_policy.little_endian);
    m_listeners->notifyRaw(ON_BUFFER_READ, m_info, cdr);
    cdr.rewindInputPtr();
    m_listeners->notifyRaw(ON_SEND, m_info, cdr);
  }
  return OpenRTM::PORT_OK;
}
}  // namespace detail
}  // namespace RTC
