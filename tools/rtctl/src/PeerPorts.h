// The data ports a data command works on, found by "<comp>:<port>", and the
// connector properties the tool's side of a connection uses.
#pragma once

#include "Commands.h"

#include <coil/Properties.h>

#include <string>

namespace rtctl
{
struct PeerPort
{
  std::string spec;       // as given: "<comp>:<port>"
  std::string name;       // profile name: "<instance>.<port>"
  std::string data_type;  // its dataport.data_type
  RTC::PortService_var ref;
};

// The port named by `spec`; RtcError "<name> is a <kind>, not a <wanted>" when
// it is not a `wanted` ("DataOutPort", "DataInPort").
PeerPort peerPort(const RtcClient& client, const std::string& spec, const char* wanted);

// A subscription that runs outside the producer's write(): `new` with every
// sample queued (push policy all) in a publisher buffer of `buffer_length`.
coil::Properties queuedSubscription(size_t buffer_length);
}  // namespace rtctl
