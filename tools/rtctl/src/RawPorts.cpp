/*
 * Moves samples through the tool's own ports as raw CDR bytes, without compiled-in data types.
 * Incoming data goes from receive() to a handler, which can be shut off before its owner goes
 * away. Outgoing data is pushed to the connectors, and listeners turn the receiver's answer into
 * the result of write(). Ports are activated on the root POA, and those handed to keepToolPort()
 * stay listed until deleteToolPorts() releases them.
 */
#include <rtctl/RawPorts.h>

#include <mutex>

#include <unistd.h>

namespace rtctl
{
namespace
{
std::mutex g_portsMutex;
std::vector<RTC::PortBase*> g_ports;
}  // namespace

void keepToolPort(RTC::PortBase* port)
{
  std::lock_guard<std::mutex> lock(g_portsMutex);
  g_ports.push_back(port);
}

void deleteToolPorts()
{
  std::lock_guard<std::mutex> lock(g_portsMutex);
  // Ports are reference-counted servants, so the list gives up its reference instead of deleting
  // them. Clearing the list makes a second call harmless.
  for (RTC::PortBase* port : g_ports) port->_remove_ref();
  g_ports.clear();
}

void activateToolPort(CORBA::ORB_ptr orb, RTC::PortBase& port)
{
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
  PortableServer::POAManager_var manager = poa->the_POAManager();
  // A POA manager starts out holding requests, so without this no remote call would reach the
  // port. Activating it again for a further port changes nothing.
  manager->activate();
  port.activate(orb, poa, RTC::RTObject::_nil(), "rtctl" + std::to_string(::getpid()));
}

RawInPort::RawInPort(const char* name, const std::string& data_type, Handler handler)
    : RTC::InPortBase(name, data_type.c_str()), m_handler(std::move(handler))
{
}

RawInPort::~RawInPort() { deactivate(); }

// The exclusive lock waits for running receive() calls, so once this returns the handler is
// neither running nor called again. Calling it from inside the handler would deadlock.
void RawInPort::closeHandler()
{
  std::unique_lock<std::shared_mutex> lock(m_handlerMutex);
  m_open = false;
}

// The shared lock lets several connectors deliver at once, so the handler must cope with parallel
// calls. The bytes are passed without a copy, together with their byte order.
OpenRTM::PortStatus RawInPort::receive(RTC::InPortCdrProvider& connector, const OpenRTM::CdrData& data)
{
  std::shared_lock<std::shared_mutex> lock(m_handlerMutex);
  if (!m_open) return OpenRTM::PORT_ERROR;
  return m_handler(data.get_buffer(), data.length(), connector.littleEndian());
}

// Learns what the receiver answered to the current write.
class RawOutPort::Outcome : public RTC::ConnectorDataListener
{
 public:
  explicit Outcome(Delivery meaning) : m_meaning(meaning) {}
  void operator()(const RTC::ConnectorInfo&, const cdrMemoryStream&) override { *result = m_meaning; }
  Delivery* result = nullptr;

 private:
  const Delivery m_meaning;
};

namespace
{
// One listener per receiver answer, all writing the same result slot.
struct Answers
{
  RTC::ConnectorDataListenerType type;
  RawOutPort::Delivery meaning;
};
// A full buffer and a timeout while waiting for space both mean Full. An answer that is not in
// this table leaves the result at NoAnswer.
const Answers kAnswers[] = {{RTC::ON_RECEIVED, RawOutPort::Delivery::Delivered},
                            {RTC::ON_RECEIVER_FULL, RawOutPort::Delivery::Full},
                            {RTC::ON_RECEIVER_TIMEOUT, RawOutPort::Delivery::Full},
                            {RTC::ON_RECEIVER_ERROR, RawOutPort::Delivery::Rejected}};
}  // namespace

RawOutPort::RawOutPort(const char* name, const std::string& data_type)
    : RTC::OutPortBase(name, data_type.c_str())
{
  // The flag tells whether the stream is little-endian, despite its name. The samples are already
  // encoded and go in as octets, which are not swapped.
  m_little.setByteSwapFlag(true);
  m_big.setByteSwapFlag(false);
}

RawOutPort::~RawOutPort() { deactivate(); }

bool RawOutPort::wantsBigEndian()
{
  std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
  return anyBigEndian();
}

RawOutPort::Delivery RawOutPort::write(const std::vector<std::uint8_t>& little, const std::vector<std::uint8_t>* big)
{
  std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
  // The listeners are added at the first write and reused by later ones.
  if (m_outcomes.empty())
  {
    for (const Answers& a : kAnswers)
    {
      m_outcomes.push_back(new Outcome(a.meaning));
      addConnectorDataListener(a.type, m_outcomes.back());  // deleted with the port's listener lists
    }
  }
  if (!hasConnectors()) return Delivery::Gone;
  Delivery result = Delivery::NoAnswer;
  // Points the listeners at this call's local result before the push. The write lock keeps another
  // write from redirecting them meanwhile.
  for (Outcome* o : m_outcomes) o->result = &result;
  m_little.rewindPtrs();
  m_little.put_octet_array(little.data(), static_cast<CORBA::ULong>(little.size()));
  const cdrMemoryStream* big_stream = nullptr;
  if (big != nullptr && anyBigEndian())
  {
    m_big.rewindPtrs();
    m_big.put_octet_array(big->data(), static_cast<CORBA::ULong>(big->size()));
    big_stream = &m_big;
  }
  pushAll(m_little, big_stream);
  // A connection lost during the push counts as Gone, whatever a listener has noted.
  return hasConnectors() ? result : Delivery::Gone;
}
}  // namespace rtctl
