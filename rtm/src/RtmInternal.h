// Helpers shared by the RT layer's sources (not installed).
#pragma once

#include <rtm/RTC.h>

#include <cstdint>
#include <string>

namespace RTC
{
namespace detail
{
// One line on standard error, written at once.
void printLine(const std::string& line);
// Sends the broker's own messages (its trace lines about malformed requests
// from a peer, say) to standard error, unless that is a terminal (the
// operator's console): then to log/broker.log of the working directory when
// that folder exists, else nowhere, so they never land in a menu.
void routeBrokerLog();
// The exception being handled, as "CORBA::BAD_PARAM", "std::runtime_error: what"
// or "an unknown exception". Call inside a catch block only.
std::string describeCurrentException();
// A random (version 4) UUID in its lowercase 8-4-4-4-12 form.
std::string newUuid();
// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonicNs();
// Puts the calling thread under SCHED_FIFO at `priority` (threads it starts
// later inherit it); false, with "<who>: SCHED_FIFO priority N not available
// (reason); running with normal scheduling" on standard error, when refused.
bool runRealTime(int priority, const std::string& who);
// True for the exceptions that mean the peer object is gone for good
// (OBJECT_NOT_EXIST, TRANSIENT: its process is dead), not merely slow.
bool isGone(const CORBA::SystemException& e);
// Whether an object still exists: kGone when it says so or its process is
// gone (OBJECT_NOT_EXIST, TRANSIENT), kUnknown when it does not answer within
// the reference's call timeout. A call on a connection that broke under it
// (COMM_FAILURE: the process may just have died) is made again.
enum class ObjectState { kAlive, kGone, kUnknown };
ObjectState objectState(CORBA::Object_ptr obj);
// A reference of its own to `obj` whose calls time out after `timeout_ms`.
CORBA::Object_ptr timedObject(CORBA::ORB_ptr orb, CORBA::Object_ptr obj, CORBA::ULong timeout_ms);
// A reference of its own to the port `port` (or stringified as `ior`) whose
// calls time out after `timeout_ms`; other holders of the port keep theirs.
// Nil only for a nil port or an unusable IOR.
PortService_ptr timedPort(CORBA::ORB_ptr orb, PortService_ptr port, CORBA::ULong timeout_ms);
PortService_ptr timedPort(CORBA::ORB_ptr orb, const std::string& ior, CORBA::ULong timeout_ms);
}  // namespace detail
}  // namespace RTC
