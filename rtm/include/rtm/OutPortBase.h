// The type-independent part of a data out-port: its connector list and the
// fan-out of each written sample over it. Connectors are corba_cdr push (to
// the peer's InPortCdr), direct (to an in-port of this process: the typed
// sample handed over without CDR or a system call) or corba_cdr pull (the
// sample kept in the connector's ring until the peer gets it,
// OutPortCdrProvider.h). `flush` push connectors are pushed inside write();
// `new` and `periodic` ones get the sample queued, before any flush
// connector is pushed, for a publisher thread of their own.
// The parts, each with its contract in its header (rtm/src/): a connector
// (OutPortConnector.h), its link to the peer, which makes every push and
// knows the peer's silence (PeerLink.h), its queue and publisher thread
// (QueuedPublisher.h), the call descriptor of a gathered put (GatheredPut.h),
// a pull connector's servant and ring (OutPortCdrProvider.h), and what
// becomes of dropped connectors (DroppedConnectors.h).
//
// Failures, the same for every connector kind, each reported once per
// connector: a push that the peer does not answer within the connector's push
// timeout ("dataport.push_timeout", seconds, default 0.25) holds the writer
// at most that long once; until the peer answers again a flush connector's
// pushes go to a publisher thread, so the writer no longer waits on it. A
// connector whose peer is gone (TRANSIENT, COMM_FAILURE, OBJECT_NOT_EXIST) or
// has not answered for 1 s is dropped, reported on standard error, its peer
// told (notify_disconnect) as soon as it answers, and its memory released off
// the writer's thread. A sample the call cannot carry (over the broker's
// message limit) fails that sample only. A write that re-enters this port
// (a synchronous connection that leads back to it) is refused.
#pragma once

#include <rtm/ConnectorListener.h>
#include <rtm/PortBase.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace RTC
{
namespace detail
{
struct OutPortConnector;
class DroppedConnectors;
}  // namespace detail

class OutPortBase : public PortBase
{
 public:
  // `data_type` is the repository id of the sample struct.
  OutPortBase(const char* name, const char* data_type);
  virtual ~OutPortBase();

  void addConnectorDataListener(ConnectorDataListenerType type, ConnectorDataListener* listener,
                                bool autoclean = true);
  void removeConnectorDataListener(ConnectorDataListenerType type, ConnectorDataListener* listener);
  void addConnectorListener(ConnectorListenerType type, ConnectorListener* listener,
                            bool autoclean = true);
  void removeConnectorListener(ConnectorListenerType type, ConnectorListener* listener);

  // A marshalled sample in two parts: the header (tm, element count, padding)
  // and the elements, in place. For flush connectors only.
  struct Gathered
  {
    const CORBA::Octet* header;
    CORBA::ULong header_len;
    const CORBA::Octet* body;
    CORBA::ULong body_len;
  };

 protected:
  // Sends one marshalled sample to every connector; `big` is the same sample
  // big-endian, or null when no connector asked for it; `value` is the typed
  // sample for direct connectors (null from a writer without a type: direct
  // connectors then get the little-endian bytes). The caller holds
  // m_writeMutex. False when any connector failed or refused the sample.
  bool pushAll(const cdrMemoryStream& little, const cdrMemoryStream* big, const void* value = nullptr);
  // True when every connector is flush push and little-endian and no data
  // listener wants the assembled sample: then pushGathered() may send it
  // unassembled.
  bool canGather() const;
  bool pushGathered(const Gathered& sample, const void* value);
  // True unless every connector is direct and no data listener wants the
  // marshalled sample: then pushDirect() hands over `value` alone.
  bool needsCdr() const;
  bool pushDirect(const void* value);
  bool anyBigEndian() const { return m_bigEndianConnectors > 0; }
  // The caller holds m_writeMutex.
  bool hasConnectors() const { return !m_connectors.empty(); }

  ReturnCode_t publishInterfaces(ConnectorProfile& profile) override;
  ReturnCode_t subscribeInterfaces(const ConnectorProfile& profile) override;
  void unsubscribeInterfaces(const ConnectorProfile& profile) override;
  bool isCompatible(const PortProfile& peer, std::string& reason) const override;
  void deactivateInterfaces() override;

  // A write() entered while this thread writes the port already (through a
  // synchronous connection that leads back to it): the sample is dropped,
  // the first time with one line. Returns false.
  bool refuseReentry();

  // Serialises write() with itself and with connector changes; recursive so
  // that a write re-entering the port is refused rather than deadlocked.
  std::recursive_mutex m_writeMutex;
  int m_writeDepth = 0;  // nesting of write() on the holding thread
  ConnectorListeners m_listeners;

 private:
  // Takes a connector out of the list; it is destroyed off this thread.
  void removeConnector(size_t index, bool drop_profile);
  // Removes a connector whose peer failed for good and tells the peer.
  void dropConnector(size_t index, const std::string& reason);
  bool pushEach(const cdrMemoryStream* little, const cdrMemoryStream* big, const Gathered* gathered,
                const void* value);
  // Pushes one sample to a flush corba_cdr connector; false when it failed.
  bool pushFlush(detail::OutPortConnector& c, const cdrMemoryStream* sample, const Gathered* gathered,
                 OpenRTM::PortStatus& status, bool& gone);
  bool anyDataListener() const;

  const std::string m_dataType;
  std::vector<std::unique_ptr<detail::OutPortConnector>> m_connectors;  // under m_writeMutex
  int m_bigEndianConnectors = 0;
  int m_asyncConnectors = 0;  // new / periodic
  int m_pullConnectors = 0;
  size_t m_directConnectors = 0;
  bool m_reentryReported = false;  // under m_writeMutex
  std::unique_ptr<detail::DroppedConnectors> m_dropped;
};
}  // namespace RTC
