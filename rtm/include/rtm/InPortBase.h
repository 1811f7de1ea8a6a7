// The type-independent part of a data in-port: one ring buffer shared by all
// its connectors, one InPortCdr servant per push connector (corba_cdr), the
// pull connectors' consumers, the buffer policies of each connector, and the
// listener lists.
//
// Pull (corba_cdr): while the buffer holds no unread sample, read() makes one
// get() on the port's first pull connector, on the caller's thread, and takes
// what it answers through the buffer (checked, stored, listeners called as on
// a push, so isNew() stays false on a port that only pulls). An empty answer
// gives false. A peer that is gone or has not answered for 1 s is dropped
// with one line; a get that times out or an answer that cannot be received
// is reported once and gives false.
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
class PullConsumer;
class DroppedConnectors;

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
// direct or pull connector has one too, never activated, for its info, policy
// and report-once flags.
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

  // The ON_BUFFER_WRITE data listeners run as runs of `step`, a component's
  // data-triggered step (rtm/DataTriggeredStep.h); null: on their own.
  void setStepGate(StepGate* step) { m_listeners.setStep(step); }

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
  // The oldest unread sample (pulled first when the port has pull connectors
  // and nothing unread), or under readback the last one read again. False
  // when no connector exists or no sample is available.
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
  // One get() on the first pull connector, its answer stored in the buffer;
  // false when nothing was stored.
  bool pull();
  // Removes the connector of `consumer`, whose peer failed for good, and
  // tells its peers.
  void dropPull(const std::shared_ptr<detail::PullConsumer>& consumer);

  const std::string m_dataType;

  struct ProviderEntry
  {
    InPortCdrProvider* servant;  // owned by the POA once activated; by the entry when direct or pull
    PortableServer::ObjectId_var oid;
    std::shared_ptr<detail::DirectLink> direct;  // direct connectors only
    std::shared_ptr<detail::PullConsumer> pull;   // pull connectors only
    bool activated = false;                      // push over corba_cdr: `servant` is the POA's
  };
  // Detaches a direct connector's link, lets a pull connector's consumer go,
  // and drops the servant, or deactivates the servant of a push connector.
  void release(ProviderEntry& entry);
  std::mutex m_connMutex;  // m_providers
  std::map<std::string, ProviderEntry> m_providers;  // by connector id
  std::vector<std::shared_ptr<detail::PullConsumer>> m_pulls;  // in connection order, under m_connMutex
  std::atomic<size_t> m_connectorCount{0};
  std::atomic<size_t> m_pullCount{0};
  std::unique_ptr<detail::DroppedConnectors> m_dropped;  // notices of dropped pull connectors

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
