#include <rtm/InPortBase.h>

#include <rtm/NVUtil.h>
#include <rtm/OutPortBase.h>

#include "DataPortSettings.h"
#include "DroppedConnectors.h"
#include "PullConsumer.h"
#include "RtmInternal.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>

namespace RTC
{
namespace
{
// Gives the ring the length of a default policy until the first connector sets its own.
const size_t kDefaultBufferLength = ConnectorPolicy().buffer_length;

std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }
}  // namespace

InPortCdrProvider::InPortCdrProvider(InPortBase& port, ConnectorInfo info, const ConnectorPolicy& policy)
    : m_port(port), m_info(std::move(info)), m_policy(policy)
{
}

// An exception from the receiving side is turned into a status, so the sender gets an answer it
// can handle.
OpenRTM::PortStatus InPortCdrProvider::put(const OpenRTM::CdrData& data)
{
  try
  {
    return m_port.receive(*this, data);
  }
  catch (...)
  {
    return OpenRTM::UNKNOWN_ERROR;
  }
}

InPortBase::InPortBase(const char* name, const char* data_type)
    : PortBase(name), m_dataType(data_type), m_dropped(std::make_unique<detail::DroppedConnectors>()),
      m_ring(kDefaultBufferLength)
{
  setProperty("port.port_type", "DataInPort");
  setProperty("dataport.data_type", m_dataType);
  setProperty("dataport.subscription_type", "Any");
  setProperty("dataport.dataflow_type", detail::kServedDataFlows);
  setProperty("dataport.interface_type", detail::kServedInterfaces);
}

InPortBase::~InPortBase() {}

bool InPortBase::isNew()
{
  // As read(): with no connector left, what is still buffered is not taken,
  // so a reader looping while isNew() ends.
  if (m_connectorCount.load() == 0) return false;
  std::lock_guard<std::mutex> lock(m_bufMutex);
  return m_count > 0;
}

bool InPortBase::isEmpty()
{
  return !isNew();
}

void InPortBase::addConnectorListener(ConnectorListenerType type, ConnectorListener* listener,
                                      bool autoclean)
{
  m_listeners.add(type, listener, autoclean);
}

void InPortBase::removeConnectorListener(ConnectorListenerType type, ConnectorListener* listener)
{
  m_listeners.remove(type, listener);
}

// Called with the lock held; kStored and kOverwritten promise a free slot. With 4 slots, head 3
// and count 4, overwriting drops the sample in slot 3, moves the head to 0 and leaves count 3, so
// the next sample goes to (0 + 3) % 4 = 3.
InPortBase::StoreResult InPortBase::makeRoom(std::unique_lock<std::mutex>& lock,
                                             const InPortCdrProvider& connector)
{
  if (m_count < m_ring.size()) return kStored;
  switch (connector.fullPolicy())
  {
    case ConnectorPolicy::kOverwrite:
      m_ring[m_head] = Stored();
      m_head = (m_head + 1) % m_ring.size();
      --m_count;
      return kOverwritten;
    case ConnectorPolicy::kDoNothing:
      return kFull;
    case ConnectorPolicy::kBlock:
      // Waiting gives up the mutex, so that take() can free a slot. The ring's size is read again
      // at each check, as configureBuffer() may have changed it.
      if (!m_bufCv.wait_for(lock, seconds(connector.writeTimeout()), [&] { return m_count < m_ring.size(); }))
        return kTimeout;
      break;
  }
  return kStored;
}

// Needs a free slot, so makeRoom() comes first. The lock is released on return, and the caller
// must not touch the buffer afterwards. Waiting readers and writers share one condition variable;
// waking all of them makes sure that a reader is among them.
void InPortBase::append(std::unique_lock<std::mutex>& lock, Stored item)
{
  m_ring[(m_head + m_count) % m_ring.size()] = std::move(item);
  ++m_count;
  lock.unlock();
  m_bufCv.notify_all();
}

InPortBase::StoreResult InPortBase::store(const InPortCdrProvider& connector,
                                          const OpenRTM::CdrData& data, Sample& stored)
{
  std::unique_lock<std::mutex> lock(m_bufMutex);
  // Room is made before the data is touched, so a refused sample costs no copy and stays with the
  // caller.
  const StoreResult result = makeRoom(lock, connector);
  if (result == kFull || result == kTimeout) return result;
  // Take over the buffer the ORB unmarshalled into; a colocated caller's
  // buffer (not ours to take) is copied.
  auto sample = std::make_shared<OpenRTM::CdrData>();
  OpenRTM::CdrData& source = const_cast<OpenRTM::CdrData&>(data);
  // Both sizes must be read first, because get_buffer(1) takes the memory away and leaves the
  // sequence empty. It returns null when the sequence does not own its memory.
  const CORBA::ULong max = source.maximum(), len = source.length();
  CORBA::Octet* buffer = source.get_buffer(1);
  if (buffer != nullptr)
    sample->replace(max, len, buffer, 1);
  else
    *sample = data;
  // The caller gets a share of the same sample, which stays valid even if a reader takes it out of
  // the ring.
  stored = sample;
  append(lock, Stored{std::move(sample), nullptr, connector.littleEndian()});
  return result;
}

