/*
 * Finds components in a CORBA naming service and works on them and their ports: connecting,
 * disconnecting, changing state and describing. Text names go through find and port, which turn
 * them into object references; the overloads that take references make the remote calls. Those
 * calls run inside onComponent, so a broker failure surfaces as an RtcError naming the operation,
 * while naming-service failures go through unreachable. By CORBA convention the caller owns a
 * returned _ptr, and the code here keeps such results in _var holders.
 */
#include <rtctl/RtcClient.h>

#include <rtm/DataTypeName.h>
#include <rtm/NVUtil.h>

#include <strings.h>

#include <algorithm>
#include <sstream>

namespace rtctl
{
namespace
{
// Contexts nested deeper than this are not searched (guards against cycles).
constexpr int kMaxContextDepth = 16;
// Bindings fetched per naming-service call while listing.
constexpr CORBA::ULong kListChunk = 100;

std::string systemError(const CORBA::SystemException& e) { return std::string("CORBA::") + e._name(); }

std::string portName(RTC::PortService_ptr port)
{
  RTC::PortProfile_var profile = port->get_port_profile();
  return std::string(profile->name);
}

std::string portType(const RTC::PortProfile& profile)
{
  return NVUtil::toString(profile.properties, "port.port_type");
}

// The extracted string still belongs to the Any, so it is copied into the result rather than
// freed.
std::string anyText(const CORBA::Any& value)
{
  const char* text = nullptr;
  if (value >>= text) return text;
  CORBA::Object_var obj;
  if (value >>= CORBA::Any::to_object(obj.out())) return "<object reference>";
  return "<" + std::string(CORBA::TypeCode_var(value.type())->id()) + ">";
}

void describeProperties(std::ostream& out, const SDOPackage::NVList& nv, const char* indent)
{
  for (CORBA::ULong i = 0; i < nv.length(); ++i)
    out << indent << nv[i].name.in() << ": " << anyText(nv[i].value) << "\n";
}

// Only the first owned context is used by the state operations below. It is duplicated because the
// list releases its own references on return.
RTC::ExecutionContext_ptr ownedContext(RTC::RTObject_ptr comp)
{
  RTC::ExecutionContextList_var contexts = comp->get_owned_contexts();
  if (contexts->length() == 0) throw RtcError("the component has no execution context");
  return RTC::ExecutionContext::_duplicate(contexts[0]);
}

// Runs one CORBA call on a component, turning broker failures into one line.
template <class F>
auto onComponent(const char* what, F&& call) -> decltype(call())
{
  // Only CORBA system exceptions are translated. An RtcError thrown inside the call, such as a
  // refused connection, passes through with its own message.
  try
  {
    return call();
  }
  catch (const CORBA::SystemException& e)
  {
    throw RtcError(std::string(what) + ": the component does not answer (" + systemError(e) + ")");
  }
}
}  // namespace

RtcClient::RtcClient(CORBA::ORB_ptr orb, const std::string& naming_address)
  : m_address(naming_address), m_naming(orb, naming_address.c_str())
{
}

void RtcClient::unreachable(const CORBA::SystemException& e) const
{
  throw RtcError("naming service " + m_address + " unreachable (" + systemError(e) + ")");
}

// Walks the naming tree depth first. The prefix grows by one name and a slash per context, so a
// component bound as Console0.rtc under host.host_cxt is recorded as host.host_cxt/Console0.rtc.
// Bindings that are neither contexts nor of kind rtc are left out.
void RtcClient::listContext(CosNaming::NamingContext_ptr context, const std::string& prefix, int depth,
                            std::vector<ListedComponent>& found) const
{
  if (depth > kMaxContextDepth) return;
  CosNaming::BindingList_var bindings;
  CosNaming::BindingIterator_var rest;
  context->list(kListChunk, bindings.out(), rest.out());
  for (;;)
  {
    for (CORBA::ULong i = 0; i < bindings->length(); ++i)
    {
      const CosNaming::Binding& b = bindings[i];
      const std::string path = prefix + RTC::CorbaNaming::toString(b.binding_name);
      CORBA::Object_var obj;
      try
      {
        obj = context->resolve(b.binding_name);
      }
      catch (const CosNaming::NamingContext::NotFound&)
      {
        continue;  // unbound while listing
      }
      if (b.binding_type == CosNaming::ncontext)
      {
        CosNaming::NamingContext_var sub = CosNaming::NamingContext::_narrow(obj);
        if (!CORBA::is_nil(sub)) listContext(sub, path + "/", depth + 1, found);
      }
      else if (std::string(b.binding_name[b.binding_name.length() - 1].kind) == "rtc")
      {
        // An unchecked narrow makes no call to the component, so one that has died but is still
        // bound gets listed too.
        found.push_back(ListedComponent{path, RTC::RTObject::_unchecked_narrow(obj)});
      }
    }
    // next_n replaces the chunk just processed and returns false once none are left. With 250
    // bindings, list can give 100, then next_n 100, 50 and false.
    if (CORBA::is_nil(rest) || !rest->next_n(kListChunk, bindings.out())) break;
  }
  // The iterator lives in the naming service until it is destroyed.
  if (!CORBA::is_nil(rest)) rest->destroy();
}

std::vector<ListedComponent> RtcClient::list() const
{
  std::vector<ListedComponent> found;
  try
  {
    listContext(m_naming.getRootContext(), "", 0, found);
  }
  catch (const CORBA::SystemException& e)
  {
    unreachable(e);
  }
  return found;
}

CORBA::Object_ptr RtcClient::resolvePath(const std::string& path) const
{
  try
  {
    return m_naming.resolve(path);
  }
  catch (const CosNaming::NamingContext::InvalidName&)
  {
    throw RtcError("'" + path + "' is not a naming path");
  }
  catch (const CosNaming::NamingContext::NotFound&)
  {
    throw RtcError("no component '" + path + "' in the naming service at " + m_address);
  }
  catch (const CosNaming::NamingContext::CannotProceed&)
  {
    throw RtcError("no component '" + path + "' in the naming service at " + m_address);
  }
  catch (const CORBA::SystemException& e)
  {
    unreachable(e);
  }
}

RTC::RTObject_ptr RtcClient::find(const std::string& comp) const
{
  // Console0.rtc and host/Console0.rtc are looked up directly, while Console0 is searched for
  // among the listed components. A bare .rtc is no path, and its dot makes it fail the next check.
  const bool is_path = comp.find('/') != std::string::npos ||
                       (comp.size() > 4 && comp.compare(comp.size() - 4, 4, ".rtc") == 0);
  if (is_path)
  {
    CORBA::Object_var obj = resolvePath(comp);
    return RTC::RTObject::_unchecked_narrow(obj);
  }
  if (comp.empty() || comp.find('.') != std::string::npos)
    throw RtcError("'" + comp + "' is neither a naming path nor an instance name");
  std::vector<ListedComponent> matches;
  for (ListedComponent& c : list())
  {
    const std::string::size_type slash = c.path.rfind('/');
    const std::string leaf = c.path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (leaf == comp + ".rtc") matches.push_back(std::move(c));
  }
  if (matches.empty()) throw RtcError("no component '" + comp + "' in the naming service at " + m_address);
  // The same instance name may be bound in several contexts. Rather than pick one, the error lists
  // the full paths, each of which find accepts.
  if (matches.size() > 1)
  {
    std::string paths;
    for (const auto& m : matches) paths += (paths.empty() ? "" : ", ") + m.path;
    throw RtcError("'" + comp + "' is ambiguous: " + paths);
  }
  return RTC::RTObject::_duplicate(matches.front().ref);
}

// Tries the ports in order with one remote call each and returns the first match. A port named
// Console0.out is found as Console0.out or as out, since the part after the first dot also counts.
// The names gathered on the way serve the error text only.
RTC::PortService_ptr RtcClient::port(RTC::RTObject_ptr comp, const std::string& port_name)
{
  return onComponent("port lookup", [&]() -> RTC::PortService_ptr {
    RTC::PortServiceList_var ports = comp->get_ports();
    std::string names;
    for (CORBA::ULong i = 0; i < ports->length(); ++i)
    {
      const std::string name = portName(ports[i]);
      const std::string::size_type dot = name.find('.');
      if (name == port_name || (dot != std::string::npos && name.substr(dot + 1) == port_name))
        return RTC::PortService::_duplicate(ports[i]);
      names += (names.empty() ? "" : ", ") + name;
    }
    CORBA::String_var instance = comp->get_sdo_id();
    throw RtcError("no port '" + port_name + "' on " + instance.in() + " (ports: " +
                   (names.empty() ? "none" : names) + ")");
  });
}

RTC::PortService_ptr RtcClient::port(const std::string& comp_port) const
{
  // The last colon splits, so a component path may itself contain colons: a:b.rtc:in gives a:b.rtc
  // and in. An empty half on either side is rejected.
  const std::string::size_type colon = comp_port.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == comp_port.size())
    throw RtcError("'" + comp_port + "' is not <component>:<port>");
  RTC::RTObject_var comp = find(comp_port.substr(0, colon));
  return port(comp, comp_port.substr(colon + 1));
}

