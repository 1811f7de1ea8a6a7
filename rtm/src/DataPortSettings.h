// The connector-profile keys both data-port kinds read: transport, endian,
// subscription and the side-specific buffer and publisher keys.
#pragma once

#include <rtm/ConnectorListener.h>

#include <string>

namespace RTC
{
namespace detail
{
struct DataPortSettings
{
  enum Subscription { kFlush, kNew, kPeriodic };
  bool little_endian = true;
  Subscription subscription = kFlush;
  double push_rate_hz = 0.0;  // periodic only
};

// Reads and checks the transport keys; false with `error` (one line) when the
// connection cannot be served: interface type other than corba_cdr, dataflow
// other than push, unknown subscription or endian, bad push rate.
bool readDataPortSettings(const SDOPackage::NVList& nv, DataPortSettings& settings,
                          std::string& error);
// "dataport.serializer.cdr.endian" = "little,big" when absent.
void addDefaultEndian(SDOPackage::NVList& nv);
// The value of "dataport.<side>.<key>", else "dataport.<key>", else "".
std::string sideValue(const SDOPackage::NVList& nv, const std::string& side, const std::string& key);
// Parses a whole decimal number; false on anything else.
bool parseDouble(const std::string& text, double& value);
// The bare type name of a data type id: "IDL:RTC/TimedLong:1.0" and
// "TimedLong" both give "TimedLong".
std::string bareTypeName(const std::string& type);
// Checks a peer data port: its port type must be `wanted_type` and its data
// type the same as `data_type`; false with `reason` otherwise.
bool checkDataPeer(const PortProfile& peer, const char* wanted_type, const std::string& data_type,
                   std::string& reason);
// What listeners learn about the connector of `profile`.
ConnectorInfo connectorInfo(CORBA::ORB_ptr orb, const ConnectorProfile& profile);
}  // namespace detail
}  // namespace RTC
