// One corba_cdr push connector's link to its peer's InPortCdr: it owns the
// reference (every call bounded by the connector's push timeout), makes the
// push calls (a whole sample, a gathered one, a oneway one) and keeps, in its
// PeerWatch, what the connector knows of the peer: its silence, whether it is
// given up, the report-once flags (PeerWatch.h says what each failure comes
// to and prints). Every push connector kind pushes through it, the flush
// writer and the publisher thread alike, so a failed push is reported the
// same way whoever made it.
//
// Threads: one pusher at a time (the flush writer, or whoever holds the
// connector's publisher); silent(), gone() and report() from any thread.
#pragma once

#include <rtm/OutPortBase.h>

#include "PeerWatch.h"

#include <string>

namespace RTC
{
namespace detail
{
class PeerLink
{
 public:
  using Outcome = PeerWatch::Outcome;

  // Takes over `ref`.
  PeerLink(OpenRTM::InPortCdr_ptr ref, std::string connector_id, double push_timeout_s, const std::string& port_name);

  // A two-way put of one assembled sample; `status` is the peer's answer.
  Outcome push(const CORBA::Octet* bytes, CORBA::ULong length, OpenRTM::PortStatus& status);
  Outcome push(const OutPortBase::Gathered& sample, OpenRTM::PortStatus& status);
  // A oneway put: kAnswered once the request is out, which tells nothing of
  // the peer, so a silence goes on until a two-way put is answered.
  Outcome pushOneway(const CORBA::Octet* bytes, CORBA::ULong length);

  // The last two-way put timed out, and no later one was answered.
  bool silent() const { return m_watch.silent(); }
  bool gone() const { return m_watch.gone(); }
  const std::string& goneReason() const { return m_watch.goneReason(); }
  // "<port>: connector <id>: <what>" on standard error.
  void report(const std::string& what) const { m_watch.report(what); }

 private:
  template <class Call>
  Outcome attempt(Call&& call, bool two_way);

  OpenRTM::InPortCdr_var m_ref;
  PeerWatch m_watch;
};
}  // namespace detail
}  // namespace RTC
