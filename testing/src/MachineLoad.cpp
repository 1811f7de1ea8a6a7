/*
 * Spins threads to load the cores, holds or reads the wake-up latency through one device file, and
 * reads the load average.
 */
#include <testing/MachineLoad.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

namespace ostra::test
{
namespace
{
const char kCpuLatencyFile[] = "/dev/cpu_dma_latency";
}

BusyCores::BusyCores(bool on, std::chrono::seconds bound)
{
  if (!on) return;
  // hardware_concurrency() may return 0 when the count is unknown.
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  const auto end = std::chrono::steady_clock::now() + bound;
  for (unsigned i = 0; i < n; ++i)
    m_threads.emplace_back([this, end] {
      // volatile keeps the compiler from removing the arithmetic; the stop flag and clock are
      // checked once per 1000 steps.
      volatile double x = 1.0;
      while (!m_stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end)
        for (int k = 0; k < 1000; ++k) x = x * 1.0000001 + 1e-9;
    });
}

BusyCores::~BusyCores()
{
  m_stop = true;
  for (std::thread& t : m_threads) t.join();
}

CpuLatencyHold::CpuLatencyHold(int latency_us)
{
  // The kernel honours the request only while this descriptor stays open, so it is kept until the
  // destructor closes it.
  m_fd = open(kCpuLatencyFile, O_WRONLY | O_CLOEXEC);
  const int32_t value = latency_us;
  if (m_fd >= 0 && write(m_fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value))
  {
    close(m_fd);
    m_fd = -1;
  }
}

CpuLatencyHold::~CpuLatencyHold()
{
  if (m_fd >= 0) close(m_fd);
}

long cpuLatencyInForceUs()
{
  const int fd = open(kCpuLatencyFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int32_t value = -1;
  // The file delivers a binary 32-bit integer, not text; a short read counts as failure.
  const bool ok = read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  close(fd);
  return ok ? value : -1;
}

std::string loadAverage()
{
  std::ifstream in("/proc/loadavg");
  std::string first;
  return in >> first ? first : "?";
}
}  // namespace ostra::test
