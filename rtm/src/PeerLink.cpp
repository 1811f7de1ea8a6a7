/*
 * Makes the corba_cdr puts of one push connector. The push methods differ in the request they
 * build; attempt() runs it and passes a two-way answer or a CORBA system exception to m_watch,
 * whose verdict goes back to the pusher.
 */
#include "PeerLink.h"

#include "GatheredPut.h"

#include <rtm/PushFaults.h>

#include <omniORB4/omniORB.h>

#include <cmath>

namespace RTC
{
namespace detail
{
// The timeout is rounded up to whole milliseconds: 0.0025 s becomes 3 ms, and a tiny positive one
// does not become 0, which omniORB takes as no timeout.
PeerLink::PeerLink(OpenRTM::InPortCdr_ptr ref, std::string connector_id, double push_timeout_s,
                   const std::string& port_name)
    : m_ref(ref),
      m_watch(std::move(connector_id), port_name, static_cast<CORBA::ULong>(std::ceil(push_timeout_s * 1000.0)))
{
  // Also bounds a push that must open a new connection, as long as the
  // broker's own connect timeout is off (the manager's default).
  omniORB::setClientCallTimeout(m_ref, m_watch.timeoutMs());
}

template <class Call>
PeerLink::Outcome PeerLink::attempt(Call&& call, bool two_way)
{
  try
  {
    raisePushFault(m_watch.id());
    call();
  }
  catch (const CORBA::SystemException& e)
  {
    return m_watch.failed(e, "put");
  }
  if (two_way) m_watch.answered();
  return Outcome::kAnswered;
}

PeerLink::Outcome PeerLink::push(const CORBA::Octet* bytes, CORBA::ULong length, OpenRTM::PortStatus& status)
{
  return attempt(
      [&] {
        // The last argument, 0, makes the sequence borrow `bytes`: it neither copies nor frees
        // them, so they must outlive the call.
        const OpenRTM::CdrData data(length, length, const_cast<CORBA::Octet*>(bytes), 0);
        status = m_ref->put(data);
      },
      true);
}

PeerLink::Outcome PeerLink::push(const OutPortBase::Gathered& sample, OpenRTM::PortStatus& status)
{
  return attempt(
      [&] {
        GatheredPut call(sample);
        m_ref->_PR_getobj()->_invoke(call);
        // Reached only when the invocation did not raise; otherwise `status` keeps its old value.
        status = call.result;
      },
      true);
}

PeerLink::Outcome PeerLink::pushOneway(const CORBA::Octet* bytes, CORBA::ULong length)
{
  return attempt(
      [&] {
        GatheredPut call(OutPortBase::Gathered{bytes, length, nullptr, 0}, true);
        m_ref->_PR_getobj()->_invoke(call);
      },
      false);
}
}  // namespace detail
}  // namespace RTC
