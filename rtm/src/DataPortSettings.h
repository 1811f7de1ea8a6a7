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
// What listeners learn about the connector of `profile`.
ConnectorInfo connectorInfo(CORBA::ORB_ptr orb, const ConnectorProfile& profile);
}  // namespace detail
}  // namespace RTC
