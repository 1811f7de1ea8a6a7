/*
 * Holds simulated call failures by connector id and, when a caller asks with that id, sleeps and
 * throws the matching CORBA exception. An atomic copy of the table's size lets callers skip the
 * lock while no fault is set.
 */
#include <rtm/PushFaults.h>

#include <rtm/RTC.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace RTC
{
namespace
{
std::atomic<int> g_faultCount{0};

struct Faults
{
  std::mutex mutex;
  std::map<std::string, PushFault> by_connector;
};

Faults& faults()
{
  static Faults* f = new Faults;  // used by publisher threads until the process ends
  return *f;
}
}  // namespace

void setPushFault(const std::string& connector_id, const PushFault& fault)
{
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.by_connector[connector_id] = fault;
  // Stored under the mutex, so it matches the map; replacing an id's fault leaves it unchanged.
  g_faultCount.store(static_cast<int>(f.by_connector.size()));
}

void clearPushFault(const std::string& connector_id)
{
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.by_connector.erase(connector_id);
  g_faultCount.store(static_cast<int>(f.by_connector.size()));
}

void detail::raisePushFault(const std::string& connector_id)
{
  if (g_faultCount.load(std::memory_order_relaxed) == 0) return;
  // Copied out, so that the sleep below does not hold the lock against other connectors.
  PushFault fault;
  {
    Faults& f = faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto it = f.by_connector.find(connector_id);
    if (it == f.by_connector.end()) return;
    fault = it->second;
  }
  if (fault.hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.hold_ms));
  // A kind with no case here would only delay the call.
  switch (fault.kind)
  {
    case PushFault::kTimeout:
      throw CORBA::TIMEOUT(0, CORBA::COMPLETED_NO);
    case PushFault::kMarshal:
      throw CORBA::MARSHAL(0, CORBA::COMPLETED_NO);
    case PushFault::kObjectNotExist:
      throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
    case PushFault::kTransient:
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
}
}  // namespace RTC