// Builds a connector profile from defaults, the caller's properties and the two port profiles,
// then asks port a to connect. Data type mismatches are caught before that call, so the error can
// name the port that does not take the type.
std::string RtcClient::connect(RTC::PortService_ptr a, RTC::PortService_ptr b, const coil::Properties& props,
                               const std::string& name, const std::string& connector_id)
{
  return onComponent("connect", [&]() -> std::string {
    RTC::PortProfile_var pa = a->get_port_profile();
    RTC::PortProfile_var pb = b->get_port_profile();
    coil::Properties all;
    // One data port is enough to make this a data connection; the types DataInPort and DataOutPort
    // both start with Data.
    const bool data = portType(pa.in()).rfind("Data", 0) == 0 || portType(pb.in()).rfind("Data", 0) == 0;
    if (data)
    {
      // The out port decides the data type. b is taken only when it is the out port and a is not;
      // in other pairings a supplies it.
      const RTC::PortProfile& out = portType(pb.in()) == "DataOutPort" && portType(pa.in()) != "DataOutPort" ? pb.in() : pa.in();
      all.setProperty("dataport.interface_type", "corba_cdr");
      all.setProperty("dataport.dataflow_type", "push");
      all.setProperty("dataport.subscription_type", "flush");
      all.setProperty("dataport.data_type", NVUtil::toString(out.properties, "dataport.data_type"));
    }
    // Merged after the defaults so the caller's values replace them; the check below therefore
    // sees a data type the caller chose.
    all << props;
    if (data)
    {
      const std::string type = all.getProperty("dataport.data_type");
      for (const RTC::PortProfile* p : {&pa.in(), &pb.in()})
      {
        if (portType(*p).rfind("Data", 0) != 0) continue;  // the port refuses a data connection itself
        const std::string takes = NVUtil::toString(p->properties, "dataport.data_type");
        if (!takesDataType(takes, type))
          throw RtcError("connect " + std::string(pa->name) + " " + std::string(pb->name) + " refused: data type '" +
                         type + "' does not match " + std::string(p->name) + " (" + takes + ")");
      }
    }

    RTC::ConnectorProfile profile;
    const std::string connector_name = name.empty() ? std::string(pa->name) + "_" + std::string(pb->name) : name;
    // string_dup and _duplicate give the profile its own copies, which it releases; a and b stay
    // with the caller.
    profile.name = CORBA::string_dup(connector_name.c_str());
    profile.connector_id = CORBA::string_dup(connector_id.c_str());
    profile.ports.length(2);
    profile.ports[0] = RTC::PortService::_duplicate(a);
    profile.ports[1] = RTC::PortService::_duplicate(b);
    NVUtil::copyFromProperties(profile.properties, all);
    const RTC::ReturnCode_t rc = a->connect(profile);
    if (rc != RTC::RTC_OK)
      throw RtcError("connect " + std::string(pa->name) + " " + std::string(pb->name) + " refused: " +
                     returnCodeName(rc));
    // connect takes the profile in and out, so the id is read back afterwards and may be one the
    // ports assigned.
    return std::string(profile.connector_id);
  });
}

