// rtctl save and restore: the running system's components, connections and
// configuration sets to a system-profile file, and such a file (ours or the
// middleware shell's) made true again on a running set of components.
#include "Commands.h"
#include "SystemProfile.h"

#include <rtctl/RegularFile.h>

#include <rtm/NVUtil.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace rtctl
{
namespace
{
// A system-profile file larger than this is refused before it is parsed.
constexpr size_t kMaxProfileBytes = 64u << 20;

// The keys work in both directions: save copies these properties into the connector's attributes,
// and restore turns the attributes back into properties.
const char kDataType[] = "dataport.data_type";
const char kInterfaceType[] = "dataport.interface_type";
const char kDataflowType[] = "dataport.dataflow_type";
const char kSubscriptionType[] = "dataport.subscription_type";

std::string localTime()
{
  // Written as local time without a zone offset. The text takes 19 characters and a terminator, so
  // it fits the buffer.
  const std::time_t now = std::time(nullptr);
  std::tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// The port name without the "<instance>." in front.
std::string shortName(const std::string& name, const std::string& instance)
{
  // With the instance "Cam0", "Cam0.out" gives "out". A name without that prefix comes back
  // unchanged, so the function can also be applied to a name that is short already; restore relies
  // on this for names from the file.
  return name.compare(0, instance.size() + 1, instance + ".") == 0 ? name.substr(instance.size() + 1) : name;
}

// The object references of a connection's end: the endpoints' IORs, which are
// the peer's own and not a description of the connection.
bool isEndpointKey(const std::string& key)
{
  // The length test comes first because size() - 4 would wrap around for a shorter key. Both tests
  // must hold: "dataport.corba_cdr.inport_ior" is an endpoint key, but the same ending under
  // another prefix is not.
  const bool ior = key.size() > 4 && (key.compare(key.size() - 4, 4, "_ior") == 0 || key.compare(key.size() - 4, 4, "_ref") == 0);
  return ior && key.compare(0, 19, "dataport.corba_cdr.") == 0;
}

// The string-valued properties of a connector, the endpoint references left out.
NamedValues connectorProperties(const SDOPackage::NVList& nv)
{
  NamedValues values;
  for (CORBA::ULong i = 0; i < nv.length(); ++i)
  {
    const char* text = nullptr;
    // The extraction fails for a value that is not a string, and the entry is skipped. On success
    // `text` points into the Any, which still owns it.
    if (isEndpointKey(nv[i].name.in()) || !(nv[i].value >>= text)) continue;
    values.emplace_back(nv[i].name.in(), text);
  }
  return values;
}

// Returns the first match. A missing key and a key with an empty value both give "", so hasKey is
// needed to tell them apart.
std::string valueOf(const NamedValues& values, const std::string& key)
{
  for (const auto& [name, value] : values)
    if (name == key) return value;
  return "";
}

bool hasKey(const NamedValues& values, const std::string& key)
{
  for (const auto& [name, value] : values)
    if (name == key) return true;
  return false;
}

// "RTC:<vendor>:<category>:<type_name>:<version>", as the file names a component.
std::string componentId(const RTC::ComponentProfile& p)
{
  // restore compares this whole string with the id in the file, so a difference in any of the four
  // parts, the version included, makes it refuse the running component.
  return "RTC:" + std::string(p.vendor) + ":" + std::string(p.category) + ":" + std::string(p.type_name) + ":" +
         std::string(p.version);
}

const char* contextKind(RTC::ExecutionKind kind)
{
  switch (kind)
  {
    case RTC::PERIODIC: return "PERIODIC";
    case RTC::EVENT_DRIVEN: return "EVENT-DRIVEN";
    default: return "OTHER";
  }
}

// ---- save ----

struct SavedPort
{
  RTC::PortService_var ref;
  // Read once per port. The connectors are later taken from this copy, so readConnectors needs no
  // second profile call.
  RTC::PortProfile_var profile;
  std::string kind;  // port.port_type
};

struct SavedComponent
{
  // Only this part goes into the file; `ports` stays behind so that readConnectors can match the
  // ends of a connection to their components.
  ProfileComponent profile;
  std::vector<SavedPort> ports;
};

// A component as the file describes it, read from the running one.
SavedComponent readComponent(CORBA::ORB_ptr orb, RTC::RTObject_ptr ref, const std::string& path_uri)
{
  // A system exception from the calls below leaves this function, and save then skips the whole
  // component rather than writing half of one.
  SavedComponent saved;
  ProfileComponent& comp = saved.profile;
  RTC::ComponentProfile_var p = ref->get_component_profile();
  comp.id = componentId(p.in());
  comp.path_uri = path_uri;
  comp.instance_name = p->instance_name.in();
  CORBA::String_var ior = orb->object_to_string(ref);
  comp.ior = ior.in();

  RTC::PortServiceList_var ports = ref->get_ports();
  std::vector<std::string> in_ports, out_ports;
  for (CORBA::ULong i = 0; i < ports->length(); ++i)
  {
    SavedPort port;
    // The sequence owns its references and releases them when `ports` goes away, so the saved port
    // needs a count of its own.
    port.ref = RTC::PortService::_duplicate(ports[i]);
    port.profile = ports[i]->get_port_profile();
    port.kind = NVUtil::toString(port.profile->properties, "port.port_type");
    const std::string name = shortName(port.profile->name.in(), comp.instance_name);
    // A port that is neither of the two data kinds, even one with no kind at all, is listed as a
    // service port.
    if (port.kind == "DataInPort") in_ports.push_back(name);
    else if (port.kind == "DataOutPort") out_ports.push_back(name);
    else comp.service_ports.push_back(name);
    saved.ports.push_back(port);
  }
  // In-ports come before out-ports, whatever order the component reports them in; within each
  // group its order is kept.
  comp.data_ports = in_ports;
  comp.data_ports.insert(comp.data_ports.end(), out_ports.begin(), out_ports.end());

  try
  {
    SDOPackage::Configuration_var configuration = ref->get_configuration();
    SDOPackage::ConfigurationSetList_var sets = configuration->get_configuration_sets();
    for (CORBA::ULong i = 0; i < sets->length(); ++i)
    {
      ProfileConfigurationSet set;
      set.id = sets[i].id.in();
      for (CORBA::ULong k = 0; k < sets[i].configuration_data.length(); ++k)
      {
        const char* name = sets[i].configuration_data[k].name.in();
        set.data.emplace_back(name, NVUtil::toString(sets[i].configuration_data, name));
      }
      comp.sets.push_back(std::move(set));
    }
    // A try of its own, so that a component without an active set keeps the sets read above and
    // only active_set stays empty.
    try
    {
      SDOPackage::ConfigurationSet_var active = configuration->get_active_configuration_set();
      comp.active_set = active->id.in();
    }
    catch (const SDOPackage::NotAvailable&)
    {
      // Changed since its last activation: no set is active.
    }
  }
  catch (const SDOPackage::InterfaceNotImplemented&)
  {
    // No configuration to save.
  }

  RTC::ExecutionContextList_var contexts = ref->get_owned_contexts();
  for (CORBA::ULong i = 0; i < contexts->length(); ++i)
  {
    ProfileContext ec;
    // The id is the position among the owned contexts, counted from 0. Restore::activate reads it
    // back as the handle it passes to get_context, so the two have to agree.
    ec.id = std::to_string(i);
    ec.kind = contextKind(contexts[i]->get_kind());
    ec.rate_hz = contexts[i]->get_rate();
    comp.contexts.push_back(ec);
  }
  return saved;
}

// The saved port that is `ref`, with its component; false when none is.
bool findPort(const std::vector<SavedComponent>& comps, RTC::PortService_ptr ref, const SavedComponent*& comp,
              const SavedPort*& port)
{
  // The results point into `comps`, so that vector must not change while they are in use. When
  // nothing matches they are left as they were.
  for (const SavedComponent& c : comps)
    for (const SavedPort& p : c.ports)
      if (p.ref->_is_equivalent(ref))
      {
        comp = &c;
        port = &p;
        return true;
      }
  return false;
}

ProfilePortRef portRef(const SavedComponent& comp, const SavedPort& port)
{
  // The port name here is the full one from the profile, "<instance>.<port>", whereas the
  // component's own port lists hold the short name.
  return ProfilePortRef{comp.profile.id, comp.profile.instance_name, port.profile->name.in(), comp.profile.path_uri};
}

// The connections of the saved components: data connections read from their
// out-ports, service connections from either end, each once.
std::vector<ProfileConnector> readConnectors(const std::vector<SavedComponent>& comps)
{
  std::vector<ProfileConnector> data, service;
  // Ids of the service connections saved so far. Data connections need no such list, because they
  // are read from one end only.
  std::vector<std::string> seen;
  for (const SavedComponent& comp : comps)
    for (const SavedPort& port : comp.ports)
    {
      const bool is_data = port.kind == "DataOutPort";
      // Skipping the in-ports is what keeps a data connection from being saved twice. Other kinds
      // that begin with "Data" are skipped too, so that they are not taken for service ports.
      if (port.kind == "DataInPort" || (!is_data && port.kind.rfind("Data", 0) == 0)) continue;
      const RTC::ConnectorProfileList& connectors = port.profile->connector_profiles;
      for (CORBA::ULong i = 0; i < connectors.length(); ++i)
      {
        const RTC::ConnectorProfile& c = connectors[i];
        const std::string id = c.connector_id.in();
        // A service connection can be met at both of its ports; the second time its id is known
        // already.
        if (!is_data && std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        const SavedComponent* peer_comp = nullptr;
        const SavedPort* peer = nullptr;
        // The peer is the first end that is not this port and belongs to a saved component. The
        // search stops there, so a connection with three ends is saved with this port and one
        // other.
        for (CORBA::ULong k = 0; k < c.ports.length() && peer == nullptr; ++k)
        {
          const SavedComponent* pc = nullptr;
          const SavedPort* pp = nullptr;
          if (!c.ports[k]->_is_equivalent(port.ref) && findPort(comps, c.ports[k], pc, pp))
          {
            peer_comp = pc;
            peer = pp;
          }
        }
        if (peer == nullptr)
        {
          std::cerr << "rtctl: save: connection " << c.name.in() << " (" << id << ") of " << port.profile->name.in()
                    << " leads to no port of a saved component; not saved" << std::endl;
          continue;
        }
        ProfileConnector conn;
        conn.data = is_data;
        conn.id = id;
        conn.name = c.name.in();
        conn.source = portRef(comp, port);
        conn.target = portRef(*peer_comp, *peer);
        conn.properties = connectorProperties(c.properties);
        if (is_data)
        {
          // A connection made without a data type is saved with the out-port's.
          if (valueOf(conn.properties, kDataType).empty())
          {
            // An entry that is present but empty is filled in place and a missing one is appended,
            // so the key is not added a second time.
            const std::string type = NVUtil::toString(port.profile->properties, kDataType);
            if (hasKey(conn.properties, kDataType))
              for (auto& [name, value] : conn.properties)
                if (name == kDataType) value = type;
            if (!hasKey(conn.properties, kDataType)) conn.properties.emplace_back(kDataType, type);
          }
          // The attributes repeat what the properties say, and one that has no property stays
          // empty. This has to follow the step above, or a data type taken from the out-port would
          // be missing here.
          conn.data_type = valueOf(conn.properties, kDataType);
          conn.interface_type = valueOf(conn.properties, kInterfaceType);
          conn.dataflow_type = valueOf(conn.properties, kDataflowType);
          conn.subscription_type = valueOf(conn.properties, kSubscriptionType);
          data.push_back(std::move(conn));
        }
        else
        {
          // Noted only once the connection is really saved; one whose peer was not found has left
          // the loop body before this.
          seen.push_back(id);
          service.push_back(std::move(conn));
        }
      }
    }
  // Data connections come first in the result, then the service connections, each group in the
  // order it was found.
  data.insert(data.end(), service.begin(), service.end());
  return data;
}

int save(const CommandContext& context, const std::vector<std::string>& args)
{
  const ParsedArgs a = parseArgs(args, {"-o"});
  if (!a.positional.empty()) throw UsageError("save takes no arguments but -o FILE");
  // Refused before anything is asked of the system.
  if (a.has("-o"))
  {
    const std::string why = notARegularFile(a.options.at("-o"));
    // A path with nothing there yet is accepted, since save may write a new file. The test
    // compares the message text, so it depends on the exact wording that notARegularFile returns.
    if (!why.empty() && why != "no such file") throw RtcError(a.options.at("-o") + ": " + why);
  }
  std::vector<SavedComponent> comps;
  for (const ListedComponent& listed : context.client.list())
  {
    try
    {
      // The naming address and the path are joined by a '/'. Restore::findComponent cuts at the
      // first '/' to get the path back.
      comps.push_back(readComponent(context.orb, listed.ref, context.client.namingAddress() + "/" + listed.path));
    }
    catch (const CORBA::SystemException& e)
    {
      std::cerr << "rtctl: save: " << listed.path << " does not answer (CORBA::" << e._name() << "); not saved"
                << std::endl;
    }
  }
  SystemProfile profile;
  profile.created = profile.updated = localTime();
  for (const SavedComponent& c : comps) profile.components.push_back(c.profile);
  // Needs the full list of components, because the peer of a connection may be in any of them. A
  // connection to a component skipped above is reported and left out.
  profile.connectors = readConnectors(comps);

  int replaced = 0;
  const std::string text = formatSystemProfile(profile, replaced);
  if (replaced > 0)
    std::cerr << "rtctl: save: " << replaced << " characters that XML cannot hold written as U+FFFD" << std::endl;
  // Without -o the profile itself goes to stdout. The notices above go to stderr, so they do not
  // mix with it when the output is redirected.
  if (!a.has("-o"))
  {
    std::cout << text;
    return 0;
  }
  // The text is complete before the output is opened for writing, so an error while reading the
  // system or formatting the profile cannot leave a half-written file.
  RegularFileOut out(a.options.at("-o"));
  out.write(text);
  out.close();
  size_t data = 0;
  for (const ProfileConnector& c : profile.connectors) data += c.data ? 1 : 0;
  std::cout << "saved " << profile.components.size() << " components, " << data << " data and "
            << profile.connectors.size() - data << " service connections to " << out.path() << std::endl;
  return 0;
}

// ---- restore ----

class Restore
{
 public:
  // Keeps references only, so the client and the profile must outlive this object.
  Restore(const RtcClient& client, const SystemProfile& profile) : m_client(client), m_profile(profile) {}

  // The order matters: the components are looked up first because every later step uses m_live,
  // and activation comes last so that a component starts with its connections and configuration in
  // place. A step that reports a problem does not stop the others; the status tells at the end
  // whether there was one.
  int run()
  {
    for (const ProfileComponent& comp : m_profile.components) m_live.push_back(findComponent(comp));
    for (const ProfileConnector& conn : m_profile.connectors) connect(conn);
    for (size_t i = 0; i < m_live.size(); ++i)
      if (!CORBA::is_nil(m_live[i])) configure(m_profile.components[i], m_live[i]);
    for (size_t i = 0; i < m_live.size(); ++i)
      if (!CORBA::is_nil(m_live[i])) activate(m_profile.components[i], m_live[i]);
    std::cout << "restored " << m_made << " connections (" << m_kept << " there already), the configuration of "
              << m_configured << " components, " << m_activated << " activated" << std::endl;
    return m_problems > 0 ? kFailed : 0;
  }

 private:
  // Prints the line and counts it. One counted problem is enough for run() to return kFailed, even
  // when everything else was restored.
  void problem(const std::string& line)
  {
    std::cerr << "rtctl: restore: " << line << std::endl;
    ++m_problems;
  }

  // The running component the file names, checked against the file; nil
  // (after one line) when it is not there as described.
  RTC::RTObject_ptr findComponent(const ProfileComponent& comp)
  {
    // Drops the naming address, so "host:2809/dir/Cam0.rtc" is looked up as "dir/Cam0.rtc" through
    // the client in use. This lets a file be restored under another address than the one it was
    // saved from.
    const std::string::size_type slash = comp.path_uri.find('/');
    const std::string path = slash == std::string::npos ? comp.path_uri : comp.path_uri.substr(slash + 1);
    try
    {
      RTC::RTObject_var ref = m_client.find(path);
      RTC::ComponentProfile_var p = ref->get_component_profile();
      const std::string id = componentId(p.in());
      if (id != comp.id)
      {
        problem(path + " is " + id + ", the file names " + comp.id);
        return RTC::RTObject::_nil();
      }
      if (comp.instance_name != p->instance_name.in())
      {
        problem(path + " is the instance " + std::string(p->instance_name) + ", the file names " + comp.instance_name);
        return RTC::RTObject::_nil();
      }
      // Both sides are shortened before the comparison, because a file may give port names with or
      // without the instance. A missing port is reported as a problem, but the component is still
      // returned, so its remaining connections, configuration and activation go ahead.
      std::vector<std::string> live_ports;
      for (CORBA::ULong i = 0; i < p->port_profiles.length(); ++i)
        live_ports.push_back(shortName(p->port_profiles[i].name.in(), comp.instance_name));
      for (const std::vector<std::string>* listed : {&comp.data_ports, &comp.service_ports})
        for (const std::string& name : *listed)
          if (std::find(live_ports.begin(), live_ports.end(), shortName(name, comp.instance_name)) == live_ports.end())
            problem(comp.instance_name + " has no port '" + name + "'");
      // Hands the reference over to the caller. Without _retn the _var would release it here.
      return ref._retn();
    }
    catch (const RtcError& e)
    {
      problem(e.what());
    }
    catch (const CORBA::SystemException& e)
    {
      problem(path + " does not answer (CORBA::" + std::string(e._name()) + ")");
    }
    return RTC::RTObject::_nil();
  }

  // The running component that owns a connection's end; nil after one line.
  RTC::RTObject_ptr owner(const ProfileConnector& conn, const ProfilePortRef& end)
  {
    // Entry i of the file's components belongs to m_live[i]. Id and instance name must both match,
    // since several instances may share one id.
    for (size_t i = 0; i < m_profile.components.size(); ++i)
    {
      const ProfileComponent& comp = m_profile.components[i];
      if (comp.id != end.component_id || comp.instance_name != end.instance_name) continue;
      if (CORBA::is_nil(m_live[i])) problem("connection " + conn.name + " not made: " + comp.instance_name + " not found");
      // The caller's _var releases what it gets, so it receives a reference of its own and m_live
      // keeps its count. Duplicating nil gives nil, which the caller tests for.
      return RTC::RTObject::_duplicate(m_live[i]);
    }
    problem("connection " + conn.name + " not made: " + end.instance_name + " (" + end.component_id +
            ") is not a component of the file");
    return RTC::RTObject::_nil();
  }

  void connect(const ProfileConnector& conn)
  {
    RTC::RTObject_var source = owner(conn, conn.source);
    // owner() has printed the reason already. Leaving before the target is looked up keeps it to
    // one line per connection, even when both ends are missing.
    if (CORBA::is_nil(source)) return;
    RTC::RTObject_var target = owner(conn, conn.target);
    if (CORBA::is_nil(target)) return;
    try
    {
      RTC::PortService_var from = RtcClient::port(source, conn.source.port_name);
      RTC::PortService_var to = RtcClient::port(target, conn.target.port_name);
      // A connection without an id cannot be recognised among the existing ones, so it is made
      // again on each restore.
      if (!conn.id.empty() && alreadyThere(conn, from, to)) return;
      // Stays empty for a service connection, whose saved properties are not passed on.
      coil::Properties props;
      if (conn.data)
      {
        // The properties override the attributes of the same meaning.
        const std::pair<const char*, const std::string*> attributes[] = {{kDataType, &conn.data_type},
                                                                        {kInterfaceType, &conn.interface_type},
                                                                        {kDataflowType, &conn.dataflow_type},
                                                                        {kSubscriptionType, &conn.subscription_type}};
        for (const auto& [key, value] : attributes)
          if (!value->empty()) props.setProperty(key, *value);
        // The references are filtered here as well as in save, since a file written by another
        // tool may contain them and they would name endpoints of an earlier run.
        for (const auto& [name, value] : conn.properties)
          if (!name.empty() && !isEndpointKey(name)) props.setProperty(name, value);
      }
      // Passing the saved id is what lets a later restore find this connection in alreadyThere and
      // keep it.
      RtcClient::connect(from, to, props, conn.name, conn.id);
      ++m_made;
    }
    catch (const RtcError& e)
    {
      problem("connection " + conn.name + " not made: " + e.what());
    }
  }

  // True when the source port holds a connector of that id to the target
  // already; a connector of that id to another port is one line.
  bool alreadyThere(const ProfileConnector& conn, RTC::PortService_ptr from, RTC::PortService_ptr to)
  {
    RTC::ConnectorProfileList_var held = from->get_connector_profiles();
    for (CORBA::ULong i = 0; i < held->length(); ++i)
    {
      if (conn.id != held[i].connector_id.in()) continue;
      for (CORBA::ULong k = 0; k < held[i].ports.length(); ++k)
        if (held[i].ports[k]->_is_equivalent(to))
        {
          ++m_kept;
          return true;
        }
      problem("connection " + conn.name + " not made: its id " + conn.id + " is taken on " + conn.source.port_name +
              " by a connection to another port");
      // True although nothing was kept: it stops connect() from making a second connector under a
      // taken id. This case counts as a problem and not in m_kept.
      return true;
    }
    return false;
  }

  void configure(const ProfileComponent& comp, RTC::RTObject_ptr ref)
  {
    // With nothing to write, the component is not counted as configured and its configuration
    // interface is not called.
    if (comp.sets.empty() && comp.active_set.empty()) return;
    const std::string what = comp.instance_name + ": configuration set '";
    // Declared outside the try so that the handlers can name the set that was being written or
    // activated when the exception came.
    std::string set_id;
    try
    {
      SDOPackage::Configuration_var configuration = ref->get_configuration();
      bool written = true;
      for (const ProfileConfigurationSet& set : comp.sets)
      {
        set_id = set.id;
        SDOPackage::ConfigurationSet values;
        values.id = set.id.c_str();
        values.description = "";
        // Only the values from the file go into the set, and all of them as strings, which is also
        // how save reads them.
        for (const auto& [name, value] : set.data) NVUtil::setString(values.configuration_data, name, value);
        if (!configuration->set_configuration_set_values(values))
        {
          problem(what + set.id + "' not written (refused)");
          written = false;
        }
      }
      // Activated after all sets are written, so that the active set takes effect with the values
      // from the file.
      set_id = comp.active_set;
      if (!comp.active_set.empty() && !configuration->activate_configuration_set(comp.active_set.c_str()))
      {
        problem(what + comp.active_set + "' not activated (refused)");
        written = false;
      }
      // A refused set does not stop the sets after it, but it keeps the component out of this
      // count. An exception ends the work on this component, and the remaining sets are not
      // written.
      if (written) ++m_configured;
    }
    catch (const SDOPackage::InterfaceNotImplemented&)
    {
      problem(comp.instance_name + " has no configuration interface");
    }
    catch (const SDOPackage::InvalidParameter&)
    {
      problem(what + set_id + "' not found");
    }
    catch (const SDOPackage::InternalError&)
    {
      problem(what + set_id + "' refused (internal error)");
    }
    catch (const CORBA::SystemException& e)
    {
      problem(comp.instance_name + ": configuration not restored (CORBA::" + std::string(e._name()) + ")");
    }
  }

  // Activates the component in every execution context the file lists, unless it is active there.
  void activate(const ProfileComponent& comp, RTC::RTObject_ptr ref)
  {
    for (const ProfileContext& ec : comp.contexts)
    {
      char* end = nullptr;
      // The id is used only if all of it is a number. "0" gives handle 0; "0a" stops at the a, and
      // an empty id is caught by its own test below. Both end as a nil context, which is reported
      // like one the component does not have.
      const long handle = std::strtol(ec.id.c_str(), &end, 10);
      try
      {
        RTC::ExecutionContext_var context =
            *end == '\0' && !ec.id.empty() ? ref->get_context(static_cast<RTC::ExecutionContextHandle_t>(handle))
                                           : RTC::ExecutionContext::_nil();
        if (CORBA::is_nil(context))
        {
          problem(comp.instance_name + " has no execution context " + ec.id);
          continue;
        }
        // A component that is active already is neither activated again nor counted, so restoring
        // onto a running system leaves it undisturbed.
        if (context->get_component_state(ref) == RTC::ACTIVE_STATE) continue;
        const RTC::ReturnCode_t rc = context->activate_component(ref);
        // Counted once for each execution context, so a component activated in two contexts adds
        // 2.
        if (rc == RTC::RTC_OK)
          ++m_activated;
        else
          problem("activate " + comp.instance_name + " in execution context " + ec.id + ": " +
                  RtcClient::returnCodeName(rc));
      }
      catch (const CORBA::SystemException& e)
      {
        problem("activate " + comp.instance_name + ": the component does not answer (CORBA::" +
                std::string(e._name()) + ")");
      }
    }
  }

  const RtcClient& m_client;
  const SystemProfile& m_profile;
  std::vector<RTC::RTObject_var> m_live;  // per component of the file; nil when not found
  // m_problems decides the exit status; the other four only feed the summary line of run().
  int m_problems = 0, m_made = 0, m_kept = 0, m_configured = 0, m_activated = 0;
};

int restore(const CommandContext& context, const std::vector<std::string>& args)
{
  if (args.size() != 1) throw UsageError("restore needs one FILE");
  // The file is read and parsed completely before the running system is touched, so an error in
  // either step changes nothing there. `profile` is a local because Restore refers to it during
  // run().
  const SystemProfile profile = parseSystemProfile(readRegularFile(args[0], kMaxProfileBytes), args[0]);
  return Restore(context.client, profile).run();
}
}  // namespace

const std::vector<Command>& profileCommands()
{
  static const std::vector<Command> commands = {
      {"save", "save [-o FILE]", &save, false},
      {"restore", "restore FILE", &restore, false},
  };
  return commands;
}
}  // namespace rtctl
