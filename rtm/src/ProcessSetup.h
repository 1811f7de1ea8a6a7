// What a manager sets up in its process around the broker: the scheduling of
// every thread, the CPUs' wake-up latency, the removal of the unix socket
// files killed processes left, and the termination signals. Each failure that
// leaves the process able to run is one warning line.
#pragma once

#include <functional>

namespace RTC
{
namespace detail
{
// rtprio > 0: the calling thread, and so every thread started after it (the
// broker's included), under SCHED_FIFO at that priority; one warning line
// when refused.
void applyProcessPriority(int rtprio);
// latency_us >= 0: /dev/cpu_dma_latency is opened, the value written and the
// file kept open for the life of the process (the kernel drops the request
// when the process ends); one warning line when refused.
void holdCpuWakeupLatency(long latency_us);
// Unix socket files the broker left in its socket folder (/tmp/omni-<user>,
// files "<pid>-<time>") when their processes were killed: one that refuses a
// connection and whose process is gone is removed. Files of live processes
// (a stopped one still accepts) and of other users are left alone.
void removeStaleUnixSockets();
// SIGINT and SIGTERM run `on_signal` on a thread of its own that lives as long
// as the process (the handler only writes a byte on a pipe); a second signal
// while the first is handled ends the process the default way. Once per
// process; false when the pipe cannot be made.
bool watchTerminationSignals(std::function<void()> on_signal);
}  // namespace detail
}  // namespace RTC
