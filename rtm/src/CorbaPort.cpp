/*
 * Connects the service interfaces of components: providers are servants offered to peers, and
 * consumers are placeholders filled with a peer's reference. Activating a provider registers it
 * with the process-wide locator and yields an IOR. On connection, publishInterfaces() writes these
 * IORs into the connector profile, and subscribeInterfaces() looks up there the one each consumer
 * needs. Disconnecting empties the consumers that the connector had filled. m_ifMutex guards both
 * lists of the port, while the locator has a lock of its own.
 */
#include <rtm/CorbaPort.h>

#include <rtm/NVUtil.h>
#include <rtm/Settings.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace RTC
{
namespace
{
// Finds the servant of every provider in the process: a call reaches it only
// while the owning component is active, and raises OBJECT_NOT_EXIST (minor
// OMG 1, not completed) otherwise, as peers expect of an inactive component.
// The provider's reference stays the same throughout.
class ProviderLocator : public PortableServer::ServantLocator
{
 public:
  PortableServer::Servant preinvoke(const PortableServer::ObjectId& oid, PortableServer::POA_ptr,
                                    const char* operation, Cookie&) override
  {
    // The object id is a byte sequence without a terminating null, so its length is passed on. The
    // bytes equal the key string activateProvider() registered.
    const std::string key(reinterpret_cast<const char*>(oid.get_buffer()), oid.length());
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(key);
    // The type check answers regardless, so that a reference can be narrowed.
    if (it == m_entries.end() || !(it->second.active->load() || std::strcmp(operation, "_is_a") == 0))
      throw CORBA::OBJECT_NOT_EXIST(kOmgMinor1, CORBA::COMPLETED_NO);
    // The lock ends with this return, before the operation runs, so remove() does not wait for a
    // call in progress.
    return it->second.servant;
  }
  // preinvoke() sets no cookie and acquires nothing, so there is nothing to undo.
  void postinvoke(const PortableServer::ObjectId&, PortableServer::POA_ptr, const char*, Cookie,
                  PortableServer::Servant) override
  {
  }

  // Both pointers are stored as they are: the servant and the flag must outlive the entry. An
  // existing entry with the same key is replaced.
  void add(const std::string& key, PortableServer::Servant servant, const std::atomic<bool>* active)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries[key] = Entry{servant, active};
  }
  void remove(const std::string& key)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.erase(key);
  }

 private:
  static const CORBA::ULong kOmgMinor1 = 0x4f4d0001;
  struct Entry
  {
    PortableServer::Servant servant;
    // Read at each call, so activating or deactivating the component takes effect without touching
    // the table.
    const std::atomic<bool>* active;
  };
  std::mutex m_mutex;
  std::map<std::string, Entry> m_entries;
};

const char kProviderPoaName[] = "service_providers";
const std::atomic<bool> kAlwaysActive{true};  // a port used without a component

// The providers' POA under `root` (made on first use). One locator serves
// every such POA of the process and lives as long as the process.
PortableServer::POA_ptr providerPoa(PortableServer::POA_ptr root, ProviderLocator*& locator)
{
  static std::mutex mutex;
  static ProviderLocator* const the_locator = new ProviderLocator;
  // Held over search and creation together; otherwise two first users could both find no POA, and
  // the second creation would fail.
  std::lock_guard<std::mutex> lock(mutex);
  locator = the_locator;
  try
  {
    return root->find_POA(kProviderPoaName, false);
  }
  catch (const PortableServer::POA::AdapterNonExistent&)
  {
  }
  // A servant manager with NON_RETAIN makes the ORB ask the locator at every request, on which the
  // active check depends. USER_ID lets the port choose the key used as object id.
  CORBA::PolicyList policies;
  policies.length(3);
  policies[0] = root->create_request_processing_policy(PortableServer::USE_SERVANT_MANAGER);
  policies[1] = root->create_servant_retention_policy(PortableServer::NON_RETAIN);
  policies[2] = root->create_id_assignment_policy(PortableServer::USER_ID);
  // Sharing the root's manager means that requests to both POAs are held or let through together.
  PortableServer::POAManager_var manager = root->the_POAManager();
  PortableServer::POA_var poa = root->create_POA(kProviderPoaName, manager, policies);
  // The new POA has its own copies of the policies, so these can be destroyed.
  for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
  poa->set_servant_manager(the_locator);
  return poa._retn();
}

