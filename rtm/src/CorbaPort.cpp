#include <rtm/CorbaPort.h>

#include <rtm/NVUtil.h>
#include <rtm/Settings.h>

namespace RTC
{
namespace
{
PortInterfaceProfile interfaceProfile(const char* instance_name, const char* type_name,
                                      PortInterfacePolarity polarity)
{
  PortInterfaceProfile iface;
  iface.instance_name = instance_name;
  iface.type_name = type_name;
  iface.polarity = polarity;
  return iface;
}
}  // namespace

CorbaPort::CorbaPort(const char* name) : PortBase(name)
{
  setProperty("port.port_type", "CorbaPort");
}

CorbaPort::~CorbaPort()
{
  deactivate();
}

bool CorbaPort::registerProvider(const char* instance_name, const char* type_name,
                                 PortableServer::ServantBase& provider)
{
  {
    std::lock_guard<std::mutex> lock(m_ifMutex);
    for (const Provider& p : m_providers)
      if (p.instance_name == instance_name && p.type_name == type_name) return false;
    m_providers.push_back(Provider{instance_name, type_name, &provider, PortableServer::ObjectId_var(), ""});
    if (!CORBA::is_nil(getPortRef())) activateProvider(m_providers.back());
  }
  appendInterface(interfaceProfile(instance_name, type_name, PROVIDED));
  return true;
}

bool CorbaPort::registerConsumer(const char* instance_name, const char* type_name,
                                 CorbaConsumerBase& consumer)
{
  {
    std::lock_guard<std::mutex> lock(m_ifMutex);
    for (const Consumer& c : m_consumers)
      if (c.instance_name == instance_name && c.type_name == type_name) return false;
    m_consumers.push_back(Consumer{instance_name, type_name, &consumer, ""});
  }
  appendInterface(interfaceProfile(instance_name, type_name, REQUIRED));
  return true;
}

void CorbaPort::activateProvider(Provider& p)
{
  p.id = poa()->activate_object(p.servant);
  CORBA::Object_var obj = poa()->id_to_reference(p.id);
  CORBA::String_var ior = orb()->object_to_string(obj);
  p.ior = ior.in();
}

void CorbaPort::activateInterfaces()
{
  std::lock_guard<std::mutex> lock(m_ifMutex);
  for (Provider& p : m_providers)
    if (p.ior.empty()) activateProvider(p);
}

void CorbaPort::deactivateInterfaces()
{
  std::lock_guard<std::mutex> lock(m_ifMutex);
  for (Provider& p : m_providers)
  {
    if (p.ior.empty()) continue;
    try
    {
      poa()->deactivate_object(p.id);
    }
    catch (const CORBA::Exception&)
    {
    }
    p.ior.clear();
  }
  for (Consumer& c : m_consumers)
  {
    c.consumer->releaseObject();
    c.connector_id.clear();
  }
}

ReturnCode_t CorbaPort::publishInterfaces(ConnectorProfile& profile)
{
  const std::string prefix = instanceName() + ".port." + name() + ".provided.";
  std::lock_guard<std::mutex> lock(m_ifMutex);
  for (const Provider& p : m_providers)
  {
    const std::string descriptor = p.type_name + "." + p.instance_name;
    NVUtil::setString(profile.properties, prefix + descriptor, p.ior);
    NVUtil::setString(profile.properties, "port." + descriptor, p.ior);
  }
  return RTC_OK;
}

ReturnCode_t CorbaPort::subscribeInterfaces(const ConnectorProfile& profile)
{
  const SDOPackage::NVList& nv = profile.properties;
  coil::Properties props;
  NVUtil::copyToProperties(props, nv);
  bool strict = false;
  try
  {
    strict = Settings(props).text("port.connection.strictness") == "strict";
  }
  catch (const SettingError& e)
  {
    report(std::string("connection refused: ") + e.what());
    return BAD_PARAMETER;
  }
  const std::string prefix = instanceName() + ".port." + name() + ".required.";
  std::lock_guard<std::mutex> lock(m_ifMutex);
  for (Consumer& c : m_consumers)
  {
    const std::string descriptor = c.type_name + "." + c.instance_name;
    std::string ior;
    const std::string required = prefix + descriptor;
    if (NVUtil::isKey(nv, required))
    {
      const std::string named = NVUtil::toString(nv, required);
      ior = named.compare(0, 4, "IOR:") == 0 ? named : NVUtil::toString(nv, named);
    }
    else
    {
      ior = NVUtil::toString(nv, "port." + descriptor);
    }
    CORBA::Object_var obj;
    if (!ior.empty())
    {
      try
      {
        obj = orb()->string_to_object(ior.c_str());
      }
      catch (const CORBA::Exception&)
      {
        obj = CORBA::Object::_nil();
      }
    }
    bool set = false;
    try
    {
      set = !CORBA::is_nil(obj) && c.consumer->setObject(obj);
    }
    catch (const CORBA::Exception&)
    {
      set = false;  // the provider could not be asked for its type
    }
    if (set)
    {
      c.connector_id = static_cast<const char*>(profile.connector_id);
    }
    else if (strict)
    {
      report("connection failed: no provider for required interface " + descriptor);
      return RTC_ERROR;
    }
  }
  return RTC_OK;
}

void CorbaPort::unsubscribeInterfaces(const ConnectorProfile& profile)
{
  std::lock_guard<std::mutex> lock(m_ifMutex);
  for (Consumer& c : m_consumers)
  {
    if (c.connector_id != static_cast<const char*>(profile.connector_id)) continue;
    c.consumer->releaseObject();
    c.connector_id.clear();
  }
}

bool CorbaPort::isCompatible(const PortProfile& peer, std::string& reason) const
{
  const std::string port_type = NVUtil::toString(peer.properties, "port.port_type");
  if (port_type == "CorbaPort") return true;
  reason = "it is a " + (port_type.empty() ? std::string("port of unknown type") : port_type) +
           ", not a CorbaPort";
  return false;
}
}  // namespace RTC
