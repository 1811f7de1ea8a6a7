/*
 * Keeps a port's profile with its list of connectors, and makes or breaks connectors together with
 * the other ports named in them. A connection travels as a chain: connect() calls the first port,
 * each notify_connect() publishes its interfaces and calls the next port, and the subscriptions
 * follow on the way back. Disconnecting travels down the same list, passing over ports that cannot
 * be reached. m_mutex guards m_profile and is released before peers are called, so the methods
 * work on copies of the connector list.
 */
#include <rtm/PortBase.h>

#include <rtm/NVUtil.h>
#include <rtm/Settings.h>

#include "RtmInternal.h"

namespace RTC
{
namespace
{
// Bound on each call a port makes to a peer port to check on it or to tell it
// about a disconnect: a hung peer must not hold the caller.
const CORBA::ULong kPeerCallTimeoutMs = 500;
}  // namespace

// Until activate() runs, the profile carries the bare port name and nil references.
PortBase::PortBase(const char* name) : m_portName(name != nullptr ? name : "")
{
  m_profile.name = m_portName.c_str();
  m_profile.port_ref = ::RTC::PortService::_nil();
  m_profile.owner = ::RTC::RTObject::_nil();
}

PortBase::~PortBase() {}

// Locks because activate() replaces the name, prefixing it with that of the instance.
std::string PortBase::getName() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<const char*>(m_profile.name);
}

std::string PortBase::instanceName() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_instanceName;
}

PortProfile PortBase::getProfile() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_profile;
}

size_t PortBase::connectorCount() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_profile.connector_profiles.length();
}

// Makes the port reachable and completes its profile; a second call while active does nothing. For
// an instance "Arm0" and a port "in", the published name becomes "Arm0.in". The interfaces come
// last, when the reference and the name are in place.
void PortBase::activate(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa, RTObject_ptr owner,
                        const std::string& instance_name, const std::atomic<bool>* owner_active)
{
  if (!CORBA::is_nil(m_objref)) return;
  m_ownerActive = owner_active;
  m_orb = CORBA::ORB::_duplicate(orb);
  m_poa = PortableServer::POA::_duplicate(poa);
  m_objid = m_poa->activate_object(this);
  CORBA::Object_var obj = m_poa->id_to_reference(m_objid);
  m_objref = ::RTC::PortService::_narrow(obj);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_instanceName = instance_name;
    m_profile.name = (instance_name + "." + m_portName).c_str();
    m_profile.port_ref = ::RTC::PortService::_duplicate(m_objref);
    m_profile.owner = ::RTC::RTObject::_duplicate(owner);
  }
  activateInterfaces();
}

void PortBase::deactivate()
{
  if (CORBA::is_nil(m_objref)) return;
  // Has to come while m_objref is still set, because isOwnRef() finds this port in a connector by
  // comparing with it.
  disconnect_all();
  deactivateInterfaces();
  try
  {
    m_poa->deactivate_object(m_objid);
  }
  catch (const CORBA::Exception&)
  {
    // The POA is gone already (ORB shut down): nothing left to deactivate.
  }
  // A nil reference marks the port as inactive: it makes a repeated deactivate() return at once
  // and lets activate() run again.
  m_objref = ::RTC::PortService::_nil();
}

// Removes connectors to vanished peers before answering, so it may call other ports and must be
// entered without m_mutex. The caller owns the returned copy.
PortProfile* PortBase::get_port_profile()
{
  dropDeadConnectors();
  std::lock_guard<std::mutex> lock(m_mutex);
  return new PortProfile(m_profile);
}

ConnectorProfileList* PortBase::get_connector_profiles()
{
  dropDeadConnectors();
  std::lock_guard<std::mutex> lock(m_mutex);
  return new ConnectorProfileList(m_profile.connector_profiles);
}

