// Finding and wiring the components of a test: a host started as a child
// process registers its component a moment later, and test-side peers are
// connected to it port by port.
#pragma once

#include <rtctl/RtcClient.h>

#include <string>

namespace ostra::test
{
// The component bound at `name` (a name as rtctl::RtcClient::find takes it)
// once it is registered and its object answers; nil after timeout_s seconds.
RTC::RTObject_ptr waitForComponent(const rtctl::RtcClient& client, const std::string& name,
                                   double timeout_s = 10.0);

// Connects port `a_port` of `a` to port `b_port` of `b` with the data port
// defaults of rtctl::RtcClient::connect (flush) unless `props` sets others;
// returns the connector id. rtctl::RtcError when a port is missing or refuses.
std::string connectPorts(RTC::RTObject_ptr a, const std::string& a_port, RTC::RTObject_ptr b,
                         const std::string& b_port, const coil::Properties& props = coil::Properties());
}  // namespace ostra::test
