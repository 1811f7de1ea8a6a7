// One connector of an out-port: what listeners learn of it, its policy, and
// how its samples travel: through a PeerLink to the peer's InPortCdr
// (corba_cdr), with a QueuedPublisher for `new` and `periodic` connectors
// (and for a flush connector while its peer does not answer), or through a
// DirectLink to an in-port of this process. Held in the port's connector list,
// under its write mutex.
#pragma once

#include <rtm/ConnectorPolicy.h>
#include <rtm/InPortBase.h>

#include "PeerLink.h"
#include "QueuedPublisher.h"

#include <memory>

namespace RTC
{
namespace detail
{
struct OutPortConnector
{
  OutPortConnector(ConnectorInfo info_, const ConnectorPolicy& policy_) : info(std::move(info_)), policy(policy_) {}

  bool queued() const { return policy.subscription != ConnectorPolicy::kFlush; }
  // The peer was given up (or the direct in-port is gone): drop the connector.
  bool gone() const { return link && link->gone(); }

  const ConnectorInfo info;
  const ConnectorPolicy policy;
  std::unique_ptr<PeerLink> link;              // corba_cdr
  std::unique_ptr<QueuedPublisher> publisher;  // declared after `link`: stopped before it goes
  std::shared_ptr<DirectLink> direct;          // direct
};
}  // namespace detail
}  // namespace RTC