ConnectorProfile* PortBase::get_connector_profile(const char* connector_id)
{
  dropDeadConnectors();
  std::lock_guard<std::mutex> lock(m_mutex);
  const ConnectorProfileList& list = m_profile.connector_profiles;
  for (CORBA::ULong i = 0; i < list.length(); ++i)
    if (std::string(list[i].connector_id) == connector_id) return new ConnectorProfile(list[i]);
  // An unknown id is answered with an empty profile, not an exception. isDuplicate() on the other
  // side relies on this: the id it gets back differs from the one it asked for.
  ConnectorProfile* empty = new ConnectorProfile;
  empty->name = "";
  empty->connector_id = "";
  return empty;
}

// Looks at the local list alone and contacts no peer, unlike get_connector_profile().
bool PortBase::holdsConnector(const std::string& id) const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  const ConnectorProfileList& list = m_profile.connector_profiles;
  for (CORBA::ULong i = 0; i < list.length(); ++i)
    if (id == static_cast<const char*>(list[i].connector_id)) return true;
  return false;
}

// Returns false when either reference is nil or the comparison fails, so a port that is not active
// recognizes no reference as its own.
bool PortBase::isOwnRef(PortService_ptr port) const
{
  if (CORBA::is_nil(port) || CORBA::is_nil(m_objref)) return false;
  try
  {
    return port->_is_equivalent(m_objref);
  }
  catch (const CORBA::SystemException&)
  {
    return false;
  }
}

namespace
{
// Compares regardless of order, so A, B and B, A are the same connection whichever side started
// it. A reference that cannot be compared counts as different.
bool samePorts(const PortServiceList& a, const PortServiceList& b)
{
  if (a.length() != b.length()) return false;
  for (CORBA::ULong i = 0; i < a.length(); ++i)
  {
    bool found = false;
    for (CORBA::ULong j = 0; j < b.length() && !found; ++j)
    {
      try
      {
        found = a[i]->_is_equivalent(b[j]);
      }
      catch (const CORBA::SystemException&)
      {
      }
    }
    if (!found) return false;
  }
  return true;
}
}  // namespace

// Finds the first other port of the connector that is served by this POA, or returns null. The
// pointer carries no reference, so the caller must not release it.
PortBase* PortBase::localPeer(const ConnectorProfile& profile) const
{
  for (CORBA::ULong i = 0; i < profile.ports.length(); ++i)
  {
    if (isOwnRef(profile.ports[i])) continue;
    try
    {
      // Only a reference to an object of this process's POA yields a servant.
      PortableServer::Servant servant = m_poa->reference_to_servant(profile.ports[i]);
      // Null when the servant is some other kind of object; the search then goes on with the next
      // port.
      PortBase* port = dynamic_cast<PortBase*>(servant);
      servant->_remove_ref();  // the POA keeps its own reference
      if (port != nullptr) return port;
    }
    catch (const CORBA::Exception&)
    {
      // Another process's port (WrongAdapter), or one not active here.
    }
  }
  return nullptr;
}


void PortBase::dropDeadConnectors()
{
  if (CORBA::is_nil(m_objref)) return;
  ConnectorProfileList existing;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Works on a copy because the peer calls must not hold m_mutex, and notify_disconnect() locks
    // it and edits the list.
    existing = m_profile.connector_profiles;
  }
  for (CORBA::ULong i = 0; i < existing.length(); ++i)
  {
    const PortServiceList& ports = existing[i].ports;
    bool dead = false;
    for (CORBA::ULong k = 0; k < ports.length() && !dead; ++k)
    {
      if (isOwnRef(ports[k])) continue;
      PortService_var peer = detail::timedPort(orb(), ports[k], kPeerCallTimeoutMs);
      // Just a nil reference or a peer known to be gone ends the connector; a peer in any other
      // state keeps it.
      dead = CORBA::is_nil(peer) || detail::objectState(peer) == detail::ObjectState::kGone;
    }
    if (!dead) continue;
    report("connector " + std::string(existing[i].connector_id) + " dropped: a peer port no longer exists");
    notify_disconnect(existing[i].connector_id);
  }
}

