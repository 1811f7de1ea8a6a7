// The base class of data-flow components: an RTObject_impl driven by a
// periodic execution context. Component classes derive from it publicly and
// override the lifecycle callbacks they need.
#pragma once

#include <rtm/RTObject.h>

namespace RTC
{
class DataFlowComponentBase : public RTObject_impl
{
 public:
  explicit DataFlowComponentBase(Manager* manager) : RTObject_impl(manager) {}
  DataFlowComponentBase(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa) : RTObject_impl(orb, poa) {}
};
}  // namespace RTC
