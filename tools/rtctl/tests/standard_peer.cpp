// A component written straight against the broker and the RT-component
// interfaces, without the rtm layer, the way another RT-middleware's
// component appears on the wire: one out-port "count_out" that advertises its
// data type by bare name ("TimedLong", as older middleware releases do),
// accepts push/corba_cdr connections made through any of the ports, and
// every 10 ms sends sample k (tm.sec = k, data = 7 k) to each connection in
// the byte order the connector asks for. Bound as
// "std.host_cxt/Standard0.rtc" at the naming service given as argv[1];
// prints "ready" once bound. Everything a data-port peer does not need
// raises NO_IMPLEMENT.
#include <DataPort.hh>
#include <OpenRTM.hh>

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace
{
// Stands in for a function body, so its uses carry no semicolon. The throw also spares functions
// with a result a return statement.
#define NOT_NEEDED \
  { throw CORBA::NO_IMPLEMENT(); }

// Returns the first entry with this name whose value is a string, or "" if there is none; callers
// cannot tell a missing key from an empty value.
std::string textOf(const SDOPackage::NVList& nv, const char* key)
{
  for (CORBA::ULong i = 0; i < nv.length(); ++i)
  {
    const char* value = nullptr;
    // The extracted pointer still belongs to the Any; returning it copies the text into the
    // std::string.
    if (std::string(nv[i].name.in()) == key && (nv[i].value >>= value)) return value;
  }
  return "";
}

// Appends without looking for an entry of the same name. Since textOf stops at the first match,
// use it for keys the list does not have yet.
void setText(SDOPackage::NVList& nv, const char* key, const std::string& value)
{
  const CORBA::ULong n = nv.length();
  nv.length(n + 1);
  nv[n].name = CORBA::string_dup(key);
  nv[n].value <<= value.c_str();
}

// The port servant. Broker threads connect and disconnect while the writer thread sends, so
// m_mutex guards m_connectors. The mutex is not recursive and is released before any call to
// another port, because such a call can lead back into this one.
class CountOutPort : public POA_RTC::PortService
{
 public:
  // Separate from construction because the references exist only once both servants are activated.
  // It must run before the component is bound, since m_profile is read without being changed
  // afterwards. The arguments are borrowed, so they are duplicated for the profile to own.
  void init(RTC::PortService_ptr self, RTC::RTObject_ptr owner)
  {
    m_profile.name = CORBA::string_dup("Standard0.count_out");
    m_profile.port_ref = RTC::PortService::_duplicate(self);
    m_profile.owner = RTC::RTObject::_duplicate(owner);
    setText(m_profile.properties, "port.port_type", "DataOutPort");
    setText(m_profile.properties, "dataport.data_type", "TimedLong");
    setText(m_profile.properties, "dataport.subscription_type", "flush,new,periodic");
    setText(m_profile.properties, "dataport.dataflow_type", "push,pull");
    setText(m_profile.properties, "dataport.interface_type", "corba_cdr");
  }

  // Returns a copy owned by the caller, with the connector list built afresh from m_connectors, so
  // m_profile itself never has to track connections.
  RTC::PortProfile* get_port_profile() override
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    RTC::PortProfile* p = new RTC::PortProfile(m_profile);
    p->connector_profiles.length(0);
    for (const auto& [id, c] : m_connectors)
    {
      const CORBA::ULong n = p->connector_profiles.length();
      p->connector_profiles.length(n + 1);
      p->connector_profiles[n] = c.profile;
    }
    return p;
  }
  RTC::ConnectorProfileList* get_connector_profiles() override
  {
    RTC::PortProfile_var p = get_port_profile();
    return new RTC::ConnectorProfileList(p->connector_profiles);
  }
  // An unknown id gives an empty profile instead of an exception; disconnect recognises it by its
  // empty port list.
  RTC::ConnectorProfile* get_connector_profile(const char* id) override
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_connectors.find(id);
    return it == m_connectors.end() ? new RTC::ConnectorProfile() : new RTC::ConnectorProfile(it->second.profile);
  }

  // Entry point for whoever wants the connection. It completes the profile and starts the
  // notify_connect chain at the first port in the list, which may be this port or another. The
  // profile is passed by reference, so the caller sees the id given here, such as "std-1".
  RTC::ReturnCode_t connect(RTC::ConnectorProfile& profile) override
  {
    if (std::string(profile.connector_id.in()).empty())
      profile.connector_id = CORBA::string_dup(("std-" + std::to_string(++m_ids)).c_str());
    if (profile.ports.length() == 0) return RTC::BAD_PARAMETER;
    // With no order asked for, "little,big" is offered, which notify_connect below reads as little
    // endian.
    if (textOf(profile.properties, "dataport.serializer.cdr.endian").empty())
      setText(profile.properties, "dataport.serializer.cdr.endian", "little,big");
    const RTC::ReturnCode_t rc = profile.ports[0]->notify_connect(profile);
    if (rc != RTC::RTC_OK) disconnect(profile.connector_id);
    return rc;
  }

  RTC::ReturnCode_t notify_connect(RTC::ConnectorProfile& profile) override
  {
    if (textOf(profile.properties, "dataport.interface_type") != "corba_cdr" ||
        textOf(profile.properties, "dataport.dataflow_type") != "push")
      return RTC::BAD_PARAMETER;
    // Publishing: nothing for a push out-port. Then the next port, then subscribing.
    const RTC::ReturnCode_t rc = forward(profile, [&](RTC::PortService_ptr next) { return next->notify_connect(profile); });
    if (rc != RTC::RTC_OK) return rc;
    // Read only after the call was forwarded: the in-port writes its reference into the shared
    // profile during its own notify_connect, so when it comes later in the list the entry does not
    // exist before that.
    CORBA::Object_var obj = m_orb->string_to_object(textOf(profile.properties, "dataport.corba_cdr.inport_ior").c_str());
    Connector c;
    c.in = OpenRTM::InPortCdr::_narrow(obj);
    // A reference to something other than an InPortCdr narrows to nil, and the connection is
    // refused before anything is stored.
    if (CORBA::is_nil(c.in)) return RTC::RTC_ERROR;
    // Tests whether the text starts with "big": "big,little" gives big endian, while "little,big"
    // or an empty value gives little.
    c.little = textOf(profile.properties, "dataport.serializer.cdr.endian").rfind("big", 0) != 0;
    c.profile = profile;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stored last, so send sees a connection only when its in-port reference and byte order are
    // set. A repeated id replaces the earlier entry.
    m_connectors[std::string(profile.connector_id.in())] = c;
    return RTC::RTC_OK;
  }

  // Starts the notify_disconnect chain at the first port, as connect does. The lookup has released
  // the mutex by then, which matters when that first port is this one.
  RTC::ReturnCode_t disconnect(const char* id) override
  {
    RTC::ConnectorProfile_var profile = get_connector_profile(id);
    if (profile->ports.length() == 0) return RTC::BAD_PARAMETER;
    return profile->ports[0]->notify_disconnect(id);
  }
  RTC::ReturnCode_t notify_disconnect(const char* id) override
  {
    RTC::ConnectorProfile profile;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const auto it = m_connectors.find(id);
      if (it == m_connectors.end()) return RTC::BAD_PARAMETER;
      // The profile is copied before the erase because its port list is still needed to forward
      // the call once the lock is gone.
      profile = it->second.profile;
      m_connectors.erase(it);
    }
    // The result is dropped: this port's entry is already gone, whatever the later ports answer.
    forward(profile, [&](RTC::PortService_ptr next) { return next->notify_disconnect(id); });
    return RTC::RTC_OK;
  }
  RTC::ReturnCode_t disconnect_all() override NOT_NEEDED

  // Sends sample k to every connection; drops a connection whose peer is gone.
  void send(CORBA::ULong k)
  {
    // Works on a copy, so a slow peer holds up neither connects nor disconnects. A connection
    // removed meanwhile may still get this one sample.
    std::map<std::string, Connector> connectors;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      connectors = m_connectors;
    }
    for (auto& [id, c] : connectors)
    {
      cdrMemoryStream cdr;
      // Chosen per connection, which is why the sample is marshalled anew for each peer.
      cdr.setByteSwapFlag(c.little);
      // The three values follow the field order of TimedLong, four bytes each. For k = 3 they are
      // 3, 0 and 21.
      k >>= cdr;               // tm.sec
      CORBA::ULong(0) >>= cdr; // tm.nsec
      CORBA::Long(7 * k) >>= cdr;
      // The final 0 means the sequence does not own the buffer: it borrows the stream's bytes, so
      // cdr has to live until put returns.
      OpenRTM::CdrData data(cdr.bufSize(), cdr.bufSize(), static_cast<CORBA::Octet*>(cdr.bufPtr()), 0);
      try
      {
        // The returned status is not looked at; only a CORBA system exception ends the connection.
        c.in->put(data);
      }
      catch (const CORBA::SystemException&)
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Erases from the member map, not from the copy being iterated, so the loop stays valid.
        // An id that is already gone is simply not found.
        m_connectors.erase(id);
      }
    }
  }

  size_t connections()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connectors.size();
  }

  // Must be set before the first connection arrives, because notify_connect uses it to turn the
  // in-port's text reference into an object.
  CORBA::ORB_var m_orb;

 private:
  struct Connector
  {
    RTC::ConnectorProfile profile;
    OpenRTM::InPortCdr_var in;
    bool little = true;
  };

  // Calls `call` on the port after this one in the profile's list, if any.
  template <class F>
  RTC::ReturnCode_t forward(const RTC::ConnectorProfile& profile, F call)
  {
    // With ports [this, in] the match at 0 calls the in-port; with [in, this] the match at 1 has
    // nobody after it and returns RTC_OK. A list without this port is a BAD_PARAMETER.
    for (CORBA::ULong i = 0; i < profile.ports.length(); ++i)
      if (profile.ports[i]->_is_equivalent(m_profile.port_ref))
        return i + 1 < profile.ports.length() ? call(profile.ports[i + 1]) : RTC::RTC_OK;
    return RTC::BAD_PARAMETER;
  }

  std::mutex m_mutex;
  RTC::PortProfile m_profile;
  std::map<std::string, Connector> m_connectors;
  // Atomic because connect counts it up without holding m_mutex.
  std::atomic<int> m_ids{0};
};

