// What both data-port kinds do alike with a connector profile and a peer
// (the connector's policy itself is rtm/ConnectorPolicy.h).
#pragma once

#include <rtm/ConnectorListener.h>
#include <rtm/DataTypeName.h>

#include <string>

namespace RTC
{
namespace detail
{
// What both port kinds advertise they serve, in the middleware's form.
constexpr char kServedDataFlows[] = "push,pull";
constexpr char kServedInterfaces[] = "corba_cdr,direct";

// "dataport.serializer.cdr.endian" = "little,big" when absent.
void addDefaultEndian(SDOPackage::NVList& nv);
// Checks a peer data port: its port type must be `wanted_type` and its data
// type the same as `data_type`; false with `reason` otherwise.
bool checkDataPeer(const PortProfile& peer, const char* wanted_type, const std::string& data_type,
                   std::string& reason);
// The peer object a connector profile names: the stringified IOR under
// `ior_key`, else the object reference under `ref_key`, narrowed to `T`; nil
// when neither is usable.
CORBA::Object_ptr profileObject(CORBA::ORB_ptr orb, const SDOPackage::NVList& nv, const char* ior_key,
                                const char* ref_key);
template <class T>
typename T::_ptr_type profilePeer(CORBA::ORB_ptr orb, const SDOPackage::NVList& nv, const char* ior_key,
                                  const char* ref_key)
{
  CORBA::Object_var obj = profileObject(orb, nv, ior_key, ref_key);
  try
  {
    if (!CORBA::is_nil(obj)) return T::_narrow(obj);
  }
  catch (const CORBA::Exception&)
  {
  }
  return T::_nil();
}
// What listeners learn about the connector of `profile`.
ConnectorInfo connectorInfo(CORBA::ORB_ptr orb, const ConnectorProfile& profile);
}  // namespace detail
}  // namespace RTC
