// Listeners that data ports call on connector events. Data listeners receive
// the marshalled sample; ConnectorDataListenerT<T> decodes it and receives the
// typed sample. Listeners run on the thread that raises the event, and which
// of them may run at the same time follows from that:
// - In-port deliveries (ON_RECEIVED, ON_BUFFER_WRITE, ON_BUFFER_FULL,
//   ON_BUFFER_WRITE_TIMEOUT, ON_BUFFER_OVERWRITE) run on the thread that
//   delivers the sample: the broker thread serving the sender's put() (inside
//   it for a `flush` connection), or the writer's own thread for a direct
//   connector. Deliveries of different connectors, and of one connector
//   whose sender pushes from several threads (its writer and its publisher
//   thread), may run at once: these listeners of one port may run
//   concurrently, with each other and with themselves. The ON_BUFFER_WRITE
//   listeners of a port that triggers a component's data-triggered step
//   (rtm/DataTriggeredStep.h) run one at a time, with the step.
// - In-port reads (ON_BUFFER_READ, ON_BUFFER_EMPTY, ON_BUFFER_READ_TIMEOUT)
//   run on the reader's thread inside read(), concurrently with deliveries.
// - Out-port listeners (ON_SEND, ON_RECEIVED, ON_RECEIVER_*, ON_SENDER_*)
//   run on the writer's thread inside write(), which is serialised per port:
//   they never overlap each other (publisher threads raise none).
// - ON_CONNECT and ON_DISCONNECT run on the thread of the connection call
//   (a broker thread), or of the write or profile call that drops a dead
//   connector, concurrently with data listeners.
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

// A component's data-triggered step (rtm/DataTriggeredStep.h) as a port's
// listener list sees it: its ON_BUFFER_WRITE data listeners run between
// enter() and leave(), one run of the step at a time.
class StepGate
{
 public:
  // Waits until no other run of the step is in progress.
  virtual void enter() = 0;
  // Ends the run; sends the outputs it staged.
  virtual void leave() = 0;

 protected:
  ~StepGate() = default;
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

  // The ON_BUFFER_WRITE data listeners run as runs of `step` (null: on
  // their own); set before the port is connected.
  void setStep(StepGate* step) { m_step.store(step, std::memory_order_release); }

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
    StepGate* const step = type == ON_BUFFER_WRITE ? m_step.load(std::memory_order_acquire) : nullptr;
    if (step == nullptr) return callData(type, info, cdr, sample);
    // The step first, then the list: an activation callback (in the step)
    // may add listeners while this delivery waits for the step.
    step->enter();
    try
    {
      callData(type, info, cdr, sample);
    }
    catch (...)
    {
      step->leave();
      throw;
    }
    step->leave();
  }
  // Every data listener of `type` gets the marshalled sample.
  void notifyRaw(ConnectorDataListenerType type, const ConnectorInfo& info,
                 const cdrMemoryStream& cdr) const;
  void notify(ConnectorListenerType type, const ConnectorInfo& info) const;

 private:
  template <class DataType>
  void callData(ConnectorDataListenerType type, const ConnectorInfo& info, const cdrMemoryStream& cdr,
                const DataType* sample) const
  {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    for (const DataEntry& e : m_data[type])
    {
      if (sample != nullptr && e.typed != nullptr)
        (*static_cast<ConnectorDataListenerT<DataType>*>(e.typed))(info, *sample);
      else
        (*e.listener)(info, cdr);
    }
  }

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
  std::atomic<StepGate*> m_step{nullptr};
};
}  // namespace RTC
