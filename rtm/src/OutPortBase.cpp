#include <rtm/OutPortBase.h>

#include <rtm/ConnectorPolicy.h>
#include <rtm/InPortBase.h>
#include <rtm/NVUtil.h>

#include "DataPortSettings.h"
#include "DroppedConnectors.h"
#include "OutPortConnector.h"

namespace RTC
{
using detail::OutPortConnector;
using detail::PeerLink;

namespace
{

OutPortBase::Gathered whole(const cdrMemoryStream& sample)
{
  return OutPortBase::Gathered{static_cast<const CORBA::Octet*>(sample.bufPtr()),
                               static_cast<CORBA::ULong>(sample.bufSize()), nullptr, 0};
}

// The publisher of a flush connector whose peer does not answer: the latest
// sample only, pushed from its own thread.
ConnectorPolicy silentFlushPolicy(ConnectorPolicy policy)
{
  policy.subscription = ConnectorPolicy::kNew;
  policy.push_policy = ConnectorPolicy::kPushNew;
  policy.handover_timeout_s = 0.0;
  policy.oneway = false;
  return policy;
}
}  // namespace

OutPortBase::OutPortBase(const char* name, const char* data_type)
    : PortBase(name), m_dataType(data_type), m_dropped(std::make_unique<detail::DroppedConnectors>())
{
  setProperty("port.port_type", "DataOutPort");
  setProperty("dataport.data_type", m_dataType);
  setProperty("dataport.subscription_type", "flush,new,periodic");
  setProperty("dataport.dataflow_type", detail::kServedDataFlows);
  setProperty("dataport.interface_type", detail::kServedInterfaces);
}

OutPortBase::~OutPortBase() {}

void OutPortBase::addConnectorDataListener(ConnectorDataListenerType type,
                                           ConnectorDataListener* listener, bool autoclean)
{
  m_listeners.addData(type, listener, nullptr, autoclean);
}

void OutPortBase::removeConnectorDataListener(ConnectorDataListenerType type,
                                              ConnectorDataListener* listener)
{
  m_listeners.removeData(type, listener);
}

void OutPortBase::addConnectorListener(ConnectorListenerType type, ConnectorListener* listener,
                                       bool autoclean)
{
  m_listeners.add(type, listener, autoclean);
}

void OutPortBase::removeConnectorListener(ConnectorListenerType type, ConnectorListener* listener)
{
  m_listeners.remove(type, listener);
}


bool OutPortBase::anyDataListener() const
{
  for (int type = 0; type < CONNECTOR_DATA_LISTENER_NUM; ++type)
    if (m_listeners.hasData(static_cast<ConnectorDataListenerType>(type))) return true;
  return false;
}

bool OutPortBase::canGather() const
{
  return m_bigEndianConnectors == 0 && m_asyncConnectors == 0 && m_pullConnectors == 0 && !anyDataListener();
}

bool OutPortBase::needsCdr() const
{
  return m_directConnectors < m_connectors.size() || anyDataListener();
}

bool OutPortBase::pushAll(const cdrMemoryStream& little, const cdrMemoryStream* big, const void* value)
{
  return pushEach(&little, big, nullptr, value);
}

bool OutPortBase::pushGathered(const Gathered& sample, const void* value)
{
  return pushEach(nullptr, nullptr, &sample, value);
}

bool OutPortBase::pushDirect(const void* value)
{
  return pushEach(nullptr, nullptr, nullptr, value);
}

bool OutPortBase::refuseReentry()
{
  if (!m_reentryReported)
  {
    m_reentryReported = true;
    report("write refused: it came back to this port through a synchronous connection (sample dropped)");
  }
  return false;
}

bool OutPortBase::pushEach(const cdrMemoryStream* little, const cdrMemoryStream* big, const Gathered* gathered,
                           const void* value)
{
  bool ok = true;
  // Queued and pulled connectors first: they take the sample as it is
  // written, not after the synchronous pushes (and the chains they run) have
  // returned. A pull connector's listeners run when the peer gets the sample.
  if (m_asyncConnectors > 0 || m_pullConnectors > 0)
  {
    for (const std::unique_ptr<OutPortConnector>& queued : m_connectors)
    {
      OutPortConnector& c = *queued;
      if ((!c.queued() && c.pull == nullptr) || c.gone()) continue;
      const cdrMemoryStream* sample = (c.policy.little_endian || big == nullptr) ? little : big;
      if (c.pull != nullptr)
      {
        c.pull->store(whole(*sample));
        continue;
      }
      m_listeners.notifyRaw(ON_SEND, c.info, *sample);
      c.publisher->offer(whole(*sample));
    }
  }
  for (size_t i = 0; i < m_connectors.size();)
  {
    OutPortConnector& c = *m_connectors[i];
    if (c.gone())
    {
      m_listeners.notify(ON_SENDER_ERROR, c.info);
      dropConnector(i, c.link->goneReason());
      ok = false;
      continue;
    }
    if (c.queued() || c.pull != nullptr)
    {
      ++i;
      continue;
    }
    // Gathered samples go only to flush connectors of ports without data
    // listeners; with direct connectors alone nothing is marshalled.
    const cdrMemoryStream* sample =
        little == nullptr ? nullptr : (c.policy.little_endian || big == nullptr) ? little : big;
    if (sample != nullptr) m_listeners.notifyRaw(ON_SEND, c.info, *sample);
    OpenRTM::PortStatus status = OpenRTM::PORT_OK;
    bool gone = false;
    const bool delivered = c.direct ? c.direct->deliver(value, little, status)
                                    : pushFlush(c, sample, gathered, status, gone);
    if (!delivered)
    {
      ok = false;
      if (c.direct || gone)
      {
        m_listeners.notify(ON_SENDER_ERROR, c.info);
        dropConnector(i, c.direct ? "its in-port is gone" : c.link->goneReason());
        continue;
      }
      ++i;
      continue;
    }
    if (status != OpenRTM::PORT_OK) ok = false;
    if (sample != nullptr)
    {
      switch (status)
      {
        case OpenRTM::PORT_OK:
          m_listeners.notifyRaw(ON_RECEIVED, c.info, *sample);
          break;
        case OpenRTM::BUFFER_FULL:
          m_listeners.notifyRaw(ON_RECEIVER_FULL, c.info, *sample);
          break;
        case OpenRTM::BUFFER_TIMEOUT:
          m_listeners.notifyRaw(ON_RECEIVER_TIMEOUT, c.info, *sample);
          break;
        default:
          m_listeners.notifyRaw(ON_RECEIVER_ERROR, c.info, *sample);
          break;
      }
    }
    ++i;
  }
  return ok;
}

bool OutPortBase::pushFlush(OutPortConnector& c, const cdrMemoryStream* sample, const Gathered* gathered,
                            OpenRTM::PortStatus& status, bool& gone)
{
  if (c.publisher && !c.publisher->claim())
  {
    // The peer has not answered since a push timed out: the publisher pushes
    // the latest sample, the writer does not wait.
    c.publisher->offer(sample != nullptr ? whole(*sample) : *gathered);
    return false;
  }
  const PeerLink::Outcome outcome =
      sample != nullptr ? c.link->push(static_cast<const CORBA::Octet*>(sample->bufPtr()),
                                       static_cast<CORBA::ULong>(sample->bufSize()), status)
                        : c.link->push(*gathered, status);
  if (c.publisher) c.publisher->release();
  if (outcome == PeerLink::Outcome::kAnswered) return true;
  m_listeners.notify(ON_SENDER_ERROR, c.info);
  gone = outcome == PeerLink::Outcome::kGone;
  if (outcome == PeerLink::Outcome::kSilent && !c.publisher)
    c.publisher = std::make_unique<detail::QueuedPublisher>(*c.link, silentFlushPolicy(c.policy));
  return false;
}

void OutPortBase::dropConnector(size_t index, const std::string& reason)
{
  const ConnectorInfo info = m_connectors[index]->info;
  report("connector " + info.id + " dropped: " + reason);
  removeConnector(index, true);
  m_dropped->notify(orb(), info);
}

void OutPortBase::removeConnector(size_t index, bool drop_profile)
{
  std::unique_ptr<OutPortConnector> c = std::move(m_connectors[index]);
  m_connectors.erase(m_connectors.begin() + static_cast<long>(index));
  if (!c->policy.little_endian) --m_bigEndianConnectors;
  if (c->policy.subscription != ConnectorPolicy::kFlush) --m_asyncConnectors;
  if (c->direct) --m_directConnectors;
  if (c->pull != nullptr)
  {
    --m_pullConnectors;
    c->pull->detach();
    try
    {
      poa()->deactivate_object(c->pull_oid);
    }
    catch (const CORBA::Exception&)
    {
      // Already gone with the POA.
    }
  }
  if (drop_profile) dropConnectorProfile(c->info.id);
  m_listeners.notify(ON_DISCONNECT, c->info);
  if (c->publisher) c->publisher->stop();
  m_dropped->release(std::move(c));
}

ReturnCode_t OutPortBase::publishInterfaces(ConnectorProfile& profile)
{
  ConnectorPolicy policy;
  std::string error;
  if (!ConnectorPolicy::read(profile.properties, "outport", policy, error))
  {
    report(error);
    return BAD_PARAMETER;
  }
  detail::addDefaultEndian(profile.properties);
  if (policy.dataflow != ConnectorPolicy::kPull) return RTC_OK;  // push: the in-port publishes, this port subscribes
  if (policy.interface_type == ConnectorPolicy::kDirect) return BAD_PARAMETER;  // refused by read() already

  // Pull: this port serves the connector's OutPortCdr.
  const ConnectorInfo info = detail::connectorInfo(orb(), profile);
  auto connector = std::make_unique<OutPortConnector>(info, policy);
  connector->pull = new detail::OutPortCdrProvider(info, policy, m_listeners);
  connector->pull_oid = poa()->activate_object(connector->pull);  // the POA and the connector hold it
  CORBA::Object_var obj = poa()->id_to_reference(connector->pull_oid);
  CORBA::String_var ior = orb()->object_to_string(obj);
  NVUtil::setString(profile.properties, "dataport.corba_cdr.outport_ior", ior.in());
  NVUtil::setObject(profile.properties, "dataport.corba_cdr.outport_ref", obj);
  std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
  m_connectors.push_back(std::move(connector));
  ++m_pullConnectors;
  return RTC_OK;
}

ReturnCode_t OutPortBase::subscribeInterfaces(const ConnectorProfile& profile)
{
  const SDOPackage::NVList& nv = profile.properties;
  ConnectorPolicy policy;
  std::string error;
  if (!ConnectorPolicy::read(nv, "outport", policy, error))
  {
    report(error);
    return BAD_PARAMETER;
  }
  if (policy.dataflow == ConnectorPolicy::kPull)
  {
    // Published already; the in-port subscribes to this port's OutPortCdr.
    m_listeners.notify(ON_CONNECT, detail::connectorInfo(orb(), profile));
    return RTC_OK;
  }
  std::shared_ptr<detail::DirectLink> direct;
  OpenRTM::InPortCdr_var ref;
  if (policy.interface_type == ConnectorPolicy::kDirect)
  {
    // The in-port made the connection direct: it is served in this process.
    InPortBase* in = dynamic_cast<InPortBase*>(localPeer(profile));
    if (in != nullptr) direct = in->directLink(static_cast<const char*>(profile.connector_id));
    if (!direct)
    {
      report("connection failed: the in-port of the direct connector is not in this process");
      return RTC_ERROR;
    }
  }
  else
  {
    ref = detail::profilePeer<OpenRTM::InPortCdr>(orb(), nv, "dataport.corba_cdr.inport_ior",
                                                  "dataport.corba_cdr.inport_ref");
    if (CORBA::is_nil(ref))
    {
      report("connection failed: the connector profile carries no usable in-port reference");
      return RTC_ERROR;
    }
  }

  const ConnectorInfo info = detail::connectorInfo(orb(), profile);
  auto connector = std::make_unique<OutPortConnector>(info, policy);
  connector->direct = direct;
  if (!direct)
  {
    connector->link = std::make_unique<PeerLink>(ref._retn(), info.id, policy.push_timeout_s, getName());
    if (connector->queued()) connector->publisher = std::make_unique<detail::QueuedPublisher>(*connector->link, policy);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
    m_connectors.push_back(std::move(connector));
    if (!policy.little_endian) ++m_bigEndianConnectors;
    if (policy.subscription != ConnectorPolicy::kFlush) ++m_asyncConnectors;
    if (direct) ++m_directConnectors;
  }
  m_listeners.notify(ON_CONNECT, info);
  return RTC_OK;
}

void OutPortBase::unsubscribeInterfaces(const ConnectorProfile& profile)
{
  std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
  for (size_t i = 0; i < m_connectors.size(); ++i)
  {
    if (m_connectors[i]->info.id == static_cast<const char*>(profile.connector_id))
    {
      removeConnector(i, false);
      return;
    }
  }
}

bool OutPortBase::isCompatible(const PortProfile& peer, std::string& reason) const
{
  return detail::checkDataPeer(peer, "DataInPort", m_dataType, reason);
}

void OutPortBase::deactivateInterfaces()
{
  {
    std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
    while (!m_connectors.empty()) removeConnector(m_connectors.size() - 1, false);
  }
  m_dropped->stop();
}
}  // namespace RTC
