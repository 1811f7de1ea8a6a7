// The servant of RtmTestEcho used by the tests and the benchmark peer.
#pragma once

#include "RtmTestEcho.hh"

class RtmTestEchoSVC_impl : public virtual POA_RtmTestEcho, public virtual PortableServer::RefCountServantBase
{
 public:
  char* echo(const char* message) override { return CORBA::string_dup(message); }
  RTC::TimedDoubleSeq* roundTrip(const RTC::TimedDoubleSeq& sample) override
  {
    return new RTC::TimedDoubleSeq(sample);
  }
  CORBA::ULong sink(const RTC::TimedLongSeq& sample) override { return sample.data.length(); }
};