// Answers the questions about its ports, its identity and its owned contexts; the remaining
// operations throw.
class Standard : public POA_OpenRTM::DataFlowComponent
{
 public:
  explicit Standard(RTC::PortService_ptr port) : m_port(RTC::PortService::_duplicate(port)) {}

  RTC::PortServiceList* get_ports() override
  {
    // The caller owns the list, and the list releases its elements, so the port reference is
    // duplicated into it.
    RTC::PortServiceList* ports = new RTC::PortServiceList;
    ports->length(1);
    (*ports)[0] = RTC::PortService::_duplicate(m_port);
    return ports;
  }
  char* get_sdo_id() override { return CORBA::string_dup("Standard0"); }
  char* get_sdo_type() override { return CORBA::string_dup("a component without the rtm layer"); }
  // Empty: there is no execution context to activate, and samples flow whether or not anyone
  // tries.
  RTC::ExecutionContextList* get_owned_contexts() override { return new RTC::ExecutionContextList; }

  RTC::ReturnCode_t on_initialize() override NOT_NEEDED
  RTC::ReturnCode_t on_finalize() override NOT_NEEDED
  RTC::ReturnCode_t on_startup(RTC::ExecutionContextHandle_t) override NOT_NEEDED
  RTC::ReturnCode_t on_shutdown(RTC::ExecutionContextHandle_t) override NOT_NEEDED
  RTC::ReturnCode_t on_activated(RTC::ExecutionContextHandle_t) override NOT_NEEDED
  RTC::ReturnCode_t on_deactivated(RTC::ExecutionContextHandle_t) override NOT_NEEDED
  RTC::ReturnCode_t on_aborting(RTC::ExecutionContextHandle_t) override NOT_NEEDED
  RTC::ReturnCode_t on_error(RTC::ExecutionContextHandle_t) override NOT_NEEDED
  RTC::ReturnCode_t on_reset(RTC::ExecutionContextHandle_t) override NOT_NEEDED
  RTC::ReturnCode_t initialize() override NOT_NEEDED
  RTC::ReturnCode_t finalize() override NOT_NEEDED
  CORBA::Boolean is_alive(RTC::ExecutionContext_ptr) override NOT_NEEDED
  RTC::ReturnCode_t exit() override NOT_NEEDED
  RTC::ExecutionContextHandle_t attach_context(RTC::ExecutionContext_ptr) override NOT_NEEDED
  RTC::ReturnCode_t detach_context(RTC::ExecutionContextHandle_t) override NOT_NEEDED
  RTC::ExecutionContext_ptr get_context(RTC::ExecutionContextHandle_t) override NOT_NEEDED
  RTC::ExecutionContextList* get_participating_contexts() override NOT_NEEDED
  RTC::ExecutionContextHandle_t get_context_handle(RTC::ExecutionContext_ptr) override NOT_NEEDED
  RTC::ComponentProfile* get_component_profile() override NOT_NEEDED
  RTC::ReturnCode_t on_execute(RTC::ExecutionContextHandle_t) override NOT_NEEDED
  RTC::ReturnCode_t on_state_update(RTC::ExecutionContextHandle_t) override NOT_NEEDED
  RTC::ReturnCode_t on_rate_changed(RTC::ExecutionContextHandle_t) override NOT_NEEDED
  SDOPackage::OrganizationList* get_owned_organizations() override NOT_NEEDED
  SDOPackage::DeviceProfile* get_device_profile() override NOT_NEEDED
  SDOPackage::ServiceProfileList* get_service_profiles() override NOT_NEEDED
  SDOPackage::ServiceProfile* get_service_profile(const char*) override NOT_NEEDED
  SDOPackage::SDOService_ptr get_sdo_service(const char*) override NOT_NEEDED
  SDOPackage::Configuration_ptr get_configuration() override NOT_NEEDED
  SDOPackage::Monitoring_ptr get_monitoring() override NOT_NEEDED
  SDOPackage::OrganizationList* get_organizations() override NOT_NEEDED
  SDOPackage::NVList* get_status_list() override NOT_NEEDED
  CORBA::Any* get_status(const char*) override NOT_NEEDED

