/*
 * Turns the answers and exceptions of a connector's calls into outcomes and prints its report
 * lines. A first timeout opens a silence, an answer closes it, and a silence that lasts too long,
 * or an exception showing the peer gone, gives the peer up for good.
 */
#include "PeerWatch.h"

#include "RtmInternal.h"

namespace RTC
{
namespace detail
{
namespace
{
// A peer that has not answered for this long is given up.
constexpr int64_t kGiveUpNs = 1000000000;

bool peerGone(const CORBA::SystemException& e)
{
  return isGone(e) || CORBA::COMM_FAILURE::_downcast(&e) != nullptr || CORBA::INV_OBJREF::_downcast(&e) != nullptr;
}
}  // namespace

PeerWatch::PeerWatch(std::string connector_id, const std::string& port_name, CORBA::ULong timeout_ms)
    : m_id(std::move(connector_id)), m_prefix(port_name + ": connector " + m_id + ": "), m_timeoutMs(timeout_ms)
{
}

void PeerWatch::report(const std::string& what) const
{
  printLine(m_prefix + what);
}

void PeerWatch::answered()
{
  if (!silent()) return;
  m_silentSinceNs.store(0, std::memory_order_release);
  report("the peer answers again");
}

PeerWatch::Outcome PeerWatch::failed(const CORBA::SystemException& e, const char* call)
{
  if (CORBA::TIMEOUT::_downcast(&e) != nullptr)
  {
    const int64_t now = monotonicNs();
    // Silence is counted from its first timeout: timeouts at 0, 400, 800 and 1200 ms give kSilent
    // three times, then kGone. A relaxed load is enough, as only the caller writes this value.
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
    giveUp(std::string(call) + " raised CORBA::" + e._name());
    return Outcome::kGone;
  }
  if (!m_failureReported)
  {
    m_failureReported = true;
    const bool pulled = std::string(call) == "get";
    report(std::string("a sample could not be ") + (pulled ? "received" : "sent") + " (CORBA::" + e._name() + ")");
  }
  return Outcome::kFailed;
}

void PeerWatch::giveUp(const std::string& reason)
{
  if (gone()) return;
  m_goneReason = reason;
  // Stored after the reason, with release order, so a thread that sees gone() also sees the full
  // text. The test above keeps the first reason, so the string does not change under a reader.
  m_gone.store(true, std::memory_order_release);
}
}  // namespace detail
}  // namespace RTC