PortInterfaceProfile interfaceProfile(const char* instance_name, const char* type_name,
                                      PortInterfacePolarity polarity)
{
  PortInterfaceProfile iface;
  iface.instance_name = instance_name;
  iface.type_name = type_name;
  iface.polarity = polarity;
  return iface;
}
}  // namespace

CorbaPort::CorbaPort(const char* name) : PortBase(name)
{
  setProperty("port.port_type", "CorbaPort");
}

// Has to happen here, because a virtual call made from the base destructor would no longer reach
// this class's overrides.
CorbaPort::~CorbaPort()
{
  deactivate();
}

// An interface is identified by instance name and type together; a repeated pair returns false.
// The servant is kept by pointer with no reference added, so it must stay alive while registered.
// Before the port has its reference, activation is left to activateInterfaces().
bool CorbaPort::registerProvider(const char* instance_name, const char* type_name,
                                 PortableServer::ServantBase& provider)
{
  {
    std::lock_guard<std::mutex> lock(m_ifMutex);
    for (const Provider& p : m_providers)
      if (p.instance_name == instance_name && p.type_name == type_name) return false;
    m_providers.push_back(Provider{instance_name, type_name, &provider, PortableServer::ObjectId_var(), ""});
    if (!CORBA::is_nil(getPortRef())) activateProvider(m_providers.back());
  }
  appendInterface(interfaceProfile(instance_name, type_name, PROVIDED));
  return true;
}

// Keeps only a pointer to the consumer, which must outlive its use by the port. The consumer stays
// empty until a connection supplies a provider.
bool CorbaPort::registerConsumer(const char* instance_name, const char* type_name,
                                 CorbaConsumerBase& consumer)
{
  {
    std::lock_guard<std::mutex> lock(m_ifMutex);
    for (const Consumer& c : m_consumers)
      if (c.instance_name == instance_name && c.type_name == type_name) return false;
    m_consumers.push_back(Consumer{instance_name, type_name, &consumer, ""});
  }
  appendInterface(interfaceProfile(instance_name, type_name, REQUIRED));
  return true;
}

// The caller holds m_ifMutex. A key reads like "Foo0.svc.MyService.my0#1" for instance "Foo0" and
// port "svc". The serial keeps a reference to an earlier provider of the same names from reaching
// a newer one.
void CorbaPort::activateProvider(Provider& p)
{
  static std::atomic<unsigned long> serial{0};
  ProviderLocator* locator = nullptr;
  PortableServer::POA_var providers = providerPoa(poa(), locator);
  const std::string key = instanceName() + "." + name() + "." + p.type_name + "." + p.instance_name + "#" +
                          std::to_string(++serial);
  p.id = PortableServer::string_to_ObjectId(key.c_str());
  // The entry is added before the reference is made, so no reference goes out that the locator
  // can't find.
  locator->add(key, p.servant, ownerActive() != nullptr ? ownerActive() : &kAlwaysActive);
  // The reference is made from the id alone, without activating the servant in the POA. It carries
  // the servant's most derived type, so peers learn the real interface.
  CORBA::Object_var obj =
      providers->create_reference_with_id(p.id, static_cast<omniServant*>(p.servant)->_mostDerivedRepoId());
  CORBA::String_var ior = orb()->object_to_string(obj);
  p.ior = ior.in();
}

// A non-empty IOR marks a provider as already active, so repeated calls do no harm.
void CorbaPort::activateInterfaces()
{
  std::lock_guard<std::mutex> lock(m_ifMutex);
  for (Provider& p : m_providers)
    if (p.ior.empty()) activateProvider(p);
}

void CorbaPort::deactivateInterfaces()
{
  std::lock_guard<std::mutex> lock(m_ifMutex);
  for (Provider& p : m_providers)
  {
    if (p.ior.empty()) continue;
    ProviderLocator* locator = nullptr;
    try
    {
      PortableServer::POA_var providers = providerPoa(poa(), locator);
      CORBA::String_var key = PortableServer::ObjectId_to_string(p.id);
      locator->remove(key.in());
    }
    catch (const CORBA::Exception&)
    {
      // The POA went down with the broker: nothing is served any more.
    }
    // Clearing the IOR lets activateInterfaces() register the provider again, then under a new
    // serial and thus a new reference.
    p.ior.clear();
  }
  for (Consumer& c : m_consumers)
  {
    c.consumer->releaseObject();
    c.connector_id.clear();
  }
}

