// A seam under the corba_cdr pushes of this process's out-ports, so that tests
// make a push fail on demand instead of provoking the fault through a process:
// while a fault is set for a connector id, every push on that connector
// (plain, gathered or oneway) first waits `hold_ms`, as a call to a peer that
// hangs waits its timeout, and then raises the fault's CORBA system exception
// instead of reaching the peer. With no fault set, a push pays one atomic load.
#pragma once

#include <string>

namespace RTC
{
struct PushFault
{
  // TIMEOUT: a peer that does not answer; MARSHAL: a sample the call cannot
  // carry; OBJECT_NOT_EXIST: a peer that no longer serves the connector;
  // TRANSIENT: a peer whose process is gone.
  enum Kind { kTimeout, kMarshal, kObjectNotExist, kTransient };
  Kind kind = kTimeout;
  unsigned hold_ms = 0;
};

void setPushFault(const std::string& connector_id, const PushFault& fault);
void clearPushFault(const std::string& connector_id);

namespace detail
{
// Called before each push: raises the fault set for `connector_id`, if any.
void raisePushFault(const std::string& connector_id);
}  // namespace detail
}  // namespace RTC
