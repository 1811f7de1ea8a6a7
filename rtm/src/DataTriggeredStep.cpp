#include <rtm/DataTriggeredStep.h>

#include <rtm/CoalescingWriter.h>
#include <rtm/InPortBase.h>

namespace RTC
{
void DataTriggeredStep::triggeredBy(InPortBase& inport)
{
  m_declared.store(true, std::memory_order_release);
  inport.setStepGate(this);
}

void DataTriggeredStep::sends(CoalescingWriter& writer) { m_writers.push_back(&writer); }

void DataTriggeredStep::enter() { m_mutex.lock(); }

void DataTriggeredStep::leave()
{
  m_mutex.unlock();
  for (CoalescingWriter* writer : m_writers) writer->send();
}
}  // namespace RTC
