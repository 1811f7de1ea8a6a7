/*
 * Makes one remote get() at a time and hands its result, an answer or a CORBA system exception, to
 * the PeerWatch.
 */
#include "PullConsumer.h"

#include <rtm/PushFaults.h>

#include <omniORB4/omniORB.h>

#include <cmath>

namespace RTC
{
namespace detail
{
// The timeout is rounded up: 0.0004 s becomes 1 ms, not 0.
PullConsumer::PullConsumer(OpenRTM::OutPortCdr_ptr ref, InPortCdrProvider* connector, double timeout_s,
                           const std::string& port_name)
    : m_ref(ref),
      m_connector(connector),
      m_watch(connector->info().id, port_name, static_cast<CORBA::ULong>(std::ceil(timeout_s * 1000.0)))
{
  m_connector->_add_ref();
  omniORB::setClientCallTimeout(m_ref, m_watch.timeoutMs());
}

PullConsumer::~PullConsumer()
{
  m_connector->_remove_ref();
}

PeerWatch::Outcome PullConsumer::pull(OpenRTM::CdrData_var& data, OpenRTM::PortStatus& status)
{
  std::lock_guard<std::mutex> lock(m_calling);
  try
  {
    // Inside the try, so an injected fault takes the path of a real failed call.
    raisePushFault(m_watch.id());
    status = m_ref->get(data.out());
  }
  catch (const CORBA::SystemException& e)
  {
    return m_watch.failed(e, "get");
  }
  m_watch.answered();
  return PeerWatch::Outcome::kAnswered;
}
}  // namespace detail
}  // namespace RTC