// Besides answering, this clears away stale connectors between the same ports, so a peer that has
// lost its half can connect again. With duplicates allowed by the profile's properties, it returns
// before looking at the list.
bool PortBase::isDuplicate(const ConnectorProfile& profile)
{
  coil::Properties props;
  NVUtil::copyToProperties(props, profile.properties);
  bool allow_dup = false;
  try
  {
    allow_dup = Settings(props).flag("dataport.allow_dup_connection");
  }
  catch (const SettingError&)
  {
    // Refused with its line by the data port's own policy check.
  }
  if (allow_dup) return false;
  ConnectorProfileList existing;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    existing = m_profile.connector_profiles;
  }
  bool duplicate = false;
  for (CORBA::ULong i = 0; i < existing.length(); ++i)
  {
    if (!samePorts(existing[i].ports, profile.ports)) continue;
    // Stale when a peer is gone or no longer holds the connector (it dropped
    // its half after its pushes failed); a peer that does not answer is
    // taken to hold it still.
    const std::string id = static_cast<const char*>(existing[i].connector_id);
    bool stale = false;
    for (CORBA::ULong k = 0; k < existing[i].ports.length() && !stale; ++k)
    {
      if (isOwnRef(existing[i].ports[k])) continue;
      PortService_var peer = detail::timedPort(orb(), existing[i].ports[k], kPeerCallTimeoutMs);
      try
      {
        ConnectorProfile_var held = peer->get_connector_profile(id.c_str());
        // A peer that still holds the connector returns the same id; one that has dropped it
        // returns a profile with another id.
        stale = id != static_cast<const char*>(held->connector_id);
      }
      catch (const CORBA::SystemException& e)
      {
        stale = detail::isGone(e);
      }
    }
    if (!stale)
    {
      duplicate = true;
      // Continues after finding a live duplicate, so that stale connectors later in the list are
      // removed as well.
      continue;
    }
    report("connector " + id + " replaced: its peer no longer holds it");
    notify_disconnect(id.c_str());
  }
  return duplicate;
}

// Asks each other port for its profile and stops at the first that is incompatible or unreachable,
// reporting why. It runs before anything is published, so a refusal leaves nothing to undo.
bool PortBase::checkPeers(const ConnectorProfile& profile)
{
  for (CORBA::ULong i = 0; i < profile.ports.length(); ++i)
  {
    PortService_ptr peer = profile.ports[i];
    if (isOwnRef(peer)) continue;
    std::string reason;
    try
    {
      PortProfile_var peer_profile = peer->get_port_profile();
      if (isCompatible(peer_profile.in(), reason)) continue;
      reason = "connection to " + std::string(peer_profile->name) + " refused: " + reason;
    }
    catch (const CORBA::Exception&)
    {
      reason = "connection refused: a peer port is unreachable (" + detail::describeCurrentException() + ")";
    }
    report(reason);
    return false;
  }
  return true;
}

// May be called on any port, as the chain starts at ports[0] whichever port that is. A newly made
// id is written into the caller's profile, and an id this port already holds is refused.
ReturnCode_t PortBase::connect(ConnectorProfile& connector_profile)
{
  if (connector_profile.ports.length() == 0) return BAD_PARAMETER;
  std::string id = static_cast<const char*>(connector_profile.connector_id);
  if (id.empty())
  {
    id = detail::newUuid();
    connector_profile.connector_id = id.c_str();
  }
  else if (holdsConnector(id))
  {
    return PRECONDITION_NOT_MET;
  }
  ReturnCode_t ret = RTC_ERROR;
  try
  {
    ret = connector_profile.ports[0]->notify_connect(connector_profile);
  }
  catch (const CORBA::Exception&)
  {
    report("connection failed: the first port is unreachable (" + detail::describeCurrentException() + ")");
    ret = RTC_ERROR;
  }
  // A call that broke off late can leave this port holding its half although the connection
  // failed, so that half is taken down again.
  if (ret != RTC_OK && holdsConnector(id)) disconnect(id.c_str());
  return ret;
}