 private:
  RTC::PortService_var m_port;
};

// Builds a two-part name: path("std", "Standard0") is std.host_cxt/Standard0.rtc. Cutting it to
// length 1 leaves the context alone.
CosNaming::Name path(const char* context, const char* leaf)
{
  CosNaming::Name name;
  name.length(2);
  name[0].id = CORBA::string_dup(context);
  name[0].kind = CORBA::string_dup("host_cxt");
  name[1].id = CORBA::string_dup(leaf);
  name[1].kind = CORBA::string_dup("rtc");
  return name;
}
}  // namespace

int main(int argc, char** argv)
{
  // Checked before ORB_init takes its own options out of argv, so broker options on the command
  // line are refused as well.
  if (argc != 2)
  {
    std::cerr << "usage: standard_peer host:port" << std::endl;
    return 2;
  }
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
  PortableServer::POAManager_var manager = poa->the_POAManager();
  manager->activate();

  CountOutPort* port = new CountOutPort;
  port->m_orb = CORBA::ORB::_duplicate(orb);
  PortableServer::ObjectId_var port_id = poa->activate_object(port);
  port->_remove_ref();  // the POA owns the servants from here on
  CORBA::Object_var port_obj = poa->id_to_reference(port_id);
  RTC::PortService_var port_ref = RTC::PortService::_narrow(port_obj);
  Standard* comp = new Standard(port_ref);
  PortableServer::ObjectId_var comp_id = poa->activate_object(comp);
  comp->_remove_ref();
  CORBA::Object_var comp_obj = poa->id_to_reference(comp_id);
  RTC::RTObject_var comp_ref = RTC::RTObject::_narrow(comp_obj);
  // The port profile names the component and the component holds the port, so init has to wait
  // until both references exist.
  port->init(port_ref, comp_ref);

  // With localhost:2809 as the argument this gives corbaloc::localhost:2809/NameService.
  const std::string corbaloc = std::string("corbaloc::") + argv[1] + "/NameService";
  CORBA::Object_var ns_obj = orb->string_to_object(corbaloc.c_str());
  CosNaming::NamingContext_var root = CosNaming::NamingContext::_narrow(ns_obj);
  CosNaming::Name context = path("std", "");
  context.length(1);
  try
  {
    // The context may already exist, and AlreadyBound is then the expected answer: the existing
    // one is used.
    CosNaming::NamingContext_var created = root->bind_new_context(context);
  }
  catch (const CosNaming::NamingContext::AlreadyBound&)
  {
  }
  // Rebind replaces a binding left under this name, where bind would throw.
  root->rebind(path("std", "Standard0"), comp_ref);
  std::cout << "ready" << std::endl;

  // Sends until its standard input ends.
  std::atomic<bool> running{true};
  // k counts on whether or not anyone is connected, so the first sample a peer receives can have
  // any number.
  std::thread writer([&] {
    for (CORBA::ULong k = 1; running; ++k)
    {
      port->send(k);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::string line;
  // Reading input keeps the process alive; the line "connections" lets the parent process ask how
  // many connections are left.
  while (std::getline(std::cin, line))
    if (line == "connections") std::cout << "connections " << port->connections() << std::endl;
  running = false;
  // The writer calls through the broker and uses the port servant, which the POA owns, so it has
  // to finish before the broker is destroyed. The unbind is a remote call and needs the broker
  // too.
  writer.join();
  root->unbind(path("std", "Standard0"));
  orb->destroy();
  return 0;
}