std::string RtcClient::connect(const std::string& a, const std::string& b, const coil::Properties& props) const
{
  RTC::PortService_var pa = port(a);
  RTC::PortService_var pb = port(b);
  return connect(pa, pb, props);
}

// Removes the connectors shared by a and b and returns how many. A refusal throws at once, leaving
// connectors already removed as they are, and finding none is also an error, so the result is at
// least 1.
int RtcClient::disconnect(RTC::PortService_ptr a, RTC::PortService_ptr b)
{
  return onComponent("disconnect", [&]() -> int {
    // Each side is asked: after a peer dropped its half, only the other holds it.
    int removed = 0;
    // Ids already disconnected from one side, so that a connector still reported by the other is
    // neither asked for again nor counted twice.
    std::vector<std::string> done;
    RTC::PortService_ptr sides[2][2] = {{a, b}, {b, a}};
    for (auto& side : sides)
    {
      RTC::ConnectorProfileList_var connectors = side[0]->get_connector_profiles();
      for (CORBA::ULong i = 0; i < connectors->length(); ++i)
      {
        const RTC::ConnectorProfile& c = connectors[i];
        const std::string id = static_cast<const char*>(c.connector_id);
        if (std::find(done.begin(), done.end(), id) != done.end()) continue;
        bool joins = false;
        // Two references to one port can be different pointers, hence _is_equivalent.
        for (CORBA::ULong k = 0; k < c.ports.length() && !joins; ++k) joins = c.ports[k]->_is_equivalent(side[1]);
        if (!joins) continue;
        const RTC::ReturnCode_t rc = side[0]->disconnect(c.connector_id);
        if (rc != RTC::RTC_OK)
          throw RtcError("disconnect " + std::string(c.name) + " refused: " + returnCodeName(rc));
        done.push_back(id);
        ++removed;
      }
    }
    if (removed == 0) throw RtcError("no connection between " + portName(a) + " and " + portName(b));
    return removed;
  });
}

