#include "DataPortSettings.h"

#include <rtm/NVUtil.h>

#include <coil/Properties.h>


namespace RTC
{
namespace detail
{
namespace
{
const char kEndianKey[] = "dataport.serializer.cdr.endian";
}

// An entry already in the profile is kept.
void addDefaultEndian(SDOPackage::NVList& nv)
{
  if (!NVUtil::isKey(nv, kEndianKey)) NVUtil::setString(nv, kEndianKey, "little,big");
}

bool checkDataPeer(const PortProfile& peer, const char* wanted_type, const std::string& data_type,
                   std::string& reason)
{
  const std::string port_type = NVUtil::toString(peer.properties, "port.port_type");
  if (port_type != wanted_type)
  {
    reason = "it is a " + (port_type.empty() ? std::string("port of unknown type") : port_type) +
             ", not a " + wanted_type;
    return false;
  }
  const std::string peer_data = NVUtil::toString(peer.properties, "dataport.data_type");
  if (bareTypeName(peer_data) != bareTypeName(data_type))
  {
    reason = "data type " + peer_data + " does not match " + data_type;
    return false;
  }
  return true;
}
CORBA::Object_ptr profileObject(CORBA::ORB_ptr orb, const SDOPackage::NVList& nv, const char* ior_key,
                                const char* ref_key)
{
  const std::string ior = NVUtil::toString(nv, ior_key);
  try
  {
    if (!ior.empty())
    {
      CORBA::Object_var obj = orb->string_to_object(ior.c_str());
      if (!CORBA::is_nil(obj)) return obj._retn();
    }
  }
  catch (const CORBA::Exception&)
  {
  }
  return NVUtil::toObject(nv, ref_key);
}

ConnectorInfo connectorInfo(CORBA::ORB_ptr orb, const ConnectorProfile& profile)
{
  coil::vstring ports;
  for (CORBA::ULong i = 0; i < profile.ports.length(); ++i)
  {
    CORBA::String_var ior = orb->object_to_string(profile.ports[i]);
    ports.emplace_back(ior.in());
  }
  coil::Properties props;
  NVUtil::copyToProperties(props, profile.properties);
  return ConnectorInfo(profile.name, profile.connector_id, ports, props);
}
}  // namespace detail

// "IDL:RTC/TimedLong:1.0" loses its prefix, then ":1.0", then "RTC/", leaving "TimedLong". A name
// without any of these parts is only trimmed.
std::string bareTypeName(const std::string& type)
{
  std::string t = coil::trim(type);
  if (t.compare(0, 4, "IDL:") == 0)
  {
    t = t.substr(4);
    // The version is cut only from repository ids; in "RTC::TimedLong" the last colon belongs to
    // the scope, and cutting there would lose the name.
    const size_t colon = t.rfind(':');
    if (colon != std::string::npos) t = t.substr(0, colon);
  }
  const size_t slash = t.rfind('/');
  if (slash != std::string::npos) t = t.substr(slash + 1);
  const size_t scope = t.rfind("::");
  if (scope != std::string::npos) t = t.substr(scope + 2);
  return t;
}
}  // namespace RTC
