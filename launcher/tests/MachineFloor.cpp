/*
 * Measures the timing noise of the machine itself. Stolen CPU time comes from the difference
 * between two readings of /proc/stat, wake-up latency from a cyclictest child process.
 * runCyclictest hands the child's output to parseCyclictestHistogram and then adds the CPU cost,
 * taken from getrusage before and after. Failures are not thrown: they come back as a result with
 * ran false and the reason in failure.
 */
#include "MachineFloor.h"

#include <testing/ChildProcess.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace ostra::test
{
namespace
{
// Both the range given to cyclictest's -h and the least latency assumed for wake-ups beyond it, so
// the two uses must stay the same value.
const int kHistogramUs = 20000;

void readCpuLine(unsigned long long& steal, unsigned long long& total)
{
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  steal = total = 0;
  // user nice system idle iowait irq softirq steal (guest time is inside user)
  for (int i = 0; i < 8; ++i)
  {
    unsigned long long v = 0;
    // A missing file or a shorter line ends here with steal still 0, which percent() turns into 0.
    if (!(in >> v)) return;
    total += v;
    if (i == 7) steal = v;
  }
}

long headerValue(const std::string& text, const std::string& key)
{
  const std::string::size_type at = text.find("# " + key + ":");
  // The 3 covers "# " and ":", so atol starts right after the colon; -1 marks a missing header, as
  // 0 is a valid count.
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 3);
}
}  // namespace

StealMeter::StealMeter() { readCpuLine(m_steal, m_total); }

double StealMeter::percent() const
{
  unsigned long long steal = 0, total = 0;
  readCpuLine(steal, total);
  // The guard avoids a division by zero when no tick has passed, and an unsigned wrap of total
  // when the second reading failed. 50 stolen of 1000 new ticks give 5.0.
  return total > m_total ? 100.0 * static_cast<double>(steal - m_steal) / static_cast<double>(total - m_total) : 0.0;
}

CyclicFloor parseCyclictestHistogram(const std::string& text, int period_us)
{
  CyclicFloor f;
  std::vector<std::pair<long, long>> buckets;  // latency [us], count
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
  {
    long us = 0, count = 0;
    if (!line.empty() && line[0] != '#' && std::sscanf(line.c_str(), "%ld %ld", &us, &count) == 2 && count > 0)
      buckets.emplace_back(us, count);
  }
  f.wakeups = headerValue(text, "Total");
  f.max_us = static_cast<double>(headerValue(text, "Max Latencies"));
  f.beyond_histogram = headerValue(text, "Histogram Overflows");
  if (f.wakeups <= 0 || f.max_us < 0 || f.beyond_histogram < 0)
  {
    f.failure = "no histogram in cyclictest's output";
    return f;
  }
  f.ran = true;
  long seen = 0;
  for (const auto& [us, count] : buckets)
  {
    // Whole-number form of "the running count reaches half of all wake-ups"; the first bucket to
    // do so is kept. With 1000 wake-ups, p99 is the bucket where the count reaches 990.
    if (f.p50_us == 0 && 2 * (seen + count) >= f.wakeups) f.p50_us = static_cast<double>(us);
    if (f.p99_us == 0 && 100 * (seen + count) >= 99 * f.wakeups) f.p99_us = static_cast<double>(us);
    seen += count;
    // At a period of 1000 us, 3 wake-ups in bucket 2500 add 3 to late and 3 * 2 = 6 to overruns;
    // bucket 1000 itself is not late.
    if (us > period_us)
    {
      f.late += count;
      f.overruns += count * (us / period_us);  // that wake-up and the periods after it that it held up
    }
  }
  // Past the histogram only the largest is known: each counts at least as late.
  f.late += f.beyond_histogram;
  f.overruns += f.beyond_histogram * (kHistogramUs / period_us);
  return f;
}

CyclicFloor runCyclictest(int priority, int period_us, int seconds, bool hold)
{
  std::vector<std::string> argv = {"cyclictest", "-q", "-m", "-p", std::to_string(priority), "-i",
                                   std::to_string(period_us), "-D", std::to_string(seconds), "-h",
                                   std::to_string(kHistogramUs), hold ? "--latency=0" : "--laptop"};
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  ChildProcess child(argv);
  const int status = child.wait(seconds + 30.0);
  rusage after{};
  // RUSAGE_CHILDREN covers only children already waited for, so this reading has to come after
  // wait().
  getrusage(RUSAGE_CHILDREN, &after);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
  {
    CyclicFloor f;
    f.failure = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "cyclictest not installed (Debian's rt-tests)"
                                                                 : "cyclictest failed: " + child.describe();
    return f;
  }
  CyclicFloor f = parseCyclictestHistogram(child.output(), period_us);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  const double cpu_us = us(after.ru_utime) + us(after.ru_stime) - us(before.ru_utime) - us(before.ru_stime);
  // Percent of one core: cpu_us / (seconds * 1e6) * 100. 200000 us over 10 s give 2.
  f.cpu_percent = cpu_us / (seconds * 1e4);
  return f;
}
}  // namespace ostra::test