// For ports A, B and C the order is: A, B and C publish, then C, B and A subscribe. The profile is
// passed by reference along the chain, so each port subscribes with what the later ports added to
// it. Each failure undoes this port's own step before returning.
ReturnCode_t PortBase::notify_connect(ConnectorProfile& connector_profile)
{
  const std::string id = static_cast<const char*>(connector_profile.connector_id);
  if (id.empty()) return BAD_PARAMETER;
  if (holdsConnector(id)) return PRECONDITION_NOT_MET;
  if (isDuplicate(connector_profile))
  {
    report("connection refused: these ports are connected already");
    return PRECONDITION_NOT_MET;
  }
  if (!checkPeers(connector_profile)) return BAD_PARAMETER;

  ReturnCode_t ret = publishInterfaces(connector_profile);
  if (ret != RTC_OK)
  {
    unsubscribeInterfaces(connector_profile);
    return ret;
  }
  ret = connectNext(connector_profile);
  if (ret != RTC_OK)
  {
    // The ports further on undo their own steps when they fail, so this port cleans up just its
    // own part.
    unsubscribeInterfaces(connector_profile);
    return ret;
  }
  ret = subscribeInterfaces(connector_profile);
  if (ret != RTC_OK)
  {
    unsubscribeInterfaces(connector_profile);
    // By now the later ports have completed and stored the connector, so they have to be told to
    // drop it.
    disconnectNext(connector_profile);
    return ret;
  }
  // The connector is listed after every step has succeeded, so an entry in the list stands for one
  // this port has subscribed to.
  std::lock_guard<std::mutex> lock(m_mutex);
  ConnectorProfileList& list = m_profile.connector_profiles;
  list.length(list.length() + 1);
  list[list.length() - 1] = connector_profile;
  return RTC_OK;
}

// Finds this port in the list and calls the one after it. The last port has no successor and
// returns RTC_OK, which turns the chain back.
ReturnCode_t PortBase::connectNext(ConnectorProfile& profile)
{
  const PortServiceList& ports = profile.ports;
  for (CORBA::ULong i = 0; i < ports.length(); ++i)
  {
    if (!isOwnRef(ports[i])) continue;
    if (i + 1 >= ports.length()) return RTC_OK;
    try
    {
      return ports[i + 1]->notify_connect(profile);
    }
    catch (const CORBA::Exception&)
    {
      report("connection failed: the next port is unreachable (" + detail::describeCurrentException() + ")");
      return RTC_ERROR;
    }
  }
  return BAD_PARAMETER;  // this port is not part of the connector
}

void PortBase::disconnectNext(const ConnectorProfile& profile)
{
  const PortServiceList& ports = profile.ports;
  // The list length stands for "not found". In a list of 3, a port at index 1 goes on to index 2,
  // while a port not in the list starts at 4 and calls nobody.
  CORBA::ULong self = ports.length();
  for (CORBA::ULong i = 0; i < ports.length() && self == ports.length(); ++i)
    if (isOwnRef(ports[i])) self = i;
  for (CORBA::ULong i = self + 1; i < ports.length(); ++i)
  {
    try
    {
      PortService_var port = detail::timedPort(orb(), ports[i], kPeerCallTimeoutMs);
      port->notify_disconnect(profile.connector_id);
      // One peer that answers is enough, as it passes the message on to the ports behind it.
      return;
    }
    catch (const CORBA::Exception&)
    {
      // That peer is gone; the one after it still holds the connector.
    }
  }
}

