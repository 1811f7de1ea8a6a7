// The schedule of a periodic execution context: its rate and period, the
// deadline of the cycle running, the deadline after each cycle, and the
// overrun count. Arithmetic on nanosecond times of one clock only (the
// context uses CLOCK_MONOTONIC): it neither reads the clock nor sleeps. The
// executing thread drives it (restart, beginCycle, endCycle, setRate); any
// thread reads it.
//
// A cycle that ends after the next deadline is followed at once by the next
// one (the cycle count keeps up with the clock) unless it ended more than ten
// periods behind, when the schedule skips to the first deadline still ahead.
// A cycle that begins more than one period after its deadline is an overrun,
// and so is every period skipped.
#pragma once

#include <atomic>
#include <cstdint>

namespace RTC
{
class CycleClock
{
 public:
  // rate_hz > 0; the period is 1 / rate rounded to whole nanoseconds.
  explicit CycleClock(double rate_hz);

  // From the next endCycle() on: the deadline after the current one is one
  // new period later.
  void setRate(double rate_hz);
  double rate() const { return m_rateHz.load(std::memory_order_relaxed); }
  int64_t periodNs() const { return m_periodNs.load(std::memory_order_relaxed); }

  // A schedule whose next deadline is `now_ns` (the context was idle).
  void restart(int64_t now_ns);
  // The cycle of the current deadline begins at `now_ns`.
  void beginCycle(int64_t now_ns);
  // The cycle ended at `end_ns`: the current deadline becomes the next one,
  // which is returned.
  int64_t endCycle(int64_t end_ns);
  // The deadline of the cycle running (between beginCycle and endCycle), or
  // of the next one.
  int64_t deadlineNs() const { return m_deadlineNs.load(std::memory_order_relaxed); }
  uint64_t overruns() const { return m_overruns.load(std::memory_order_relaxed); }

  // The deadline after the one at `deadline_ns`, given that the cycle ended
  // at `end_ns`: deadline + period, unless the cycle ended more than ten
  // periods after that; then the first deadline of the grid after `end_ns`,
  // and the periods passed over are added to `skipped`.
  static int64_t nextDeadline(int64_t deadline_ns, int64_t end_ns, int64_t period_ns, uint64_t& skipped);

 private:
  std::atomic<double> m_rateHz;
  std::atomic<int64_t> m_periodNs;
  std::atomic<int64_t> m_deadlineNs{0};
  std::atomic<uint64_t> m_overruns{0};
};
}  // namespace RTC
