// The type-independent part of a data in-port: one ring buffer shared by all
// its connectors, one InPortCdr servant per connector (push, corba_cdr), the
// buffer policies of each connector, and the listener lists.
//
// Buffer policy per connector (rtm/ConnectorPolicy.h): the write side is the
// connector's own; the length and the read side are the buffer's, set by the
// connector that finds the port unconnected. A later connector shares that
// buffer as it is, so it can neither lengthen the queue a reader relies on
// nor change its empty policy; where it asked for other values, its profile
// gets the ones in force as "dataport.inport.buffer.*" entries.
#pragma once

#include <rtm/ConnectorListener.h>
#include <rtm/ConnectorPolicy.h>
#include <rtm/PortBase.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace RTC
{
class InPortBase;
class InPortCdrProvider;
class OutPortBase;

namespace detail
{
// The in-port end of a direct connection (both ports in this process), held
// by the out-port's connector. A delivery runs under `mutex`; the in-port
// detaches, waiting for a delivery in progress, before it lets the connector go.
struct DirectLink
{
  std::recursive_mutex mutex;
  InPortBase* port = nullptr;  // null once detached
  InPortCdrProvider* connector = nullptr;

  // Hands `value` (of the ports' data type) to the in-port's buffer and
  // listeners, or, when `value` is null, the little-endian sample `cdr`;
  // false, with `status` untouched, once the in-port has detached.
  bool deliver(const void* value, const cdrMemoryStream* cdr, OpenRTM::PortStatus& status);
};
}  // namespace detail

// The InPortCdr servant of one connector: hands every put() to its port. A
// direct connector has one too, never activated, for its info and policy.
class InPortCdrProvider : public virtual POA_OpenRTM::InPortCdr,
                          public virtual PortableServer::RefCountServantBase
{
 public:
  InPortCdrProvider(InPortBase& port, ConnectorInfo info, const ConnectorPolicy& policy);
  OpenRTM::PortStatus put(const OpenRTM::CdrData& data) override;

  const ConnectorInfo& info() const { return m_info; }
  bool littleEndian() const { return m_policy.little_endian; }
  ConnectorPolicy::FullPolicy fullPolicy() const { return m_policy.full_policy; }
  double writeTimeout() const { return m_policy.write_timeout_s; }
  // True the first time only: malformed samples are reported once per connector.
  bool firstMalformed() { return !m_malformedSeen.exchange(true); }
  bool firstListenerFailure() { return !m_listenerFailed.exchange(true); }

 private:
  InPortBase& m_port;
  const ConnectorInfo m_info;
  const ConnectorPolicy m_policy;
  std::atomic<bool> m_malformedSeen{false};
  std::atomic<bool> m_listenerFailed{false};
};

class InPortBase : public PortBase
{
 public:
  typedef std::shared_ptr<const OpenRTM::CdrData> Sample;

  // `data_type` is the repository id of the sample struct.
  InPortBase(const char* name, const char* data_type);
  virtual ~InPortBase();

  // Unread samples exist that read() would take (nothing is consumed): false
  // with no connector, as read() is.
  bool isNew();
  bool isEmpty();

  void addConnectorListener(ConnectorListenerType type, ConnectorListener* listener,
                            bool autoclean = true);
  void removeConnectorListener(ConnectorListenerType type, ConnectorListener* listener);

 protected:
  friend class InPortCdrProvider;
  friend class OutPortBase;
  friend struct detail::DirectLink;

  // Runs on the delivering thread: decodes (and so validates) the sample, stores
  // it and calls the listeners. Implemented by InPort<T>.
  virtual OpenRTM::PortStatus receive(InPortCdrProvider& connector, const OpenRTM::CdrData& data) = 0;
  // The same for a sample of this port's data type written by an out-port of
  // this process (a direct connector): stored as a typed copy, no CDR. Ports
  // without a data type of their own (tools) take no direct connections.
  virtual bool takesTypedSamples() const { return false; }
  virtual OpenRTM::PortStatus receiveDirect(InPortCdrProvider&, const void*) { return OpenRTM::PORT_ERROR; }

  // One buffered sample: the CDR bytes as they arrived, or a typed copy
  // (direct connectors).
  struct Stored
  {
    Sample cdr;
    std::shared_ptr<const void> typed;
    bool little_endian = true;
  };

  enum StoreResult { kStored, kOverwritten, kFull, kTimeout };
  // Puts `data` into the ring buffer under the connector's full policy; the
  // stored sample (null unless stored) is returned through `stored`. May take
  // over `data`'s buffer.
  StoreResult store(const InPortCdrProvider& connector, const OpenRTM::CdrData& data, Sample& stored);
  // Puts a typed copy into the ring buffer under the connector's full policy.
  StoreResult storeTyped(const InPortCdrProvider& connector, std::shared_ptr<const void> typed);
  // The oldest unread sample, or under readback the last one read again.
  // False when no connector exists or no sample is available.
  bool take(Stored& sample);
  // The report line and listener for a rejected sample; returns PORT_ERROR.
  OpenRTM::PortStatus rejectMalformed(InPortCdrProvider& connector, const OpenRTM::CdrData& data);
  // A listener threw: one line per connector, the delivery itself succeeded.
  void reportListenerFailure(InPortCdrProvider& connector);

  ReturnCode_t publishInterfaces(ConnectorProfile& profile) override;
  ReturnCode_t subscribeInterfaces(const ConnectorProfile& profile) override;
  void unsubscribeInterfaces(const ConnectorProfile& profile) override;
  bool isCompatible(const PortProfile& peer, std::string& reason) const override;
  void deactivateInterfaces() override;

  ConnectorListeners m_listeners;

 private:
  void configureBuffer(const ConnectorPolicy& policy);
  // Adds to `nv` the buffer values in force that differ from those `asked`.
  void describeSharedBuffer(const ConnectorPolicy& asked, SDOPackage::NVList& nv);
  // Makes room for one sample under the connector's full policy (m_bufMutex held).
  StoreResult makeRoom(std::unique_lock<std::mutex>& lock, const InPortCdrProvider& connector);
  // Appends `item`, then wakes a blocked reader (m_bufMutex held, released).
  void append(std::unique_lock<std::mutex>& lock, Stored item);
  // The direct link of connector `id`, or null (not direct, or unknown).
  std::shared_ptr<detail::DirectLink> directLink(const std::string& id);

  const std::string m_dataType;

  struct ProviderEntry
  {
    InPortCdrProvider* servant;  // owned by the POA once activated; by the entry when direct
    PortableServer::ObjectId_var oid;
    std::shared_ptr<detail::DirectLink> direct;  // direct connectors only
  };
  // Detaches a direct connector's link and drops its servant, or deactivates
  // the servant of a corba_cdr connector.
  void release(ProviderEntry& entry);
  std::mutex m_connMutex;  // m_providers
  std::map<std::string, ProviderEntry> m_providers;  // by connector id
  std::atomic<size_t> m_connectorCount{0};

  std::mutex m_bufMutex;  // everything below
  std::condition_variable m_bufCv;
  std::vector<Stored> m_ring;
  size_t m_head = 0;   // oldest unread slot
  size_t m_count = 0;  // unread samples
  Stored m_last;       // last sample read (readback)
  ConnectorPolicy::EmptyPolicy m_empty = ConnectorPolicy::kReadback;
  double m_readTimeout = 1.0;
};
}  // namespace RTC
