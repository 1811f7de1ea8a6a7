// Data ports of any data type, for the tool's own side of a connection: they
// carry samples as the marshalled bytes, without a C++ type. A RawInPort hands
// every sample that arrives to a handler on the delivering thread; a
// RawOutPort pushes given bytes. Both are activated in the tool's broker with
// no owning component, under the instance name "rtctl<pid>", and connect as
// any peer port does.
#pragma once

#include <rtm/InPortBase.h>
#include <rtm/OutPortBase.h>

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace rtctl
{
// Activates `port` in the root POA of `orb` (whose manager it activates).
void activateToolPort(CORBA::ORB_ptr orb, RTC::PortBase& port);

// A call may still run on a port after its deactivation, so the tool's ports
// live until the broker is destroyed: made and activated here, deleted by
// deleteToolPorts() after ORB::destroy().
void keepToolPort(RTC::PortBase* port);
void deleteToolPorts();
template <class Port, class... Args>
Port& newToolPort(CORBA::ORB_ptr orb, Args&&... args)
{
  Port* port = new Port(std::forward<Args>(args)...);
  keepToolPort(port);
  activateToolPort(orb, *port);
  return *port;
}

// Deactivates a port when the scope ends, however it ends.
class DeactivateAtExit
{
 public:
  explicit DeactivateAtExit(RTC::PortBase& port) : m_port(port) {}
  ~DeactivateAtExit() { m_port.deactivate(); }
  DeactivateAtExit(const DeactivateAtExit&) = delete;
  DeactivateAtExit& operator=(const DeactivateAtExit&) = delete;

 private:
  RTC::PortBase& m_port;
};

class RawInPort : public RTC::InPortBase
{
 public:
  // Called on the delivering thread, inside the sender's put(); the bytes are
  // valid only during the call. Its result is the put()'s result.
  typedef std::function<OpenRTM::PortStatus(const std::uint8_t* bytes, size_t size, bool little_endian)> Handler;

  RawInPort(const char* name, const std::string& data_type, Handler handler);
  ~RawInPort() override;

  // From its return on, the handler is not running and is not called again
  // (later samples are refused with PORT_ERROR).
  void closeHandler();

 protected:
  OpenRTM::PortStatus receive(RTC::InPortCdrProvider& connector, const OpenRTM::CdrData& data) override;

 private:
  std::shared_mutex m_handlerMutex;  // shared while the handler runs
  Handler m_handler;
  bool m_open = true;
};

class RawOutPort : public RTC::OutPortBase
{
 public:
  enum class Delivery { Delivered, Full, Rejected, NoAnswer, Gone };

  RawOutPort(const char* name, const std::string& data_type);
  ~RawOutPort() override;

  // True when a connector wants big-endian samples.
  bool wantsBigEndian();
  // Pushes one marshalled sample (its little-endian form; `big` the same
  // sample big-endian, which must be given when wantsBigEndian()). With one flush
  // connector the result is the receiver's answer: Full when its buffer did
  // not take the sample (BUFFER_FULL, BUFFER_TIMEOUT), Rejected for
  // PORT_ERROR, NoAnswer when the push timed out or was skipped (the sample may
  // or may not have arrived), Gone when the connector was dropped or none exists.
  Delivery write(const std::vector<std::uint8_t>& little, const std::vector<std::uint8_t>* big = nullptr);

 private:
  class Outcome;
  std::vector<Outcome*> m_outcomes;  // owned by the listener lists
  cdrMemoryStream m_little;
  cdrMemoryStream m_big;
};
}  // namespace rtctl
