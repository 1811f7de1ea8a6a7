#include <rtm/CoalescingWriter.h>

namespace RTC
{
void CoalescingWriter::send()
{
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_writing) return;  // that writer sends these outputs after its own
  m_writing = true;
  struct Done
  {
    std::unique_lock<std::mutex>& lock;
    bool& writing;
    ~Done()
    {
      if (!lock.owns_lock()) lock.lock();
      writing = false;
    }
  } done{lock, m_writing};
  while (m_staged)
  {
    m_staged = false;
    for (const auto& output : m_outputs) output->take();
    lock.unlock();
    for (const auto& output : m_outputs) output->write();
    lock.lock();
  }
}
}  // namespace RTC
