// The type-independent part of a data out-port: its push connectors (corba_cdr,
// or direct to an in-port of this process: the typed sample handed over
// without CDR or a system call) and their delivery. `flush` pushes
// synchronously inside write(); `new` and `periodic` queue it, before any
// flush connector is pushed, for a publisher thread per connector (the latest
// sample only, or a queue under push policy all, fifo or skip).
// Each push is bounded by the connector's push timeout
// ("dataport.push_timeout", seconds, default 0.25), so a peer that hangs
// holds a flush writer for at most that long per write. A connector whose
// peer is gone (TRANSIENT, COMM_FAILURE, OBJECT_NOT_EXIST) or
// has not answered for 1 s is dropped, reported once on standard error, and
// its peer told (notify_disconnect) as soon as it answers. Any other failure
// of a push (a sample over the ORB's message limit) fails that write only and
// is reported once per connector.
#pragma once

#include <rtm/ConnectorListener.h>
#include <rtm/PortBase.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace RTC
{
class OutPortConnector;
class DroppedConnectorNotices;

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
  // True when every connector is flush and little-endian and no data listener
  // wants the assembled sample: then pushGathered() may send it unassembled.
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

  // Serialises write() with itself and with connector changes; recursive so a
  // listener of a colocated in-port may write this port again.
  std::recursive_mutex m_writeMutex;
  int m_writeDepth = 0;  // nesting of write() on the holding thread
  ConnectorListeners m_listeners;

 private:
  void removeConnector(size_t index, bool drop_profile);
  // Removes a connector whose peer failed for good and tells the peer.
  void dropConnector(size_t index, const std::string& reason);
  bool pushEach(const cdrMemoryStream* little, const cdrMemoryStream* big, const Gathered* gathered,
                const void* value);
  bool anyDataListener() const;

  const std::string m_dataType;
  std::vector<std::unique_ptr<OutPortConnector>> m_connectors;  // under m_writeMutex
  int m_bigEndianConnectors = 0;
  int m_asyncConnectors = 0;  // new / periodic
  std::unique_ptr<DroppedConnectorNotices> m_notices;
  size_t m_directConnectors = 0;
};
}  // namespace RTC
