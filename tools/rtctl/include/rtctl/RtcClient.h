// Client side of the RT-component interfaces, as an operator tool and the
// integration tests use them: find components in a naming service (by naming
// path or instance name), wire their ports, drive their life cycle and read
// their profiles. Every failure is an RtcError with a one-line message.
#pragma once

#include <rtm/CorbaNaming.h>
#include <rtm/RTC.h>

#include <coil/Properties.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace rtctl
{
class RtcError : public std::runtime_error
{
 public:
  explicit RtcError(const std::string& what) : std::runtime_error(what) {}
};

struct ListedComponent
{
  std::string path;      // naming path, "vm.host_cxt/X0.rtc"
  RTC::RTObject_var ref;
};

class RtcClient
{
 public:
  // `naming_address` is "host:port" or "host" (port 2809). The naming service
  // is contacted by the first call that needs it.
  RtcClient(CORBA::ORB_ptr orb, const std::string& naming_address);

  // Every binding of kind "rtc", searched depth-first through the contexts, in
  // the order the naming service lists them.
  std::vector<ListedComponent> list() const;
  // The component at a naming path ("vm.host_cxt/X0.rtc", recognised by a '/'
  // or a ".rtc" ending) or with that instance name ("X0", searched); duplicated.
  RTC::RTObject_ptr find(const std::string& comp) const;

  // The port `port_name` ("out", or its full name "X0.out") of `comp`; duplicated.
  static RTC::PortService_ptr port(RTC::RTObject_ptr comp, const std::string& port_name);
  // The port named by "<comp>:<port>", <comp> as for find(); duplicated.
  RTC::PortService_ptr port(const std::string& comp_port) const;

  // Connects two ports and returns the connector id. For data ports the
  // defaults dataport.interface_type=corba_cdr, dataport.dataflow_type=push,
  // dataport.subscription_type=flush and dataport.data_type = the out-port's
  // type apply unless `props` sets them; a data type that either port does
  // not take is refused before any port is asked (RtcError). A port's
  // refusal is an RtcError naming its return code (BAD_PARAMETER...).
  // `name` "" names the connector "<a's name>_<b's name>"; `connector_id` ""
  // lets the port choose the id.
  static std::string connect(RTC::PortService_ptr a, RTC::PortService_ptr b,
                             const coil::Properties& props = coil::Properties(), const std::string& name = "",
                             const std::string& connector_id = "");
  std::string connect(const std::string& a, const std::string& b,
                      const coil::Properties& props = coil::Properties()) const;
  // Removes every connector that joins the two ports, held by both or by
  // either one alone (a half left after the peer dropped its own); RtcError
  // when none does.
  // Returns the number of connectors removed.
  static int disconnect(RTC::PortService_ptr a, RTC::PortService_ptr b);
  int disconnect(const std::string& a, const std::string& b) const;

  // Life cycle in the component's owned execution context (handle 0).
  static RTC::ReturnCode_t activate(RTC::RTObject_ptr comp);
  static RTC::ReturnCode_t deactivate(RTC::RTObject_ptr comp);
  static RTC::ReturnCode_t reset(RTC::RTObject_ptr comp);
  static RTC::ReturnCode_t exit(RTC::RTObject_ptr comp);
  static RTC::LifeCycleState state(RTC::RTObject_ptr comp);

  // True when a port whose dataport.data_type is `advertised` (a comma list;
  // "any" takes every type) takes samples of `type`; the repository id and
  // the bare name of a type ("IDL:RTC/TimedLong:1.0", "TimedLong") match.
  static bool takesDataType(const std::string& advertised, const std::string& type);

  // "Created", "Inactive", "Active", "Error".
  static const char* stateName(RTC::LifeCycleState state);
  // "RTC_OK", "BAD_PARAMETER", ...
  static const char* returnCodeName(RTC::ReturnCode_t rc);
  // The component's profile, ports and connections as indented text.
  static std::string describe(RTC::RTObject_ptr comp);

  const std::string& namingAddress() const { return m_address; }

 private:
  CORBA::Object_ptr resolvePath(const std::string& path) const;
  void listContext(CosNaming::NamingContext_ptr context, const std::string& prefix, int depth,
                   std::vector<ListedComponent>& found) const;
  [[noreturn]] void unreachable(const CORBA::SystemException& e) const;

  std::string m_address;
  mutable RTC::CorbaNaming m_naming;
};
}  // namespace rtctl
