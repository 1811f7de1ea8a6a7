// rtctl list, show, state, activate, deactivate, reset, exit, connect, disconnect.
#include "Commands.h"

#include <cstdlib>
#include <iostream>

namespace rtctl
{
namespace
{
int list(const CommandContext& context, const std::vector<std::string>& args)
{
  if (!args.empty()) throw UsageError("list takes no arguments");
  for (const ListedComponent& c : context.client.list())
  {
    // Each component is asked on its own, so one that raises an RtcError is listed as
    // "unreachable" and the loop goes on to the next.
    std::string state;
    try
    {
      state = RtcClient::stateName(RtcClient::state(c.ref));
    }
    catch (const RtcError&)
    {
      state = "unreachable";
    }
    std::cout << c.path << "  " << state << "\n";
  }
  return 0;
}

// Checks the argument count before the name is looked up, so a wrong command line is reported
// without calling the system. The callers keep the result in an RTObject_var, which releases the
// reference when they return.
RTC::RTObject_ptr oneComponent(const CommandContext& context, const char* command,
                               const std::vector<std::string>& args)
{
  if (args.size() != 1) throw UsageError(std::string(command) + " needs one <comp>");
  return context.client.find(args[0]);
}

int show(const CommandContext& context, const std::vector<std::string>& args)
{
  RTC::RTObject_var comp = oneComponent(context, "show", args);
  std::cout << RtcClient::describe(comp);
  return 0;
}

int state(const CommandContext& context, const std::vector<std::string>& args)
{
  RTC::RTObject_var comp = oneComponent(context, "state", args);
  std::cout << RtcClient::stateName(RtcClient::state(comp)) << "\n";
  return 0;
}

// The RtcClient call is a template argument, so the four life-cycle commands share this body. A
// return code other than RTC_OK becomes one line on stderr and status kFailed; exceptions pass
// through to the caller.
template <RTC::ReturnCode_t (*Transition)(RTC::RTObject_ptr)>
int lifeCycle(const char* command, const CommandContext& context, const std::vector<std::string>& args)
{
  RTC::RTObject_var comp = oneComponent(context, command, args);
  const RTC::ReturnCode_t rc = Transition(comp);
  if (rc == RTC::RTC_OK) return 0;
  std::cerr << "rtctl: " << command << " " << args[0] << ": " << RtcClient::returnCodeName(rc) << std::endl;
  return kFailed;
}

// The options are recognised only for connect. Anything after the two ports of a disconnect, "-p"
// included, ends in the last branch as a UsageError.
int connectOrDisconnect(const char* command, const CommandContext& context, const std::vector<std::string>& args)
{
  const bool connect = std::string(command) == "connect";
  if (args.size() < 2) throw UsageError(std::string(command) + " needs two <comp>:<port>");
  coil::Properties props;
  for (std::size_t i = 2; i < args.size(); ++i)
  {
    // An option that stands last has no value to take, so it fails this test and is reported as an
    // unexpected argument.
    if (connect && args[i] == "-p" && i + 1 < args.size())
    {
      const std::string& kv = args[++i];
      // Split at the first '=', so "a=b=c" sets a to "b=c". "a=" is accepted and sets an empty
      // value, while "=b" is refused for its empty key.
      const std::string::size_type eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) throw UsageError("-p needs key=value, got '" + kv + "'");
      props.setProperty(kv.substr(0, eq), kv.substr(eq + 1));
    }
    else if (connect && args[i] == "--buffer" && i + 1 < args.size())
    {
      const std::string& n = args[++i];
      char* end = nullptr;
      const long length = std::strtol(n.c_str(), &end, 10);
      // The whole text has to be a number: for "8x" strtol stops at the x, so *end is not the
      // terminator. Empty text needs its own test, because there end points at the terminator as
      // well.
      if (n.empty() || *end != '\0' || length < 1) throw UsageError("--buffer needs a positive length, got '" + n + "'");
      props.setProperty("dataport.buffer.length", n);
    }
    else
    {
      throw UsageError("unexpected argument '" + args[i] + "'");
    }
  }
  if (connect)
    std::cout << context.client.connect(args[0], args[1], props) << "\n";
  else
    context.client.disconnect(args[0], args[1]);
  return 0;
}
}  // namespace

const std::vector<Command>& lifeCycleCommands()
{
  // An entry with a null usage is covered by the usage line of an entry before it. `run` is a
  // plain function pointer with no room for the command name, so lambdas without captures supply
  // it to the shared functions.
  static const std::vector<Command> commands = {
      {"list", "list|ls", &list, false},
      {"ls", nullptr, &list, false},
      {"show", "show|state|activate|deactivate|reset|exit <comp>", &show, false},
      {"state", nullptr, &state, false},
      {"activate", nullptr, [](const CommandContext& c, const std::vector<std::string>& a) {
         return lifeCycle<&RtcClient::activate>("activate", c, a); }, false},
      {"deactivate", nullptr, [](const CommandContext& c, const std::vector<std::string>& a) {
         return lifeCycle<&RtcClient::deactivate>("deactivate", c, a); }, false},
      {"reset", nullptr, [](const CommandContext& c, const std::vector<std::string>& a) {
         return lifeCycle<&RtcClient::reset>("reset", c, a); }, false},
      {"exit", nullptr, [](const CommandContext& c, const std::vector<std::string>& a) {
         return lifeCycle<&RtcClient::exit>("exit", c, a); }, false},
      {"connect", "connect <comp>:<port> <comp>:<port> [-p key=value]... [--buffer N]",
       [](const CommandContext& c, const std::vector<std::string>& a) { return connectOrDisconnect("connect", c, a); },
       false},
      {"disconnect", "disconnect <comp>:<port> <comp>:<port>",
       [](const CommandContext& c, const std::vector<std::string>& a) {
         return connectOrDisconnect("disconnect", c, a); }, false},
  };
  return commands;
}
}  // namespace rtctl
