/*
 * Polls a naming lookup until a component answers, and connects two components' ports by name; no
 * state is kept between calls.
 */
#include <testing/Components.h>

#include <chrono>
#include <thread>

namespace ostra::test
{
RTC::RTObject_ptr waitForComponent(const rtctl::RtcClient& client, const std::string& name, double timeout_s)
{
  typedef std::chrono::steady_clock Clock;
  const Clock::time_point give_up =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
  for (;;)
  {
    try
    {
      RTC::RTObject_var comp = client.find(name);
      // A name can stay bound after its process has gone, so the object itself is asked. The
      // caller owns the reference that _retn() hands over.
      if (!comp->_non_existent())
        return comp._retn();
    }
    catch (const rtctl::RtcError&)
    {
    }
    catch (const CORBA::SystemException&)
    {
    }
    // Checked after the attempt, so a timeout of 0 still looks once.
    if (Clock::now() >= give_up)
      return RTC::RTObject::_nil();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string connectPorts(RTC::RTObject_ptr a, const std::string& a_port, RTC::RTObject_ptr b,
                         const std::string& b_port, const coil::Properties& props)
{
  RTC::PortService_var from = rtctl::RtcClient::port(a, a_port);
  RTC::PortService_var to = rtctl::RtcClient::port(b, b_port);
  return rtctl::RtcClient::connect(from.in(), to.in(), props);
}
}  // namespace ostra::test
