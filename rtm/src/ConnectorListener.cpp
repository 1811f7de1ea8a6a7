/*
 * Keeps the listeners of each connector event and calls them when the event occurs. Adding and
 * removing take the mutex exclusively, while notifications share it and can run side by side. The
 * length of each list is mirrored in an atomic counter, so an event without listeners costs one
 * load and no lock. Because listeners run under the shared lock, they must not add or remove
 * listeners of the same object from within a call.
 */
#include <rtm/ConnectorListener.h>

#include <algorithm>
#include <mutex>

namespace RTC
{
ConnectorDataListener::~ConnectorDataListener() {}
ConnectorListener::~ConnectorListener() {}

// Deletes only listeners handed over with autoclean; the others still belong to whoever added
// them. Each such entry deletes its listener, so an autoclean listener must not be in two entries.
ConnectorListeners::~ConnectorListeners()
{
  for (auto& list : m_data)
    for (DataEntry& e : list)
      if (e.autoclean) delete e.listener;
  for (auto& list : m_plain)
    for (Entry& e : list)
      if (e.autoclean) delete e.listener;
}

namespace
{
// Removes the entry of `listener` from `list` (deleting it when it was added
// with autoclean) and publishes the new size.
template <class List, class Listener>
void removeEntry(List& list, Listener* listener, std::atomic<int>& count)
{
  // The caller holds the mutex exclusively. Only the first match goes, so a listener added twice
  // to one event needs two removals; an unknown one is ignored.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.listener == listener; });
  if (it == list.end()) return;
  if (it->autoclean) delete it->listener;
  list.erase(it);
  count.store(static_cast<int>(list.size()), std::memory_order_release);
}
}  // namespace

// A null typed pointer marks a listener that has no typed form, and m_untypedCount counts those
// over all data events. A null listener or a type out of range is ignored.
void ConnectorListeners::addData(ConnectorDataListenerType type, ConnectorDataListener* listener,
                                 void* typed, bool autoclean)
{
  if (listener == nullptr || type < 0 || type >= CONNECTOR_DATA_LISTENER_NUM) return;
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  if (typed == nullptr) ++m_untypedCount;
  m_data[type].push_back(DataEntry{listener, typed, autoclean});
  m_dataCount[type].store(static_cast<int>(m_data[type].size()), std::memory_order_release);
}

void ConnectorListeners::removeData(ConnectorDataListenerType type, ConnectorDataListener* listener)
{
  if (type < 0 || type >= CONNECTOR_DATA_LISTENER_NUM) return;
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  auto it = std::find_if(m_data[type].begin(), m_data[type].end(),
                         [&](const DataEntry& e) { return e.listener == listener; });
  // The count must be adjusted first, since removeEntry() erases the entry that the iterator
  // points to.
  if (it != m_data[type].end() && it->typed == nullptr) --m_untypedCount;
  removeEntry(m_data[type], listener, m_dataCount[type]);
}

void ConnectorListeners::add(ConnectorListenerType type, ConnectorListener* listener, bool autoclean)
{
  if (listener == nullptr || type < 0 || type >= CONNECTOR_LISTENER_NUM) return;
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  m_plain[type].push_back(Entry{listener, autoclean});
  m_plainCount[type].store(static_cast<int>(m_plain[type].size()), std::memory_order_release);
}

// Taking the lock exclusively waits for notifications in progress, so after the return the removed
// entry is no longer being called.
void ConnectorListeners::remove(ConnectorListenerType type, ConnectorListener* listener)
{
  if (type < 0 || type >= CONNECTOR_LISTENER_NUM) return;
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  removeEntry(m_plain[type], listener, m_plainCount[type]);
}

// Calls every listener of the event with the serialized bytes, including those that also have a
// typed form.
void ConnectorListeners::notifyRaw(ConnectorDataListenerType type, const ConnectorInfo& info,
                                   const cdrMemoryStream& cdr) const
{
  if (!hasData(type)) return;
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  for (const DataEntry& e : m_data[type]) (*e.listener)(info, cdr);
}

void ConnectorListeners::notify(ConnectorListenerType type, const ConnectorInfo& info) const
{
  // The acquire load pairs with the release stores made when the list changes. A listener being
  // added at this moment may miss this event.
  if (m_plainCount[type].load(std::memory_order_acquire) == 0) return;
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  for (const Entry& e : m_plain[type]) (*e.listener)(info);
}
}  // namespace RTC
