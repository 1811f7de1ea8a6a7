/*
 * Turns a "<comp>:<port>" into a port reference with its profile data, refusing a port of the
 * wrong kind, and builds the properties for a queued subscription.
 */
#include "PeerPorts.h"

#include <rtm/NVUtil.h>

namespace rtctl
{
PeerPort peerPort(const RtcClient& client, const std::string& spec, const char* wanted)
{
  PeerPort p;
  p.spec = spec;
  // Looked up outside the try, so an error from the lookup reaches the caller as it is; only a
  // system exception from reading the profile is reworded as an RtcError.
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

coil::Properties queuedSubscription(size_t buffer_length)
{
  coil::Properties props;
  props.setProperty("dataport.subscription_type", "new");
  props.setProperty("dataport.publisher.push_policy", "all");
  props.setProperty("dataport.outport.buffer.length", std::to_string(buffer_length));
  return props;
}
}  // namespace rtctl
