// Counts the physics steps of a run and how long each took, in a fixed
// histogram (1 us bins up to 10 ms), for a summary line: nothing allocated
// per step.
#pragma once

#include <array>
#include <chrono>
#include <string>

namespace standins
{
class StepCost
{
 public:
  void clear();
  void add(std::chrono::nanoseconds cost);
  void addLate(long steps) { m_late += steps; }
  void addDropped(long steps) { m_dropped += steps; }

  long steps() const { return m_steps; }
  long late() const { return m_late; }
  long dropped() const { return m_dropped; }
  // The cost below which the given fraction of the steps lie [us]; the last
  // bin holds everything from 10 ms on.
  long percentile_us(double fraction) const;
  // "<steps> physics steps, cost p50 <a> us, p99 <b> us, <late> late, <dropped> dropped"
  std::string summary() const;

 private:
  std::array<long, 10001> m_bins{};
  long m_steps = 0;
  long m_late = 0;
  long m_dropped = 0;
};
}  // namespace standins
