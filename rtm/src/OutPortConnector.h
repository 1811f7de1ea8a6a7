// One connector of an out-port: what listeners learn of it, its policy, and
// how its samples travel: through a PeerLink to the peer's InPortCdr
// (corba_cdr push), with a QueuedPublisher for `new` and `periodic`
// connectors (and for a flush connector while its peer does not answer),
// through a DirectLink to an in-port of this process, or into the ring of an
// OutPortCdrProvider that the peer pulls from. Held in the port's connector
// list, under its write mutex.
#pragma once

#include <rtm/ConnectorPolicy.h>
#include <rtm/InPortBase.h>

#include "OutPortCdrProvider.h"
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
  ~OutPortConnector()
  {
    if (pull != nullptr) pull->_remove_ref();
  }
  OutPortConnector(const OutPortConnector&) = delete;
  OutPortConnector& operator=(const OutPortConnector&) = delete;

  bool queued() const { return pull == nullptr && policy.subscription != ConnectorPolicy::kFlush; }
  // The peer was given up (or the direct in-port is gone): drop the connector.
  bool gone() const { return link && link->gone(); }

  const ConnectorInfo info;
  const ConnectorPolicy policy;
  std::unique_ptr<PeerLink> link;              // corba_cdr
  std::unique_ptr<QueuedPublisher> publisher;  // declared after `link`: stopped before it goes
  std::shared_ptr<DirectLink> direct;          // direct
  OutPortCdrProvider* pull = nullptr;          // pull: a reference of the connector's own
  PortableServer::ObjectId_var pull_oid;       // pull: the servant's id in the port's POA
};
}  // namespace detail
}  // namespace RTC