// Starts at the first port that can be reached, so the message runs down the whole list and not
// just from this port onward. The profile is copied because the entry disappears from the list
// during the call.
ReturnCode_t PortBase::disconnect(const char* connector_id)
{
  ConnectorProfile profile;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const ConnectorProfileList& list = m_profile.connector_profiles;
    for (CORBA::ULong i = 0; i < list.length() && !found; ++i)
    {
      if (std::string(list[i].connector_id) == connector_id)
      {
        profile = list[i];
        found = true;
      }
    }
  }
  if (!found) return BAD_PARAMETER;
  ReturnCode_t ret = RTC_ERROR;
  for (CORBA::ULong i = 0; i < profile.ports.length(); ++i)
  {
    try
    {
      if (isOwnRef(profile.ports[i]))
      {
        // Called directly, without the timeout used for peers.
        ret = notify_disconnect(connector_id);
        break;
      }
      PortService_var port = detail::timedPort(orb(), profile.ports[i], kPeerCallTimeoutMs);
      ret = port->notify_disconnect(connector_id);
      break;
    }
    catch (const CORBA::Exception&)
    {
      // Try the next port of the connector.
    }
  }
  // The ports before this one did not reach it (gone, or they had forgotten
  // the connector): remove this port's half here.
  if (holdsConnector(connector_id)) ret = notify_disconnect(connector_id);
  return ret;
}

// Removes the connector from the list before unsubscribing and telling the next port, so a second
// notice for the same id finds nothing and ends with BAD_PARAMETER.
ReturnCode_t PortBase::notify_disconnect(const char* connector_id)
{
  ConnectorProfile profile;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ConnectorProfileList& list = m_profile.connector_profiles;
    for (CORBA::ULong i = 0; i < list.length(); ++i)
    {
      if (!found && std::string(list[i].connector_id) == connector_id)
      {
        profile = list[i];
        found = true;
      }
      else if (found)
      {
        // Closes the gap in the same pass: removing b from a, b, c copies c over b, and the length
        // then drops to 2.
        list[i - 1] = list[i];
      }
    }
    if (found) list.length(list.length() - 1);
  }
  if (!found) return BAD_PARAMETER;
  unsubscribeInterfaces(profile);
  disconnectNext(profile);
  return RTC_OK;
}

// Collects the ids first, because each disconnect() changes the list. One failure does not stop
// the rest but makes the result RTC_ERROR.
ReturnCode_t PortBase::disconnect_all()
{
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const ConnectorProfileList& list = m_profile.connector_profiles;
    for (CORBA::ULong i = 0; i < list.length(); ++i) ids.emplace_back(list[i].connector_id);
  }
  ReturnCode_t ret = RTC_OK;
  for (const std::string& id : ids)
    if (disconnect(id.c_str()) != RTC_OK) ret = RTC_ERROR;
  return ret;
}

void PortBase::setProperty(const std::string& key, const std::string& value)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  NVUtil::setString(m_profile.properties, key, value);
}

void PortBase::appendInterface(const PortInterfaceProfile& iface)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  PortInterfaceProfileList& list = m_profile.interfaces;
  list.length(list.length() + 1);
  list[list.length() - 1] = iface;
}

// Takes out the list entry and nothing more: it neither unsubscribes the interfaces nor tells the
// peers, as notify_disconnect() does. An unknown id changes nothing.
void PortBase::dropConnectorProfile(const std::string& connector_id)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  ConnectorProfileList& list = m_profile.connector_profiles;
  bool found = false;
  for (CORBA::ULong i = 0; i < list.length(); ++i)
  {
    if (!found && connector_id == static_cast<const char*>(list[i].connector_id))
      found = true;
    else if (found)
      list[i - 1] = list[i];
  }
  if (found) list.length(list.length() - 1);
}

// Must not be called with m_mutex held: getName() locks it, and a std::mutex cannot be locked
// twice by one thread.
void PortBase::report(const std::string& message) const
{
  detail::printLine(getName() + ": " + message);
}
}  // namespace RTC
