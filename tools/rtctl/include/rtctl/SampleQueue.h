// Samples on their way from the delivering threads of the tool's in-ports to
// the one thread that prints or stores them: arrival order and arrival time
// are taken under one lock, so they agree across ports. Bounded in bytes; a
// sample that does not fit is dropped and counted, never blocking the sender.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace rtctl
{
struct QueuedSample
{
  std::uint32_t port = 0;       // index of the tool's port it came through
  bool little_endian = true;
  std::int64_t arrival_ns = 0;  // since the epoch (wall clock at start plus steady time since)
  std::vector<std::uint8_t> bytes;
};

class SampleQueue
{
 public:
  explicit SampleQueue(size_t max_bytes, size_t ports = 1);

  // Delivering threads. False (and counted for `port`) when the queue is
  // full; false (not counted) for a sample arriving after closeAt's time.
  bool push(std::uint32_t port, const std::uint8_t* bytes, size_t size, bool little_endian);
  // Takes no sample that arrives after `arrival_ns` (the queue's clock).
  void closeAt(std::int64_t arrival_ns);
  // Waits up to timeout_s for samples, then moves every queued one into `out`
  // (cleared first) in arrival order. `out`'s buffers are reused.
  void takeAll(std::vector<QueuedSample>& out, double timeout_s);
  std::vector<unsigned long> dropped() const;

  // The queue's clock, in ns since the epoch.
  std::int64_t now_ns() const;

 private:
  const size_t m_maxBytes;
  const std::int64_t m_wallStart_ns;
  const std::int64_t m_steadyStart_ns;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<QueuedSample> m_queued;
  std::vector<QueuedSample> m_spare;  // storage handed back by takeAll
  size_t m_bytes = 0;
  std::int64_t m_closed_ns = INT64_MAX;
  std::vector<unsigned long> m_dropped;
};
}  // namespace rtctl
