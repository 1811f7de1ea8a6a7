// The in-port's end of one pull connector: the out-port's OutPortCdr (from
// the profile's "dataport.corba_cdr.outport_ior", else its outport_ref),
// each get() bounded by the connector's push timeout, and a PeerWatch, so
// that a peer that hangs, is gone or answers what cannot be received is
// reported and given up as on a push (PeerWatch.h). read() makes one get()
// per call on the caller's thread; the consumer keeps the connector's
// servant (its info, policy and report-once flags) alive while it pulls.
#pragma once

#include <rtm/InPortBase.h>

#include "PeerWatch.h"

#include <mutex>
#include <string>

namespace RTC
{
namespace detail
{
class PullConsumer
{
 public:
  // Takes over `ref`; holds a reference to `connector`.
  PullConsumer(OpenRTM::OutPortCdr_ptr ref, InPortCdrProvider* connector, double timeout_s,
               const std::string& port_name);
  ~PullConsumer();
  PullConsumer(const PullConsumer&) = delete;
  PullConsumer& operator=(const PullConsumer&) = delete;

  // One get(): kAnswered with the peer's status and sample.
  PeerWatch::Outcome pull(OpenRTM::CdrData_var& data, OpenRTM::PortStatus& status);
  InPortCdrProvider& connector() { return *m_connector; }
  const std::string& goneReason() const { return m_watch.goneReason(); }

 private:
  OpenRTM::OutPortCdr_var m_ref;
  InPortCdrProvider* const m_connector;
  PeerWatch m_watch;
  std::mutex m_calling;  // one get at a time keeps the watch's bookkeeping whole
};
}  // namespace detail
}  // namespace RTC
