#include "RtmInternal.h"

#include <omniORB4/CORBA.h>

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <typeinfo>

namespace RTC
{
namespace detail
{
void printLine(const std::string& line)
{
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace
{
std::string demangle(const char* name)
{
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}
}  // namespace

std::string describeCurrentException()
{
  try
  {
    throw;
  }
  catch (const CORBA::SystemException& e)
  {
    return std::string("CORBA::") + e._name();
  }
  catch (const CORBA::Exception& e)
  {
    return std::string("CORBA user exception ") + e._rep_id();
  }
  catch (const std::exception& e)
  {
    return demangle(typeid(e).name()) + ": " + e.what();
  }
  catch (...)
  {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t != nullptr ? "an exception of type " + demangle(t->name()) : "an unknown exception";
  }
}

std::string newUuid()
{
  static thread_local std::mt19937_64 rng(std::random_device{}());
  const uint64_t a = rng(), b = rng();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xffffffffffffull));
  return buf;
}

int64_t monotonicNs()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool runRealTime(int priority, const std::string& who)
{
  sched_param sp{};
  sp.sched_priority = priority;
  const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  if (err == 0) return true;
  printLine(who + ": SCHED_FIFO priority " + std::to_string(priority) + " not available (" + std::strerror(err) +
            "); running with normal scheduling");
  return false;
}
}  // namespace detail
}  // namespace RTC
