// The servant of one port (RTC::PortService): its profile and the standard
// connection protocol shared by data and service ports. connect() on any port
// of a connector forwards to ports[0].notify_connect(); each notify_connect
// refuses duplicates and incompatible peers, publishes its interfaces, forwards
// to the next port and then subscribes, so publishing runs in list order and
// subscribing in reverse. Port kinds supply the publish/subscribe hooks.
// Connectors whose peer port no longer exists are dropped whenever the
// profile is read; a connect replaces a connector of the same ports whose
// peer is gone or has forgotten it.
#pragma once

#include <rtm/RTC.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace RTC
{
class PortBase : public virtual POA_RTC::PortService,
                 public virtual PortableServer::RefCountServantBase
{
 public:
  // `name` is the port's own name ("q_cur_in"); the profile name becomes
  // "<instance>.<name>" when the component adds the port.
  explicit PortBase(const char* name);
  virtual ~PortBase();

  PortBase(const PortBase&) = delete;
  PortBase& operator=(const PortBase&) = delete;

  // ---- RTC::PortService --------------------------------------------------
  PortProfile* get_port_profile() override;
  ConnectorProfileList* get_connector_profiles() override;
  // An empty profile when `connector_id` is unknown.
  ConnectorProfile* get_connector_profile(const char* connector_id) override;
  // Generates a connector id when empty; PRECONDITION_NOT_MET for an id this
  // port holds already, or for ports connected already by a connector that
  // every peer still holds; on failure the partial connection is cleaned up.
  ReturnCode_t connect(ConnectorProfile& connector_profile) override;
  ReturnCode_t notify_connect(ConnectorProfile& connector_profile) override;
  // Also removes this port's half when the peers are gone or do not know the
  // connector (RTC_OK then).
  ReturnCode_t disconnect(const char* connector_id) override;
  ReturnCode_t notify_disconnect(const char* connector_id) override;
  ReturnCode_t disconnect_all() override;

  // ---- C++ side ------------------------------------------------------------
  // The name given to the constructor.
  const char* name() const { return m_portName.c_str(); }
  // The profile name, "<instance>.<name>" once added to a component.
  std::string getName() const;
  // Not duplicated; nil until the owning component has added the port.
  PortService_ptr getPortRef() const { return m_objref.in(); }
  // A copy of the profile with the current connector profiles.
  PortProfile getProfile() const;
  size_t connectorCount() const;
  // Drops every connector one of whose peer ports no longer exists
  // (_non_existent, OBJECT_NOT_EXIST or TRANSIENT within a short timeout); a
  // peer that does not answer in time is kept.
  void dropDeadConnectors();

  // Called by the owning component: names the port, activates its servant
  // (and the port kind's own servants) in `poa`. `owner_active` is true while
  // the owner is active: service providers answer only then (always when
  // null, for a port used without a component). It must outlive deactivate().
  void activate(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa, RTObject_ptr owner,
                const std::string& instance_name, const std::atomic<bool>* owner_active = nullptr);
  // Disconnects every connector (telling the peers) and deactivates the servants.
  void deactivate();

 protected:
  // Port-kind hooks. They run without the profile lock held, so they may call
  // peers. publishInterfaces adds this port's entries to the profile;
  // subscribeInterfaces reads the peers' entries; unsubscribeInterfaces
  // releases what either of them set up for the connector.
  virtual ReturnCode_t publishInterfaces(ConnectorProfile& profile) = 0;
  virtual ReturnCode_t subscribeInterfaces(const ConnectorProfile& profile) = 0;
  virtual void unsubscribeInterfaces(const ConnectorProfile& profile) = 0;
  // False (with a one-line reason) when this port cannot be connected to `peer`.
  virtual bool isCompatible(const PortProfile& peer, std::string& reason) const = 0;
  // Called from activate()/deactivate() for the port kind's own servants.
  virtual void activateInterfaces() {}
  virtual void deactivateInterfaces() {}

  void setProperty(const std::string& key, const std::string& value);
  void appendInterface(const PortInterfaceProfile& iface);
  // Forgets a connector without calling its peers (used when a peer vanished).
  void dropConnectorProfile(const std::string& connector_id);
  // The servant of another port of `profile` served in this process (the
  // first such one), or nullptr when every other port lives elsewhere.
  PortBase* localPeer(const ConnectorProfile& profile) const;
  // Writes one line on standard error prefixed with the profile name.
  void report(const std::string& message) const;

  const std::atomic<bool>* ownerActive() const { return m_ownerActive; }
  CORBA::ORB_ptr orb() const { return m_orb.in(); }
  PortableServer::POA_ptr poa() const { return m_poa.in(); }
  std::string instanceName() const;

 private:
  bool isOwnRef(PortService_ptr port) const;
  bool holdsConnector(const std::string& id) const;
  // True when this port holds a connector between the same ports that every
  // peer still holds; stale ones found on the way are removed.
  bool isDuplicate(const ConnectorProfile& profile);
  bool checkPeers(const ConnectorProfile& profile);
  // notify_connect on the port after this one in the list; RTC_OK at the end.
  ReturnCode_t connectNext(ConnectorProfile& profile);
  void disconnectNext(const ConnectorProfile& profile);

  const std::string m_portName;
  CORBA::ORB_var m_orb;
  PortableServer::POA_var m_poa;
  PortService_var m_objref;
  PortableServer::ObjectId_var m_objid;
  std::string m_instanceName;
  const std::atomic<bool>* m_ownerActive = nullptr;

  mutable std::mutex m_mutex;  // m_profile
  PortProfile m_profile;
};
}  // namespace RTC
