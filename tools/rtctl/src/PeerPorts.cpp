#include "PeerPorts.h"

#include <rtm/NVUtil.h>

namespace rtctl
{
PeerPort peerPort(const RtcClient& client, const std::string& spec, const char* wanted)
{
  PeerPort p;
  p.spec = spec;
  p.ref = client.port(spec);
  try
  {
    RTC::PortProfile_var profile = p.ref->get_port_profile();
    p.name = profile->name.in();
    p.data_type = NVUtil::toString(profile->properties, "dataport.data_type");
    const std::string kind = NVUtil::toString(profile->properties, "port.port_type");
    if (kind != wanted) throw RtcError(p.name + " is a " + (kind.empty() ? "port of no known kind" : kind) +
                                       ", not a " + wanted);
  }
  catch (const CORBA::SystemException& e)
  {
    throw RtcError(spec + ": the port does not answer (CORBA::" + e._name() + ")");
  }
  return p;
}

namespace
{
std::string bareTypeName(std::string t)
{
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
}  // namespace

bool sameDataType(const std::string& a, const std::string& b) { return bareTypeName(a) == bareTypeName(b); }

coil::Properties queuedSubscription(size_t buffer_length)
{
  coil::Properties props;
  props.setProperty("dataport.subscription_type", "new");
  props.setProperty("dataport.publisher.push_policy", "all");
  props.setProperty("dataport.outport.buffer.length", std::to_string(buffer_length));
  return props;
}
}  // namespace rtctl
