/*
 * Splits command-line arguments, checks numeric option values and turns stop signals into a state
 * that can be polled. Bad input becomes a UsageError naming the option. Stop signals are not
 * handled by a handler: they are blocked, stay pending, and are collected by waitForStop().
 */
#include "Commands.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <pthread.h>

namespace rtctl
{
namespace
{
// Collecting a signal removes it from the pending set, so the stop is remembered here for later
// calls.
std::atomic<bool> g_stopped{false};

sigset_t stopSignals()
{
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

bool contains(const std::vector<std::string>& names, const std::string& name)
{
  return std::find(names.begin(), names.end(), name) != names.end();
}
}  // namespace

// A flag is stored with an empty value, so look for its key. A repeated option keeps its last
// value. A lone "--" or an unlisted single-dash word such as "-5" is positional.
ParsedArgs parseArgs(const std::vector<std::string>& args, const std::vector<std::string>& with_value,
                     const std::vector<std::string>& flags)
{
  ParsedArgs parsed;
  for (size_t i = 0; i < args.size(); ++i)
  {
    const std::string& a = args[i];
    if (contains(flags, a))
      parsed.options[a] = "";
    else if (contains(with_value, a))
    {
      if (i + 1 == args.size()) throw UsageError(a + " needs a value");
      // The next argument is taken as it stands, even if it looks like an option.
      parsed.options[a] = args[++i];
    }
    else if (a.compare(0, 2, "--") == 0 && a.size() > 2)
      throw UsageError("unknown option '" + a + "'");
    else
      parsed.positional.push_back(a);
  }
  return parsed;
}

long positiveCount(const std::string& text, const std::string& option)
{
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  // Text left after the number, as in "5x", is refused. Empty text needs its own test because
  // strtol then stops at the terminator.
  if (text.empty() || *end != '\0' || errno == ERANGE || n < 1)
    throw UsageError(option + " needs a positive count, got '" + text + "'");
  return n;
}

double positiveRate(const std::string& text, const std::string& option, bool zero_allowed)
{
  char* end = nullptr;
  const double r = std::strtod(text.c_str(), &end);
  // isfinite refuses "nan" and "inf", and also "1e999", which overflows to infinity.
  if (text.empty() || *end != '\0' || !std::isfinite(r) || r < 0 || (r == 0 && !zero_allowed))
    throw UsageError(option + " needs a " + (zero_allowed ? "rate >= 0" : "positive rate") + ", got '" + text + "'");
  return r;
}

// Call before starting threads: they inherit the mask, and a thread with these signals unblocked
// could take one with its default action.
void blockStopSignals()
{
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A stop signal still pending is delivered as soon as it is unblocked.
void unblockStopSignals()
{
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool waitForStop(double timeout_s)
{
  if (g_stopped) return true;
  const sigset_t set = stopSignals();
  timespec timeout;
  timeout.tv_sec = static_cast<time_t>(timeout_s);
  // The fraction in nanoseconds: 1.25 s gives 1 s and 250000000 ns.
  timeout.tv_nsec = static_cast<long>((timeout_s - static_cast<double>(timeout.tv_sec)) * 1e9);
  if (sigtimedwait(&set, nullptr, &timeout) > 0) g_stopped = true;
  return g_stopped;
}

// A zero timeout only collects a signal that is already pending, without waiting.
bool stopRequested() { return waitForStop(0.0); }
}  // namespace rtctl