// Queues a typed value without serialized bytes, under the same rules for a full buffer as
// store().
InPortBase::StoreResult InPortBase::storeTyped(const InPortCdrProvider& connector, std::shared_ptr<const void> typed)
{
  std::unique_lock<std::mutex> lock(m_bufMutex);
  const StoreResult result = makeRoom(lock, connector);
  if (result == kFull || result == kTimeout) return result;
  append(lock, Stored{nullptr, std::move(typed), true});
  return result;
}

bool InPortBase::take(Stored& sample)
{
  if (m_connectorCount.load() == 0) return false;
  if (m_pullCount.load() > 0)
  {
    bool unread = false;
    {
      std::lock_guard<std::mutex> lock(m_bufMutex);
      unread = m_count > 0;
    }
    if (!unread && !pull()) return false;
  }
  std::unique_lock<std::mutex> lock(m_bufMutex);
  if (m_count == 0)
  {
    switch (m_empty)
    {
      case ConnectorPolicy::kReadback:
        if (!m_last.cdr && !m_last.typed) return false;
        sample = m_last;
        return true;
      case ConnectorPolicy::kReadNothing:
        lock.unlock();
        m_listeners.notify(ON_BUFFER_EMPTY, ConnectorInfo());
        return false;
      case ConnectorPolicy::kReadBlock:
        if (!m_bufCv.wait_for(lock, seconds(m_readTimeout), [&] { return m_count > 0; }))
        {
          lock.unlock();
          m_listeners.notify(ON_BUFFER_READ_TIMEOUT, ConnectorInfo());
          return false;
        }
        break;
    }
  }
  sample = std::move(m_ring[m_head]);
  m_ring[m_head] = Stored();
  m_head = (m_head + 1) % m_ring.size();
  --m_count;
  m_last = sample;
  lock.unlock();
  m_bufCv.notify_all();
  return true;
}

// Writes only the settings in which the shared buffer differs from what was asked. They go under
// "dataport.inport.", which ConnectorPolicy::read() prefers over the common keys for this side.
void InPortBase::describeSharedBuffer(const ConnectorPolicy& asked, SDOPackage::NVList& nv)
{
  std::lock_guard<std::mutex> lock(m_bufMutex);
  if (asked.buffer_length != m_ring.size())
    NVUtil::setString(nv, "dataport.inport.buffer.length", std::to_string(m_ring.size()));
  if (asked.empty_policy != m_empty)
    NVUtil::setString(nv, "dataport.inport.buffer.read.empty_policy", ConnectorPolicy::name(m_empty));
  if (asked.read_timeout_s != m_readTimeout)
  {
    char text[32];
    // to_chars() writes the shortest text that reads back as the same double, independent of the
    // locale.
    const auto end = std::to_chars(text, text + sizeof text, m_readTimeout).ptr;
    NVUtil::setString(nv, "dataport.inport.buffer.read.timeout", std::string(text, end));
  }
}

// The length must be at least 1, as positions are taken modulo the ring's size.
void InPortBase::configureBuffer(const ConnectorPolicy& policy)
{
  const size_t length = policy.buffer_length;
  std::lock_guard<std::mutex> lock(m_bufMutex);
  m_empty = policy.empty_policy;
  m_readTimeout = policy.read_timeout_s;
  if (length == m_ring.size()) return;
  // Keep the newest unread samples that fit.
  const size_t keep = std::min(length, m_count);
  std::vector<Stored> ring(length);
  // With 4 slots, head 1, count 3 and a new length of 2, keep is 2 and slots 2 and 3 are moved;
  // the oldest sample, in slot 1, is dropped. The order is kept and the head starts again at 0.
  for (size_t i = 0; i < keep; ++i) ring[i] = std::move(m_ring[(m_head + m_count - keep + i) % m_ring.size()]);
  m_ring.swap(ring);
  m_head = 0;
  m_count = keep;
}

// Each malformed sample is refused, but only the first per connector is reported, so a faulty
// sender can't flood the output.
OpenRTM::PortStatus InPortBase::rejectMalformed(InPortCdrProvider& connector,
                                                const OpenRTM::CdrData& data)
{
  if (connector.firstMalformed())
    report("rejected a malformed sample (" + std::to_string(data.length()) + " bytes) on connector " +
           connector.info().id);
  return OpenRTM::PORT_ERROR;
}

