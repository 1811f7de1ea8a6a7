/*
 * Polls a naming service until the named component both resolves and answers, or the time runs
 * out. Lookup errors and CORBA system exceptions count as "not yet"; the caller owns the returned
 * reference.
 */
#include <testing/WaitForComponent.h>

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
      if (!comp->_non_existent())
        return comp._retn();
    }
    catch (const rtctl::RtcError&)
    {
    }
    catch (const CORBA::SystemException&)
    {
    }
    // Checked after the attempt, so even a zero timeout tries once.
    if (Clock::now() >= give_up)
      return RTC::RTObject::_nil();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
}  // namespace ostra::test