// Each IOR is written twice: under a full name that tells the component and port, and under a
// short "port.<type>.<instance>" name that consumers with matching names find without further
// settings.
ReturnCode_t CorbaPort::publishInterfaces(ConnectorProfile& profile)
{
  const std::string prefix = instanceName() + ".port." + name() + ".provided.";
  std::lock_guard<std::mutex> lock(m_ifMutex);
  for (const Provider& p : m_providers)
  {
    const std::string descriptor = p.type_name + "." + p.instance_name;
    NVUtil::setString(profile.properties, prefix + descriptor, p.ior);
    NVUtil::setString(profile.properties, "port." + descriptor, p.ior);
  }
  return RTC_OK;
}

ReturnCode_t CorbaPort::subscribeInterfaces(const ConnectorProfile& profile)
{
  const SDOPackage::NVList& nv = profile.properties;
  coil::Properties props;
  NVUtil::copyToProperties(props, nv);
  bool strict = false;
  try
  {
    // Only "strict" makes a missing provider an error; otherwise the connection is made and the
    // consumer keeps what it had.
    strict = Settings(props).text("port.connection.strictness") == "strict";
  }
  catch (const SettingError& e)
  {
    report(std::string("connection refused: ") + e.what());
    return BAD_PARAMETER;
  }
  const std::string prefix = instanceName() + ".port." + name() + ".required.";
  std::lock_guard<std::mutex> lock(m_ifMutex);
  for (Consumer& c : m_consumers)
  {
    const std::string descriptor = c.type_name + "." + c.instance_name;
    std::string ior;
    const std::string required = prefix + descriptor;
    // A "required" entry picks the provider for one consumer. Its value is either an IOR or the
    // key of another entry, such as "Foo0.port.svc.provided.MyService.my0", whose value is then
    // the IOR. Without the entry, the short name decides.
    if (NVUtil::isKey(nv, required))
    {
      const std::string named = NVUtil::toString(nv, required);
      ior = named.compare(0, 4, "IOR:") == 0 ? named : NVUtil::toString(nv, named);
    }
    else
    {
      ior = NVUtil::toString(nv, "port." + descriptor);
    }
    CORBA::Object_var obj;
    if (!ior.empty())
    {
      try
      {
        obj = orb()->string_to_object(ior.c_str());
      }
      catch (const CORBA::Exception&)
      {
        // An IOR that can't be parsed is treated like a missing one, so the strictness setting
        // decides about both.
        obj = CORBA::Object::_nil();
      }
    }
    bool set = false;
    try
    {
      set = !CORBA::is_nil(obj) && c.consumer->setObject(obj);
    }
    catch (const CORBA::Exception&)
    {
      set = false;  // the provider could not be asked for its type
    }
    if (set)
    {
      // Remembered so that unsubscribeInterfaces() can tell whose provider this is. A later
      // connector that fills the same consumer replaces the id as well.
      c.connector_id = static_cast<const char*>(profile.connector_id);
    }
    else if (strict)
    {
      report("connection failed: no provider for required interface " + descriptor);
      // Consumers filled earlier in this loop stay filled and carry this connector's id, by which
      // unsubscribeInterfaces() can empty them.
      return RTC_ERROR;
    }
  }
  return RTC_OK;
}

void CorbaPort::unsubscribeInterfaces(const ConnectorProfile& profile)
{
  std::lock_guard<std::mutex> lock(m_ifMutex);
  for (Consumer& c : m_consumers)
  {
    // A consumer since taken over by another connector has a different id and keeps its provider.
    if (c.connector_id != static_cast<const char*>(profile.connector_id)) continue;
    c.consumer->releaseObject();
    c.connector_id.clear();
  }
}

bool CorbaPort::isCompatible(const PortProfile& peer, std::string& reason) const
{
  const std::string port_type = NVUtil::toString(peer.properties, "port.port_type");
  if (port_type == "CorbaPort") return true;
  reason = "it is a " + (port_type.empty() ? std::string("port of unknown type") : port_type) +
           ", not a CorbaPort";
  return false;
}
}  // namespace RTC