int RtcClient::disconnect(const std::string& a, const std::string& b) const
{
  RTC::PortService_var pa = port(a);
  RTC::PortService_var pb = port(b);
  return disconnect(pa, pb);
}

// The return code goes back to the caller unjudged; only a broker failure or a missing context
// throws. deactivate and reset work alike.
RTC::ReturnCode_t RtcClient::activate(RTC::RTObject_ptr comp)
{
  return onComponent("activate", [&] {
    RTC::ExecutionContext_var ec = ownedContext(comp);
    return ec->activate_component(comp);
  });
}

RTC::ReturnCode_t RtcClient::deactivate(RTC::RTObject_ptr comp)
{
  return onComponent("deactivate", [&] {
    RTC::ExecutionContext_var ec = ownedContext(comp);
    return ec->deactivate_component(comp);
  });
}

RTC::ReturnCode_t RtcClient::reset(RTC::RTObject_ptr comp)
{
  return onComponent("reset", [&] {
    RTC::ExecutionContext_var ec = ownedContext(comp);
    return ec->reset_component(comp);
  });
}

RTC::ReturnCode_t RtcClient::exit(RTC::RTObject_ptr comp)
{
  return onComponent("exit", [&] { return comp->exit(); });
}

RTC::LifeCycleState RtcClient::state(RTC::RTObject_ptr comp)
{
  return onComponent("state", [&] {
    RTC::ExecutionContext_var ec = ownedContext(comp);
    return ec->get_component_state(comp);
  });
}

// The advertised list is split on commas and one fitting entry is enough. An entry any, in
// whatever letter case, accepts every type, so TimedLong,ANY takes TimedString. Other entries are
// compared with the type by bare name on both sides.
bool RtcClient::takesDataType(const std::string& advertised, const std::string& type)
{
  for (const std::string& item : coil::split(advertised, ","))
    if (strcasecmp(item.c_str(), "any") == 0 || RTC::bareTypeName(item) == RTC::bareTypeName(type)) return true;
  return false;
}

const char* RtcClient::stateName(RTC::LifeCycleState state)
{
  switch (state)
  {
    case RTC::CREATED_STATE: return "Created";
    case RTC::INACTIVE_STATE: return "Inactive";
    case RTC::ACTIVE_STATE: return "Active";
    case RTC::ERROR_STATE: return "Error";
    default: return "Unknown";
  }
}