// Has to be called while an exception is being handled, since that is what it describes. Only the
// first failure per connector is reported.
void InPortBase::reportListenerFailure(InPortCdrProvider& connector)
{
  const std::string what = detail::describeCurrentException();
  if (connector.firstListenerFailure()) report("a data listener raised " + what);
}

ReturnCode_t InPortBase::publishInterfaces(ConnectorProfile& profile)
{
  SDOPackage::NVList& nv = profile.properties;
  ConnectorPolicy policy;
  std::string error;
  if (!ConnectorPolicy::read(nv, "inport", policy, error))
  {
    report(error);
    return BAD_PARAMETER;
  }
  detail::addDefaultEndian(nv);
  if (static_cast<long>(m_connectorCount.load()) >= policy.fan_in)
  {
    report("connection refused: fan-in limit of " + std::to_string(policy.fan_in) + " connectors reached");
    return PRECONDITION_NOT_MET;
  }

  // A direct connection needs a typed port, the out-port in this process and
  // flush delivery; one that cannot be made so is refused, not made otherwise.
  const bool direct = policy.interface_type == ConnectorPolicy::kDirect;
  if (direct)
  {
    std::string why;
    if (policy.subscription != ConnectorPolicy::kFlush)
      why = "a flush subscription";
    else if (!takesTypedSamples() || dynamic_cast<OutPortBase*>(localPeer(profile)) == nullptr)
      why = "both ports in this process";
    if (!why.empty())
    {
      report("connection refused: dataport.interface_type: 'direct' needs " + why);
      return BAD_PARAMETER;
    }
  }
  const bool pulled = policy.dataflow == ConnectorPolicy::kPull;
  // One connection at a time: the first connector of the port sets its
  // buffer, later ones share it and their profile says what they got.
  std::unique_lock<std::mutex> lock(m_connMutex);
  if (m_providers.empty())
    configureBuffer(policy);
  else
    describeSharedBuffer(policy, nv);
  const ConnectorInfo info = detail::connectorInfo(orb(), profile);

  InPortCdrProvider* provider = new InPortCdrProvider(*this, info, policy);
  ProviderEntry entry{provider, PortableServer::ObjectId_var(), nullptr, nullptr};
  if (direct)
  {
    entry.direct = std::make_shared<detail::DirectLink>();
    entry.direct->port = this;
    entry.direct->connector = provider;
  }
  else if (!pulled)  // pull: the out-port publishes, this port subscribes
  {
    entry.oid = poa()->activate_object(provider);
    entry.activated = true;
    provider->_remove_ref();  // the POA holds the servant from here on
    CORBA::Object_var obj = poa()->id_to_reference(entry.oid);
    CORBA::String_var ior = orb()->object_to_string(obj);
    NVUtil::setString(nv, "dataport.corba_cdr.inport_ior", ior.in());
    NVUtil::setObject(nv, "dataport.corba_cdr.inport_ref", obj);
  }
  m_providers.emplace(std::string(profile.connector_id), std::move(entry));
  ++m_connectorCount;
  lock.unlock();
  m_listeners.notify(ON_CONNECT, info);
  return RTC_OK;
}

ReturnCode_t InPortBase::subscribeInterfaces(const ConnectorProfile& profile)
{
  // push: the out-port subscribes to this port's InPortCdr.
  ConnectorPolicy policy;
  std::string error;
  if (!ConnectorPolicy::read(profile.properties, "inport", policy, error) || policy.dataflow != ConnectorPolicy::kPull)
    return RTC_OK;
  OpenRTM::OutPortCdr_var ref = detail::profilePeer<OpenRTM::OutPortCdr>(
      orb(), profile.properties, "dataport.corba_cdr.outport_ior", "dataport.corba_cdr.outport_ref");
  if (CORBA::is_nil(ref))
  {
    report("connection failed: the connector profile carries no usable out-port reference");
    return RTC_ERROR;
  }
  std::lock_guard<std::mutex> lock(m_connMutex);
  auto it = m_providers.find(std::string(profile.connector_id));
  if (it == m_providers.end()) return RTC_ERROR;
  it->second.pull = std::make_shared<detail::PullConsumer>(ref._retn(), it->second.servant, policy.push_timeout_s, getName());
  m_pulls.push_back(it->second.pull);
  ++m_pullCount;
  return RTC_OK;
}

