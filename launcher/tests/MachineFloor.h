// The machine's own timing floor beside the chain's figures: cyclictest's
// 1 kHz wake-ups at the chain's priority and what they cost it in CPU, and
// the CPU time the hypervisor stole while a run went on.
#pragma once

#include <string>

namespace ostra::test
{
// CPU time stolen from this virtual machine since construction, as a share of
// all CPU time (/proc/stat, every CPU): 0 on bare metal or where not counted.
class StealMeter
{
 public:
  StealMeter();
  double percent() const;

 private:
  unsigned long long m_steal = 0, m_total = 0;
};

// One cyclictest run: a SCHED_FIFO thread woken every period_us on an
// absolute clock, memory locked, for seconds. Its wake-ups late by more than
// one period and the periods they missed are counted as an execution context
// counts its overruns.
struct CyclicFloor
{
  bool ran = false;
  std::string failure;     // why it did not run
  long wakeups = 0;
  long late = 0;           // wake-ups more than one period late
  long overruns = 0;       // those plus the periods they skipped
  long beyond_histogram = 0;
  double p50_us = 0, p99_us = 0, max_us = 0;
  double cpu_percent = 0;  // cyclictest's own CPU time over its run, % of one core
};

// hold: cyclictest holds the CPUs' wake-up latency at 0 (its default), as the
// chain does; otherwise it leaves it alone (--laptop).
CyclicFloor runCyclictest(int priority, int period_us, int seconds, bool hold);

// The figures of a cyclictest histogram dump (-h, -q), for a period.
CyclicFloor parseCyclictestHistogram(const std::string& text, int period_us);
}  // namespace ostra::test
