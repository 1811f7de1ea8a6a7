// Waiting for a condition another thread or process brings about, bounded in time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ostra::test
{
// Polls `done` every millisecond; true as soon as it holds, false when it
// still does not after timeout_s seconds.
inline bool eventually(const std::function<bool()>& done, double timeout_s)
{
  typedef std::chrono::steady_clock Clock;
  const Clock::time_point give_up =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
  while (Clock::now() < give_up)
  {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}
}  // namespace ostra::test
