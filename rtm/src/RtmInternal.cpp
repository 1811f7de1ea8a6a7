/*
 * Supports the rest of the layer with logging, exception text, clock, scheduling and CORBA
 * reference helpers. The reference helpers build on each other: the port overload taking a
 * reference stringifies it and hands the result to the overload taking an IOR, while the liveness
 * probe leaves it to the exception classifier to tell dead peers from silent ones. CORBA failures
 * inside these reference helpers come back as a state, a nil or a plain duplicate. Only the broker
 * log keeps state between calls, behind its own mutex.
 */
#include "RtmInternal.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/omniORB.h>

#include <uuid/uuid.h>

#include <cxxabi.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace RTC
{
namespace detail
{
void printLine(const std::string& line)
{
  // The newline joins the text before the single write, so lines from different threads do not get
  // split from their endings.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace
{
void brokerLog(const char* message)
{
  static std::mutex mutex;
  static FILE* file = nullptr;
  static bool opened = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (!opened)
  {
    // Set before the attempt, so the folder is looked for only once: if it is absent at the first
    // message, later messages are dropped even if it appears afterwards.
    opened = true;
    struct stat st;
    if (stat("log", &st) == 0 && S_ISDIR(st.st_mode)) file = std::fopen("log/broker.log", "a");
  }
  if (file == nullptr) return;
  std::fputs(message, file);
  std::fflush(file);
}
}  // namespace

void routeBrokerLog()
{
  // A null function gives omniORB its default output back, which is standard error.
  omniORB::setLogFunction(isatty(STDERR_FILENO) ? brokerLog : nullptr);
}

namespace
{
std::string demangle(const char* name)
{
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}
}  // namespace

std::string describeCurrentException()
{
  try
  {
    // Rethrows the exception in flight so the handlers below can sort it by type; with none in
    // flight this would call std::terminate. SystemException must come before its base
    // CORBA::Exception.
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
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

bool isGone(const CORBA::SystemException& e)
{
  return CORBA::OBJECT_NOT_EXIST::_downcast(&e) != nullptr || CORBA::TRANSIENT::_downcast(&e) != nullptr;
}

ObjectState objectState(CORBA::Object_ptr obj)
{
  constexpr int kCommFailureRetries = 4;  // the broker may hold several connections to it
  // Attempts run from 0 to 4, so a reference that keeps raising COMM_FAILURE is called five times
  // before the answer is kUnknown. Any other system exception ends the loop at once.
  for (int attempt = 0;; ++attempt)
  {
    try
    {
      return obj->_non_existent() ? ObjectState::kGone : ObjectState::kAlive;
    }
    catch (const CORBA::COMM_FAILURE&)
    {
      if (attempt == kCommFailureRetries) return ObjectState::kUnknown;
    }
    catch (const CORBA::SystemException& e)
    {
      return isGone(e) ? ObjectState::kGone : ObjectState::kUnknown;
    }
  }
}

CORBA::Object_ptr timedObject(CORBA::ORB_ptr orb, CORBA::Object_ptr obj, CORBA::ULong timeout_ms)
{
  if (CORBA::is_nil(obj)) return CORBA::Object::_nil();
  try
  {
    // Going through the IOR string yields a separate reference, so the timeout set on it does not
    // touch the one passed in. The caller owns the result on every path.
    CORBA::String_var ior = orb->object_to_string(obj);
    CORBA::Object_ptr timed = orb->string_to_object(ior.in());
    if (!CORBA::is_nil(timed)) omniORB::setClientCallTimeout(timed, timeout_ms);
    return timed;
  }
  catch (const CORBA::Exception&)
  {
    return CORBA::Object::_duplicate(obj);  // the ORB is shutting down
  }
}

PortService_ptr timedPort(CORBA::ORB_ptr orb, const std::string& ior, CORBA::ULong timeout_ms)
{
  try
  {
    CORBA::Object_var obj = orb->string_to_object(ior.c_str());
    // The unchecked narrow does not ask the peer for its type, so no remote call is made before
    // the timeout is in place.
    PortService_ptr port = PortService::_unchecked_narrow(obj);
    if (!CORBA::is_nil(port)) omniORB::setClientCallTimeout(port, timeout_ms);
    return port;
  }
  catch (const CORBA::Exception&)
  {
    return PortService::_nil();
  }
}

PortService_ptr timedPort(CORBA::ORB_ptr orb, PortService_ptr port, CORBA::ULong timeout_ms)
{
  if (CORBA::is_nil(port)) return PortService::_nil();
  try
  {
    CORBA::String_var ior = orb->object_to_string(port);
    PortService_ptr timed = timedPort(orb, std::string(ior.in()), timeout_ms);
    if (!CORBA::is_nil(timed)) return timed;
  }
  catch (const CORBA::Exception&)
  {
    // The ORB is shutting down: use the reference as it is.
  }
  return PortService::_duplicate(port);
}

int64_t monotonicNs()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying so the product is 64-bit: 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool runRealTime(int priority, const std::string& who)
{
  sched_param sp{};
  sp.sched_priority = priority;
  // The pthread call returns its error number rather than setting errno, so that value goes to
  // strerror.
  const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  if (err == 0) return true;
  printLine(who + ": SCHED_FIFO priority " + std::to_string(priority) + " not available (" + std::strerror(err) +
            "); running with normal scheduling");
  return false;
}
}  // namespace detail
}  // namespace RTC