const char* RtcClient::returnCodeName(RTC::ReturnCode_t rc)
{
  switch (rc)
  {
    case RTC::RTC_OK: return "RTC_OK";
    case RTC::RTC_ERROR: return "RTC_ERROR";
    case RTC::BAD_PARAMETER: return "BAD_PARAMETER";
    case RTC::UNSUPPORTED: return "UNSUPPORTED";
    case RTC::OUT_OF_RESOURCES: return "OUT_OF_RESOURCES";
    case RTC::PRECONDITION_NOT_MET: return "PRECONDITION_NOT_MET";
    default: return "UNKNOWN_RETURN_CODE";
  }
}

// Collects the whole report in a string, so a component that fails midway yields an error instead
// of partial text.
std::string RtcClient::describe(RTC::RTObject_ptr comp)
{
  return onComponent("show", [&] {
    std::ostringstream out;
    RTC::ComponentProfile_var p = comp->get_component_profile();
    out << p->instance_name.in() << "\n"
        << "  type_name: " << p->type_name.in() << "\n"
        << "  description: " << p->description.in() << "\n"
        << "  version: " << p->version.in() << "\n"
        << "  vendor: " << p->vendor.in() << "\n"
        << "  category: " << p->category.in() << "\n"
        << "  state: " << stateName(state(comp)) << "\n";
    RTC::ExecutionContext_var ec = ownedContext(comp);
    out << "  execution context: " << ec->get_rate() << " Hz, " << (ec->is_running() ? "running" : "stopped");
    // Contexts that lack the service interface narrow to nil and simply get no overrun count.
    RTC::ExecutionContextService_var service = RTC::ExecutionContextService::_narrow(ec);
    if (!CORBA::is_nil(service))
    {
      RTC::ExecutionContextProfile_var context = service->get_profile();
      const std::string overruns = NVUtil::toString(context->properties, "overruns");
      if (!overruns.empty())
        out << ", " << overruns << " overruns";
    }
    out << "\n";
    // The component's counts ("counts.<name>" in its profile), on one line.
    std::string counts;
    for (CORBA::ULong i = 0; i < p->properties.length(); ++i)
    {
      const std::string key = p->properties[i].name.in();
      // The prefix is 7 characters long, so counts.late with the string value 3 becomes "late 3".
      if (key.rfind("counts.", 0) == 0)
        counts += (counts.empty() ? "" : ", ") + key.substr(7) + " " + anyText(p->properties[i].value);
    }
    if (!counts.empty())
      out << "  counts: " << counts << "\n";
    RTC::PortServiceList_var ports = comp->get_ports();
    for (CORBA::ULong i = 0; i < ports->length(); ++i)
    {
      RTC::PortProfile_var port = ports[i]->get_port_profile();
      out << "  port " << port->name.in() << "\n";
      describeProperties(out, port->properties, "    ");
      for (CORBA::ULong k = 0; k < port->interfaces.length(); ++k)
      {
        const RTC::PortInterfaceProfile& iface = port->interfaces[k];
        out << "    interface " << (iface.polarity == RTC::PROVIDED ? "provided " : "required ")
            << iface.type_name.in() << "." << iface.instance_name.in() << "\n";
      }
      for (CORBA::ULong k = 0; k < port->connector_profiles.length(); ++k)
      {
        const RTC::ConnectorProfile& c = port->connector_profiles[k];
        out << "    connection " << c.name.in() << " (" << c.connector_id.in() << "):";
        for (CORBA::ULong j = 0; j < c.ports.length(); ++j)
        {
          // A dead peer must not spoil the report: without this catch, onComponent would blame the
          // described component for a port elsewhere.
          try
          {
            out << " " << portName(c.ports[j]);
          }
          catch (const CORBA::SystemException&)
          {
            out << " <unreachable port>";
          }
        }
        out << "\n";
        describeProperties(out, c.properties, "      ");
      }
    }
    return out.str();
  });
}
}  // namespace rtctl
