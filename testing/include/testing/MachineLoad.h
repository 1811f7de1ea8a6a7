// The machine conditions a benchmark runs under: busy loops on every core, the
// CPUs' wake-up latency (held, or read back), and the load average.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ostra::test
{
// Busy loops on every core while alive (normal scheduling, the threads of the
// calling process), each ending by itself after `bound` at the latest.
class BusyCores
{
 public:
  BusyCores(bool on, std::chrono::seconds bound);
  ~BusyCores();
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

// While alive, holds the CPUs' wake-up latency at `latency_us` through
// /dev/cpu_dma_latency, as a manager does for manager.cpu_dma_latency; held()
// is false (and nothing held) when the file cannot be written.
class CpuLatencyHold
{
 public:
  explicit CpuLatencyHold(int latency_us);
  ~CpuLatencyHold();
  CpuLatencyHold(const CpuLatencyHold&) = delete;
  CpuLatencyHold& operator=(const CpuLatencyHold&) = delete;
  bool held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// The wake-up latency [us] the kernel applies now (the smallest any process
// holds; 2000000000 when none does); -1 when /dev/cpu_dma_latency cannot be read.
long cpuLatencyInForceUs();

// The 1-minute load average from /proc/loadavg, as text ("0.42"); "?" when unknown.
std::string loadAverage();
}  // namespace ostra::test
