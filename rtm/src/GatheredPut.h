// The call descriptor of InPortCdr::put for one sample given in two parts (a
// header and a body), marshalled straight from where they lie: the octet
// sequence's length, then the two parts; the peer sees the same octets as a
// put() of the assembled sample. A oneway put asks for no reply (GIOP response
// flags 0): the peer runs put() and answers nothing. A colocated in-port gets
// the assembled sample.
#pragma once

#include <rtm/OutPortBase.h>

#include <omniORB4/callDescriptor.h>

namespace RTC
{
namespace detail
{
class GatheredPut : public omniCallDescriptor
{
 public:
  explicit GatheredPut(const OutPortBase::Gathered& sample, bool oneway = false);
  void marshalArguments(cdrStream& s) override;
  // Called for a oneway put too, with nothing to read.
  void unmarshalReturnedValues(cdrStream& s) override;

  OpenRTM::PortStatus result = OpenRTM::PORT_ERROR;

 private:
  static void localCall(omniCallDescriptor* cd, omniServant* servant);

  const OutPortBase::Gathered m_sample;
};
}  // namespace detail
}  // namespace RTC
