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
}  // namespace detail
}  // namespace RTC
