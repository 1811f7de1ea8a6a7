#include "PeerLink.h"

#include "GatheredPut.h"
#include "RtmInternal.h"

#include <rtm/PushFaults.h>

#include <omniORB4/omniORB.h>

#include <cmath>

namespace RTC
{
namespace detail
{
namespace
{
// A peer that has not answered a push for this long is given up.
constexpr int64_t kGiveUpNs = 1000000000;

// The exceptions that mean the peer is gone, as opposed to a peer that is
// slow (TIMEOUT) or a sample the call could not carry.
bool peerGone(const CORBA::SystemException& e)
{
  return isGone(e) || CORBA::COMM_FAILURE::_downcast(&e) != nullptr || CORBA::INV_OBJREF::_downcast(&e) != nullptr;
}
}  // namespace

PeerLink::PeerLink(OpenRTM::InPortCdr_ptr ref, std::string connector_id, double push_timeout_s, std::string port_name)
    : m_ref(ref),
      m_id(std::move(connector_id)),
      m_prefix(port_name + ": connector " + m_id + ": "),
      m_timeoutMs(static_cast<CORBA::ULong>(std::ceil(push_timeout_s * 1000.0)))
{
  // Also bounds a push that must open a new connection, as long as the
  // broker's own connect timeout is off (the manager's default).
  omniORB::setClientCallTimeout(m_ref, m_timeoutMs);
}

void PeerLink::report(const std::string& what) const
{
  printLine(m_prefix + what);
}

template <class Call>
PeerLink::Outcome PeerLink::attempt(Call&& call, bool two_way)
{
  try
  {
    raisePushFault(m_id);
    call();
  }
  catch (const CORBA::SystemException& e)
  {
    return failed(e);
  }
  if (two_way && silent())
  {
    m_silentSinceNs.store(0, std::memory_order_release);
    report("the peer answers again");
  }
  return Outcome::kAnswered;
}

PeerLink::Outcome PeerLink::push(const CORBA::Octet* bytes, CORBA::ULong length, OpenRTM::PortStatus& status)
{
  return attempt(
      [&] {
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

PeerLink::Outcome PeerLink::failed(const CORBA::SystemException& e)
{
  if (CORBA::TIMEOUT::_downcast(&e) != nullptr)
  {
    const int64_t now = monotonicNs();
    const int64_t since = m_silentSinceNs.load(std::memory_order_relaxed);
    if (since == 0)
    {
      m_silentSinceNs.store(now, std::memory_order_release);
      report("no answer within " + std::to_string(m_timeoutMs) + " ms");
    }
    else if (now - since >= kGiveUpNs)
    {
      giveUp("the peer has not answered for 1 s");
      return Outcome::kGone;
    }
    return Outcome::kSilent;
  }
  if (peerGone(e))
  {
    giveUp(std::string("put raised CORBA::") + e._name());
    return Outcome::kGone;
  }
  if (!m_sendFailureReported)
  {
    m_sendFailureReported = true;
    report(std::string("a sample could not be sent (CORBA::") + e._name() + ")");
  }
  return Outcome::kFailed;
}

void PeerLink::giveUp(const std::string& reason)
{
  if (gone()) return;
  m_goneReason = reason;
  m_gone.store(true, std::memory_order_release);
}
}  // namespace detail
}  // namespace RTC
