// One corba_cdr connector's link to its peer's InPortCdr: it owns the
// reference (every call bounded by the connector's push timeout), makes the
// push calls (a whole sample, a gathered one, a oneway one), and keeps what the
// connector knows of its peer: since when it has not answered, whether it is
// given up and why, and the report-once flags of its lines. Every connector
// kind pushes through it, the flush writer and the publisher thread alike, so
// a failed push is reported the same way whoever made it.
//
// What a push comes to (lines on standard error, "<port>: connector <id>: ..."):
// - answered: the put's status; after a silence, "the peer answers again";
// - TIMEOUT: kSilent; the first of a silence prints "no answer within N ms";
//   a peer silent for 1 s is given up (kGone, "the peer has not answered for 1 s");
// - TRANSIENT, COMM_FAILURE, OBJECT_NOT_EXIST, INV_OBJREF: the peer is gone
//   (kGone, "put raised CORBA::X");
// - anything else (MARSHAL: a sample over the broker's message limit): kFailed,
//   that sample only; "a sample could not be sent (CORBA::X)", once per connector.
// Giving up prints nothing: the port drops the connector and says so.
//
// Threads: one pusher at a time (the flush writer, or whoever holds the
// connector's publisher); silent(), gone() and report() from any thread.
#pragma once

#include <rtm/OutPortBase.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace RTC
{
namespace detail
{
class PeerLink
{
 public:
  enum class Outcome { kAnswered, kSilent, kFailed, kGone };

  // Takes over `ref`.
  PeerLink(OpenRTM::InPortCdr_ptr ref, std::string connector_id, double push_timeout_s, std::string port_name);

  // A two-way put of one assembled sample; `status` is the peer's answer.
  Outcome push(const CORBA::Octet* bytes, CORBA::ULong length, OpenRTM::PortStatus& status);
  Outcome push(const OutPortBase::Gathered& sample, OpenRTM::PortStatus& status);
  // A oneway put: kAnswered once the request is out, which tells nothing of
  // the peer, so a silence goes on until a two-way put is answered.
  Outcome pushOneway(const CORBA::Octet* bytes, CORBA::ULong length);

  // The last two-way put timed out, and no later one was answered.
  bool silent() const { return m_silentSinceNs.load(std::memory_order_acquire) != 0; }
  bool gone() const { return m_gone.load(std::memory_order_acquire); }
  // Why the peer was given up; valid once gone() is true.
  const std::string& goneReason() const { return m_goneReason; }
  // "<port>: connector <id>: <what>" on standard error.
  void report(const std::string& what) const;

 private:
  template <class Call>
  Outcome attempt(Call&& call, bool two_way);
  Outcome failed(const CORBA::SystemException& e);
  void giveUp(const std::string& reason);

  OpenRTM::InPortCdr_var m_ref;
  const std::string m_id;
  const std::string m_prefix;  // "<port>: connector <id>: "
  const CORBA::ULong m_timeoutMs;
  std::atomic<int64_t> m_silentSinceNs{0};  // written by the pusher only
  std::atomic<bool> m_gone{false};
  std::string m_goneReason;  // set before m_gone
  bool m_sendFailureReported = false;  // by the pusher
};
}  // namespace detail
}  // namespace RTC
