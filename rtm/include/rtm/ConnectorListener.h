// Listeners that data ports call on connector events. Data listeners receive
// the marshalled sample; ConnectorDataListenerT<T> decodes it and receives the
// typed sample. Listeners run on the thread that raises the event: for an
// in-port that is the ORB thread delivering the sample, inside the sender's
// put() when the connection is `flush`.
#pragma once

#include <rtm/RTC.h>

#include <coil/Properties.h>

#include <atomic>
#include <shared_mutex>
#include <string>
#include <vector>

namespace RTC
{
enum ConnectorDataListenerType
{
  ON_BUFFER_WRITE = 0,
  ON_BUFFER_FULL,
  ON_BUFFER_WRITE_TIMEOUT,
  ON_BUFFER_OVERWRITE,
  ON_BUFFER_READ,
  ON_SEND,
  ON_RECEIVED,
  ON_RECEIVER_FULL,
  ON_RECEIVER_TIMEOUT,
  ON_RECEIVER_ERROR,
  CONNECTOR_DATA_LISTENER_NUM
};

enum ConnectorListenerType
{
  ON_BUFFER_EMPTY = 0,
  ON_BUFFER_READ_TIMEOUT,
  ON_SENDER_EMPTY,
  ON_SENDER_TIMEOUT,
  ON_SENDER_ERROR,
  ON_CONNECT,
  ON_DISCONNECT,
  CONNECTOR_LISTENER_NUM
};

// What a listener learns about the connector: its name, id, the stringified
// references of its ports and the connector profile's properties.
class ConnectorInfo
{
 public:
  ConnectorInfo() = default;
  ConnectorInfo(const char* name_, const char* id_, coil::vstring ports_, coil::Properties properties_)
      : name(name_), id(id_), ports(std::move(ports_)), properties(std::move(properties_))
  {
  }
  std::string name;
  std::string id;
  coil::vstring ports;
  coil::Properties properties;
};

class ConnectorDataListener
{
 public:
  virtual ~ConnectorDataListener();
  // `data` holds one marshalled sample, read position at its start.
  virtual void operator()(const ConnectorInfo& info, const cdrMemoryStream& data) = 0;
};

template <class DataType>
class ConnectorDataListenerT : public ConnectorDataListener
{
 public:
  virtual ~ConnectorDataListenerT() {}
  // Decodes the sample and calls the typed operator. Ports holding the decoded
  // sample already call the typed operator directly.
  virtual void operator()(const ConnectorInfo& info, const cdrMemoryStream& cdrdata)
  {
    cdrMemoryStream cdr(cdrdata, 1);
    DataType data;
    data <<= cdr;
    operator()(info, data);
  }
  virtual void operator()(const ConnectorInfo& info, const DataType& data) = 0;
};

class ConnectorListener
{
 public:
  virtual ~ConnectorListener();
  virtual void operator()(const ConnectorInfo& info) = 0;
};

// The listener lists of one data port. Adding and removing wait for calls in
// progress, so a listener may be deleted once removeX() has returned; a
// listener must not add or remove listeners of its own port.
class ConnectorListeners
{
 public:
  ConnectorListeners() = default;
  ~ConnectorListeners();  // deletes the listeners added with autoclean
  ConnectorListeners(const ConnectorListeners&) = delete;
  ConnectorListeners& operator=(const ConnectorListeners&) = delete;

  // `typed` is `listener` as a ConnectorDataListenerT of the port's data type
  // (null when it is not one).
  void addData(ConnectorDataListenerType type, ConnectorDataListener* listener, void* typed,
               bool autoclean);
  void removeData(ConnectorDataListenerType type, ConnectorDataListener* listener);
  void add(ConnectorListenerType type, ConnectorListener* listener, bool autoclean);
  void remove(ConnectorListenerType type, ConnectorListener* listener);

  bool hasData(ConnectorDataListenerType type) const
  {
    return m_dataCount[type].load(std::memory_order_acquire) > 0;
  }
  // Some data listener (of any type) takes the marshalled sample, not a typed one.
  bool hasUntypedData() const { return m_untypedCount.load(std::memory_order_acquire) > 0; }
  // Typed listeners get `*sample` when it is given, the others the stream.
  template <class DataType>
  void notifyData(ConnectorDataListenerType type, const ConnectorInfo& info,
                  const cdrMemoryStream& cdr, const DataType* sample) const
  {
    if (!hasData(type)) return;
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    for (const DataEntry& e : m_data[type])
    {
      if (sample != nullptr && e.typed != nullptr)
        (*static_cast<ConnectorDataListenerT<DataType>*>(e.typed))(info, *sample);
      else
        (*e.listener)(info, cdr);
    }
  }
  // Every data listener of `type` gets the marshalled sample.
  void notifyRaw(ConnectorDataListenerType type, const ConnectorInfo& info,
                 const cdrMemoryStream& cdr) const;
  void notify(ConnectorListenerType type, const ConnectorInfo& info) const;

 private:
  struct DataEntry
  {
    ConnectorDataListener* listener;
    void* typed;
    bool autoclean;
  };
  struct Entry
  {
    ConnectorListener* listener;
    bool autoclean;
  };
  mutable std::shared_mutex m_mutex;
  std::vector<DataEntry> m_data[CONNECTOR_DATA_LISTENER_NUM];
  std::vector<Entry> m_plain[CONNECTOR_LISTENER_NUM];
  std::atomic<int> m_dataCount[CONNECTOR_DATA_LISTENER_NUM] = {};
  std::atomic<int> m_plainCount[CONNECTOR_LISTENER_NUM] = {};
  std::atomic<int> m_untypedCount{0};
};
}  // namespace RTC