bool InPortBase::pull()
{
  std::shared_ptr<detail::PullConsumer> consumer;
  {
    std::lock_guard<std::mutex> lock(m_connMutex);
    if (m_pulls.empty()) return false;
    consumer = m_pulls.front();
  }
  OpenRTM::CdrData_var data;
  OpenRTM::PortStatus status = OpenRTM::PORT_ERROR;
  switch (consumer->pull(data, status))
  {
    case detail::PeerWatch::Outcome::kAnswered:
      return status == OpenRTM::PORT_OK && receive(consumer->connector(), data.in()) == OpenRTM::PORT_OK;
    case detail::PeerWatch::Outcome::kGone:
      dropPull(consumer);
      return false;
    default:
      return false;
  }
}

void InPortBase::dropPull(const std::shared_ptr<detail::PullConsumer>& consumer)
{
  const ConnectorInfo info = consumer->connector().info();
  ProviderEntry entry{nullptr, PortableServer::ObjectId_var(), nullptr, nullptr};
  {
    std::lock_guard<std::mutex> lock(m_connMutex);
    auto it = m_providers.find(info.id);
    if (it == m_providers.end() || it->second.pull != consumer) return;  // gone meanwhile
    entry = std::move(it->second);
    m_providers.erase(it);
    m_pulls.erase(std::find(m_pulls.begin(), m_pulls.end(), consumer));
    --m_pullCount;
  }
  report("connector " + info.id + " dropped: " + consumer->goneReason());
  --m_connectorCount;
  release(entry);
  dropConnectorProfile(info.id);
  m_listeners.notify(ON_DISCONNECT, info);
  m_dropped->notify(orb(), info);
}

void InPortBase::unsubscribeInterfaces(const ConnectorProfile& profile)
{
  ProviderEntry entry{nullptr, PortableServer::ObjectId_var(), nullptr, nullptr};
  {
    std::lock_guard<std::mutex> lock(m_connMutex);
    auto it = m_providers.find(std::string(profile.connector_id));
    if (it == m_providers.end()) return;
    entry = std::move(it->second);
    m_providers.erase(it);
    if (entry.pull)
    {
      m_pulls.erase(std::find(m_pulls.begin(), m_pulls.end(), entry.pull));
      --m_pullCount;
    }
  }
  const ConnectorInfo info = entry.servant->info();
  --m_connectorCount;
  release(entry);
  m_listeners.notify(ON_DISCONNECT, info);
}

void InPortBase::release(ProviderEntry& entry)
{
  if (entry.activated)
  {
    try
    {
      poa()->deactivate_object(entry.oid);
    }
    catch (const CORBA::Exception&)
    {
      // Already gone with the POA.
    }
    return;
  }
  if (entry.direct)
  {
    std::lock_guard<std::recursive_mutex> lock(entry.direct->mutex);  // waits for a delivery
    entry.direct->port = nullptr;
    entry.direct->connector = nullptr;
  }
  entry.pull.reset();  // a read in progress keeps the servant until it returns
  entry.servant->_remove_ref();
}

// Gives null for an unknown id and for connectors made through CORBA. The shared pointer keeps the
// link itself alive after the port has let go of it.
std::shared_ptr<detail::DirectLink> InPortBase::directLink(const std::string& id)
{
  std::lock_guard<std::mutex> lock(m_connMutex);
  auto it = m_providers.find(id);
  return it == m_providers.end() ? nullptr : it->second.direct;
}

// False means that the link has been cut, with status left alone; true means that status holds the
// outcome, even if delivery failed. A null value selects the serialized form, and then cdr must
// not be null.
bool detail::DirectLink::deliver(const void* value, const cdrMemoryStream* cdr, OpenRTM::PortStatus& status)
{
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (port == nullptr) return false;
  try
  {
    if (value != nullptr)
    {
      status = port->receiveDirect(*connector, value);
    }
    else
    {
      // Wraps the stream's bytes without owning them (the final 0), so store() can't take the
      // memory over and copies it.
      const OpenRTM::CdrData bytes(cdr->bufSize(), cdr->bufSize(), static_cast<CORBA::Octet*>(cdr->bufPtr()), 0);
      status = port->receive(*connector, bytes);
    }
  }
  catch (...)
  {
    status = OpenRTM::UNKNOWN_ERROR;
  }
  return true;
}

bool InPortBase::isCompatible(const PortProfile& peer, std::string& reason) const
{
  return detail::checkDataPeer(peer, "DataOutPort", m_dataType, reason);
}

void InPortBase::deactivateInterfaces()
{
  std::map<std::string, ProviderEntry> left;
  {
    std::lock_guard<std::mutex> lock(m_connMutex);
    left.swap(m_providers);
    m_pulls.clear();
    m_pullCount = 0;
  }
  for (auto& item : left) release(item.second);
  m_connectorCount = 0;
  m_dropped->stop();
}
}  // namespace RTC
