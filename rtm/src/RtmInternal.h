// Helpers shared by the RT layer's sources (not installed).
#pragma once

#include <cstdint>
#include <string>

namespace RTC
{
namespace detail
{
// One line on standard error, written at once.
void printLine(const std::string& line);
// The exception being handled, as "CORBA::BAD_PARAM", "std::runtime_error: what"
// or "an unknown exception". Call inside a catch block only.
std::string describeCurrentException();
// A random UUID-like string (8-4-4-4-12 hex digits).
std::string newUuid();
// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonicNs();
// Puts the calling thread under SCHED_FIFO at `priority` (threads it starts
// later inherit it); false, with "<who>: SCHED_FIFO priority N not available
// (reason); running with normal scheduling" on standard error, when refused.
bool runRealTime(int priority, const std::string& who);
}  // namespace detail
}  // namespace RTC
