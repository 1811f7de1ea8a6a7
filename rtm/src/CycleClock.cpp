#include <rtm/CycleClock.h>

#include <cmath>

namespace RTC
{
namespace
{
// A context further behind than this many periods skips to the grid instead
// of running a burst of cycles.
const int64_t kMaxCatchUpPeriods = 10;

int64_t periodFor(double rate_hz) { return static_cast<int64_t>(std::llround(1e9 / rate_hz)); }
}  // namespace

CycleClock::CycleClock(double rate_hz) : m_rateHz(rate_hz), m_periodNs(periodFor(rate_hz)) {}

void CycleClock::setRate(double rate_hz)
{
  m_periodNs.store(periodFor(rate_hz), std::memory_order_relaxed);
  m_rateHz.store(rate_hz, std::memory_order_relaxed);
}

void CycleClock::restart(int64_t now_ns) { m_deadlineNs.store(now_ns, std::memory_order_relaxed); }

void CycleClock::beginCycle(int64_t now_ns)
{
  if (now_ns - deadlineNs() > periodNs()) m_overruns.fetch_add(1, std::memory_order_relaxed);
}

int64_t CycleClock::endCycle(int64_t end_ns)
{
  uint64_t skipped = 0;
  const int64_t next = nextDeadline(deadlineNs(), end_ns, periodNs(), skipped);
  if (skipped != 0) m_overruns.fetch_add(skipped, std::memory_order_relaxed);
  m_deadlineNs.store(next, std::memory_order_relaxed);
  return next;
}

int64_t CycleClock::nextDeadline(int64_t deadline_ns, int64_t end_ns, int64_t period_ns, uint64_t& skipped)
{
  const int64_t next = deadline_ns + period_ns;
  if (end_ns - next <= kMaxCatchUpPeriods * period_ns) return next;
  const int64_t missed = (end_ns - deadline_ns) / period_ns;
  skipped += static_cast<uint64_t>(missed);
  return deadline_ns + (missed + 1) * period_ns;
}
}  // namespace RTC
