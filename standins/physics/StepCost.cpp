/*
 * Collects step costs in a histogram of one-microsecond bins, so percentiles need no stored
 * samples and adding a cost takes constant time.
 */
#include "StepCost.h"

#include <algorithm>

namespace standins
{
void StepCost::clear()
{
  m_bins.fill(0);
  m_steps = m_late = m_dropped = 0;
}

void StepCost::add(std::chrono::nanoseconds cost)
{
  const long us = static_cast<long>(cost.count() / 1000);
  // The last bin also takes every longer cost, so a percentile that falls there is a lower bound.
  ++m_bins[static_cast<std::size_t>(std::clamp(us, 0L, static_cast<long>(m_bins.size()) - 1))];
  ++m_steps;
}

long StepCost::percentile_us(double fraction) const
{
  if (m_steps == 0)
    return 0;
  // For 10 steps and fraction 0.5 this is 5, and the loop stops at the bin holding the sixth
  // cheapest step.
  const long wanted = static_cast<long>(fraction * static_cast<double>(m_steps));
  long seen = 0;
  for (std::size_t i = 0; i < m_bins.size(); ++i)
  {
    seen += m_bins[i];
    if (seen > wanted)
      return static_cast<long>(i);
  }
  return static_cast<long>(m_bins.size()) - 1;
}

std::string StepCost::summary() const
{
  return std::to_string(m_steps) + " physics steps, cost p50 " + std::to_string(percentile_us(0.5)) + " us, p99 " +
         std::to_string(percentile_us(0.99)) + " us, " + std::to_string(m_late) + " late, " +
         std::to_string(m_dropped) + " dropped";
}
}  // namespace standins
