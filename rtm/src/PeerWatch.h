// What a data connector knows of the peer it calls (a push's InPortCdr, a
// pull's OutPortCdr): since when the peer has not answered, whether it is
// given up and why, and the report-once flags of its lines, so that every
// connector kind, pushing or pulling, reports a failed call the same way.
//
// A call comes to (lines on standard error, "<port>: connector <id>: ..."):
// - answered: after a silence, "the peer answers again";
// - TIMEOUT: kSilent; the first of a silence prints "no answer within N ms";
//   a peer silent for 1 s is given up (kGone, "the peer has not answered for 1 s");
// - TRANSIENT, COMM_FAILURE, OBJECT_NOT_EXIST, INV_OBJREF: the peer is gone
//   (kGone, "<call> raised CORBA::X");
// - anything else (MARSHAL: a sample over the broker's message limit): kFailed,
//   that call only; "a sample could not be sent (CORBA::X)" ("received" for
//   a get), once per connector.
// Giving up prints nothing: the port drops the connector and says so.
//
// Threads: one caller at a time updates it; silent(), gone() and report()
// from any thread.
#pragma once

#include <rtm/RTC.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace RTC
{
namespace detail
{
class PeerWatch
{
 public:
  enum class Outcome { kAnswered, kSilent, kFailed, kGone };

  PeerWatch(std::string connector_id, const std::string& port_name, CORBA::ULong timeout_ms);

  // A two-way call was answered.
  void answered();
  // The call `call` ("put", "get") raised `e`.
  Outcome failed(const CORBA::SystemException& e, const char* call);

  bool silent() const { return m_silentSinceNs.load(std::memory_order_acquire) != 0; }
  bool gone() const { return m_gone.load(std::memory_order_acquire); }
  // Why the peer was given up; valid once gone() is true.
  const std::string& goneReason() const { return m_goneReason; }
  void report(const std::string& what) const;
  const std::string& id() const { return m_id; }
  CORBA::ULong timeoutMs() const { return m_timeoutMs; }

 private:
  void giveUp(const std::string& reason);

  const std::string m_id;
  const std::string m_prefix;  // "<port>: connector <id>: "
  const CORBA::ULong m_timeoutMs;
  std::atomic<int64_t> m_silentSinceNs{0};  // written by the caller only
  std::atomic<bool> m_gone{false};
  std::string m_goneReason;  // set before m_gone
  bool m_failureReported = false;  // by the caller
};
}  // namespace detail
}  // namespace RTC
