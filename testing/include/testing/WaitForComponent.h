// Finding a component that a child process is about to register: the tests
// start a host and then wait for its component to be bound and to answer.
#pragma once

#include <rtctl/RtcClient.h>

#include <string>

namespace ostra::test
{
// The component bound at `name` (a name as rtctl::RtcClient::find takes it)
// once it is registered and its object answers; nil after timeout_s seconds.
RTC::RTObject_ptr waitForComponent(const rtctl::RtcClient& client, const std::string& name,
                                   double timeout_s = 10.0);
}  // namespace ostra::test
