#include <rtm/InPortBase.h>

#include <rtm/NVUtil.h>

#include "DataPortSettings.h"
#include "RtmInternal.h"

#include <chrono>
#include <cstdlib>

namespace RTC
{
namespace
{
const size_t kDefaultBufferLength = 8;
const size_t kMaxBufferLength = 65536;
const long kDefaultFanIn = 100;

std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }
}  // namespace

InPortCdrProvider::InPortCdrProvider(InPortBase& port, ConnectorInfo info, bool little_endian,
                                     FullPolicy full, double write_timeout_s)
    : m_port(port), m_info(std::move(info)), m_little(little_endian), m_full(full),
      m_writeTimeout(write_timeout_s)
{
}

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
    : PortBase(name), m_dataType(data_type), m_ring(kDefaultBufferLength),
      m_ringLittle(kDefaultBufferLength, true)
{
  setProperty("port.port_type", "DataInPort");
  setProperty("dataport.data_type", m_dataType);
  setProperty("dataport.subscription_type", "Any");
  setProperty("dataport.dataflow_type", "push");
  setProperty("dataport.interface_type", "corba_cdr");
}

InPortBase::~InPortBase() {}

bool InPortBase::isNew()
{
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

InPortBase::StoreResult InPortBase::store(const InPortCdrProvider& connector,
                                          const OpenRTM::CdrData& data, Sample& stored)
{
  std::unique_lock<std::mutex> lock(m_bufMutex);
  StoreResult result = kStored;
  if (m_count == m_ring.size())
  {
    switch (connector.fullPolicy())
    {
      case InPortCdrProvider::kOverwrite:
        m_ring[m_head].reset();
        m_head = (m_head + 1) % m_ring.size();
        --m_count;
        result = kOverwritten;
        break;
      case InPortCdrProvider::kDoNothing:
        return kFull;
      case InPortCdrProvider::kBlock:
        if (!m_bufCv.wait_for(lock, seconds(connector.writeTimeout()),
                              [&] { return m_count < m_ring.size(); }))
          return kTimeout;
        break;
    }
  }
  // Take over the buffer the ORB unmarshalled into; a colocated caller's
  // buffer (not ours to take) is copied.
  auto sample = std::make_shared<OpenRTM::CdrData>();
  OpenRTM::CdrData& source = const_cast<OpenRTM::CdrData&>(data);
  const CORBA::ULong max = source.maximum(), len = source.length();
  CORBA::Octet* buffer = source.get_buffer(1);
  if (buffer != nullptr)
    sample->replace(max, len, buffer, 1);
  else
    *sample = data;
  const size_t slot = (m_head + m_count) % m_ring.size();
  m_ring[slot] = sample;
  m_ringLittle[slot] = connector.littleEndian();
  ++m_count;
  stored = std::move(sample);
  lock.unlock();
  m_bufCv.notify_all();
  return result;
}

bool InPortBase::take(Sample& sample, bool& little_endian)
{
  if (m_connectorCount.load() == 0) return false;
  std::unique_lock<std::mutex> lock(m_bufMutex);
  if (m_count == 0)
  {
    switch (m_empty)
    {
      case kReadback:
        if (!m_last) return false;
        sample = m_last;
        little_endian = m_lastLittle;
        return true;
      case kReadNothing:
        lock.unlock();
        m_listeners.notify(ON_BUFFER_EMPTY, ConnectorInfo());
        return false;
      case kReadBlock:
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
  little_endian = m_ringLittle[m_head];
  m_head = (m_head + 1) % m_ring.size();
  --m_count;
  m_last = sample;
  m_lastLittle = little_endian;
  lock.unlock();
  m_bufCv.notify_all();
  return true;
}

void InPortBase::configureBuffer(size_t length, EmptyPolicy empty, double read_timeout_s)
{
  std::lock_guard<std::mutex> lock(m_bufMutex);
  m_empty = empty;
  m_readTimeout = read_timeout_s;
  if (length == m_ring.size()) return;
  // Keep the newest unread samples that fit.
  const size_t keep = std::min(length, m_count);
  std::vector<Sample> ring(length);
  std::vector<bool> little(length, true);
  for (size_t i = 0; i < keep; ++i)
  {
    const size_t from = (m_head + m_count - keep + i) % m_ring.size();
    ring[i] = std::move(m_ring[from]);
    little[i] = m_ringLittle[from];
  }
  m_ring.swap(ring);
  m_ringLittle.swap(little);
  m_head = 0;
  m_count = keep;
}

OpenRTM::PortStatus InPortBase::rejectMalformed(InPortCdrProvider& connector,
                                                const OpenRTM::CdrData& data)
{
  if (connector.firstMalformed())
    report("rejected a malformed sample (" + std::to_string(data.length()) + " bytes) on connector " +
           connector.info().id);
  return OpenRTM::PORT_ERROR;
}

void InPortBase::reportListenerFailure(InPortCdrProvider& connector)
{
  const std::string what = detail::describeCurrentException();
  if (connector.firstListenerFailure()) report("a data listener raised " + what);
}

ReturnCode_t InPortBase::publishInterfaces(ConnectorProfile& profile)
{
  SDOPackage::NVList& nv = profile.properties;
  detail::DataPortSettings settings;
  std::string error;
  if (!detail::readDataPortSettings(nv, settings, error))
  {
    report(error);
    return BAD_PARAMETER;
  }
  detail::addDefaultEndian(nv);

  double fan_in = kDefaultFanIn;
  const std::string fan_in_text = NVUtil::toString(nv, "dataport.inport.fan_in");
  if (!fan_in_text.empty() && !detail::parseDouble(fan_in_text, fan_in)) fan_in = kDefaultFanIn;
  if (static_cast<double>(m_connectorCount.load()) >= fan_in)
  {
    report("connection refused: fan-in limit of " + std::to_string(static_cast<long>(fan_in)) +
           " connectors reached");
    return PRECONDITION_NOT_MET;
  }

  size_t length = kDefaultBufferLength;
  const std::string length_text = detail::sideValue(nv, "inport", "buffer.length");
  double length_value = 0;
  if (!length_text.empty())
  {
    if (!detail::parseDouble(length_text, length_value) || length_value < 1 ||
        length_value > kMaxBufferLength || length_value != static_cast<double>(static_cast<size_t>(length_value)))
    {
      report("connection refused: bad buffer.length '" + length_text + "'");
      return BAD_PARAMETER;
    }
    length = static_cast<size_t>(length_value);
  }
  InPortCdrProvider::FullPolicy full = InPortCdrProvider::kOverwrite;
  const std::string full_text = detail::sideValue(nv, "inport", "buffer.write.full_policy");
  if (full_text == "do_nothing")
    full = InPortCdrProvider::kDoNothing;
  else if (full_text == "block")
    full = InPortCdrProvider::kBlock;
  else if (!full_text.empty() && full_text != "overwrite")
  {
    report("connection refused: bad buffer.write.full_policy '" + full_text + "'");
    return BAD_PARAMETER;
  }
  EmptyPolicy empty = kReadback;
  const std::string empty_text = detail::sideValue(nv, "inport", "buffer.read.empty_policy");
  if (empty_text == "do_nothing")
    empty = kReadNothing;
  else if (empty_text == "block")
    empty = kReadBlock;
  else if (!empty_text.empty() && empty_text != "readback")
  {
    report("connection refused: bad buffer.read.empty_policy '" + empty_text + "'");
    return BAD_PARAMETER;
  }
  double write_timeout = 1.0, read_timeout = 1.0;
  for (auto* t : {&write_timeout, &read_timeout})
  {
    const std::string key = t == &write_timeout ? "buffer.write.timeout" : "buffer.read.timeout";
    const std::string text = detail::sideValue(nv, "inport", key);
    if (!text.empty() && (!detail::parseDouble(text, *t) || *t < 0))
    {
      report("connection refused: bad " + key + " '" + text + "'");
      return BAD_PARAMETER;
    }
  }

  const ConnectorInfo info = detail::connectorInfo(orb(), profile);

  InPortCdrProvider* provider =
      new InPortCdrProvider(*this, info, settings.little_endian, full, write_timeout);
  ProviderEntry entry{provider, PortableServer::ObjectId_var()};
  entry.oid = poa()->activate_object(provider);
  provider->_remove_ref();  // the POA holds the servant from here on
  CORBA::Object_var obj = poa()->id_to_reference(entry.oid);
  CORBA::String_var ior = orb()->object_to_string(obj);
  NVUtil::setString(nv, "dataport.corba_cdr.inport_ior", ior.in());
  NVUtil::setObject(nv, "dataport.corba_cdr.inport_ref", obj);
  {
    std::lock_guard<std::mutex> lock(m_connMutex);
    m_providers.emplace(std::string(profile.connector_id), std::move(entry));
  }
  configureBuffer(length, empty, read_timeout);
  ++m_connectorCount;
  m_listeners.notify(ON_CONNECT, info);
  return RTC_OK;
}

ReturnCode_t InPortBase::subscribeInterfaces(const ConnectorProfile&)
{
  return RTC_OK;  // push: the out-port subscribes to this port's InPortCdr
}

void InPortBase::unsubscribeInterfaces(const ConnectorProfile& profile)
{
  ProviderEntry entry{nullptr, PortableServer::ObjectId_var()};
  {
    std::lock_guard<std::mutex> lock(m_connMutex);
    auto it = m_providers.find(std::string(profile.connector_id));
    if (it == m_providers.end()) return;
    entry.servant = it->second.servant;
    entry.oid = it->second.oid;
    m_providers.erase(it);
  }
  const ConnectorInfo info = entry.servant->info();
  --m_connectorCount;
  try
  {
    poa()->deactivate_object(entry.oid);
  }
  catch (const CORBA::Exception&)
  {
    // Already gone with the POA.
  }
  m_listeners.notify(ON_DISCONNECT, info);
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
  }
  for (auto& item : left)
  {
    try
    {
      poa()->deactivate_object(item.second.oid);
    }
    catch (const CORBA::Exception&)
    {
    }
  }
  m_connectorCount = 0;
}
}  // namespace RTC
