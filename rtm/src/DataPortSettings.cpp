#include "DataPortSettings.h"

#include <rtm/NVUtil.h>

#include <coil/Properties.h>

#include <cmath>
#include <cstdlib>

namespace RTC
{
namespace detail
{
namespace
{
const char kEndianKey[] = "dataport.serializer.cdr.endian";
}

bool parseDouble(const std::string& text, double& value)
{
  const std::string t = coil::trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  value = std::strtod(t.c_str(), &end);
  return end != nullptr && *end == '\0' && std::isfinite(value);
}

bool readDataPortSettings(const SDOPackage::NVList& nv, DataPortSettings& settings, std::string& error)
{
  const std::string iface = coil::trim(NVUtil::toString(nv, "dataport.interface_type"));
  if (iface != "corba_cdr")
  {
    error = "connection refused: interface type '" + iface + "' is not supported (corba_cdr is)";
    return false;
  }
  const std::string flow = coil::trim(NVUtil::toString(nv, "dataport.dataflow_type"));
  if (flow != "push")
  {
    error = "connection refused: dataflow type '" + flow + "' is not supported (push is)";
    return false;
  }
  const std::string sub = coil::trim(NVUtil::toString(nv, "dataport.subscription_type"));
  if (sub.empty() || sub == "flush")
    settings.subscription = DataPortSettings::kFlush;
  else if (sub == "new")
    settings.subscription = DataPortSettings::kNew;
  else if (sub == "periodic")
    settings.subscription = DataPortSettings::kPeriodic;
  else
  {
    error = "connection refused: unknown subscription type '" + sub + "'";
    return false;
  }
  if (settings.subscription == DataPortSettings::kPeriodic)
  {
    const std::string rate = sideValue(nv, "outport", "publisher.push_rate");
    settings.push_rate_hz = 1000.0;
    if (!rate.empty() && (!parseDouble(rate, settings.push_rate_hz) || settings.push_rate_hz <= 0.0))
    {
      error = "connection refused: bad publisher.push_rate '" + rate + "'";
      return false;
    }
  }
  const coil::vstring endian = coil::split(NVUtil::toString(nv, kEndianKey), ",");
  const std::string first = endian.empty() ? std::string("little") : endian.front();
  if (first == "little")
    settings.little_endian = true;
  else if (first == "big")
    settings.little_endian = false;
  else
  {
    error = "connection refused: unknown cdr endian '" + first + "'";
    return false;
  }
  return true;
}

void addDefaultEndian(SDOPackage::NVList& nv)
{
  if (!NVUtil::isKey(nv, kEndianKey)) NVUtil::setString(nv, kEndianKey, "little,big");
}

std::string sideValue(const SDOPackage::NVList& nv, const std::string& side, const std::string& key)
{
  const std::string specific = "dataport." + side + "." + key;
  if (NVUtil::isKey(nv, specific)) return coil::trim(NVUtil::toString(nv, specific));
  return coil::trim(NVUtil::toString(nv, "dataport." + key));
}

std::string bareTypeName(const std::string& type)
{
  std::string t = coil::trim(type);
  if (t.compare(0, 4, "IDL:") == 0)
  {
    t = t.substr(4);
    const size_t colon = t.rfind(':');
    if (colon != std::string::npos) t = t.substr(0, colon);
  }
  const size_t slash = t.rfind('/');
  if (slash != std::string::npos) t = t.substr(slash + 1);
  const size_t scope = t.rfind("::");
  if (scope != std::string::npos) t = t.substr(scope + 2);
  return t;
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
}  // namespace RTC
