// rtctl: the operator's tool for RT components in a naming service.
#include <rtctl/RtcClient.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace
{
const char* const kUsage =
    "usage: rtctl [-n host:port] list\n"
    "       rtctl [-n host:port] show|state|activate|deactivate|reset|exit <comp>\n"
    "       rtctl [-n host:port] connect <comp>:<port> <comp>:<port> [-p key=value]... [--buffer N]\n"
    "       rtctl [-n host:port] disconnect <comp>:<port> <comp>:<port>\n"
    "<comp> is a naming path (host.host_cxt/X0.rtc) or an instance name (X0).\n";

constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

int usageError(const std::string& line)
{
  std::cerr << "rtctl: " << line << " (rtctl -h for usage)" << std::endl;
  return kBadUsage;
}

// The broker: client only, calls bounded so that a hung peer cannot hang the tool.
CORBA::ORB_ptr startOrb()
{
  int argc = 1;
  char name[] = "rtctl";
  char* argv[] = {name, nullptr};
  const char* options[][2] = {{"clientCallTimeOutPeriod", "10000"},
                              {"clientConnectTimeOutPeriod", "2000"},
                              {nullptr, nullptr}};
  return CORBA::ORB_init(argc, argv, "omniORB4", options);
}

int lifeCycle(const std::string& command, RTC::RTObject_ptr comp, const std::string& target)
{
  RTC::ReturnCode_t rc = RTC::RTC_OK;
  if (command == "activate") rc = rtctl::RtcClient::activate(comp);
  else if (command == "deactivate") rc = rtctl::RtcClient::deactivate(comp);
  else if (command == "reset") rc = rtctl::RtcClient::reset(comp);
  else rc = rtctl::RtcClient::exit(comp);
  if (rc == RTC::RTC_OK) return 0;
  std::cerr << "rtctl: " << command << " " << target << ": " << rtctl::RtcClient::returnCodeName(rc) << std::endl;
  return kFailed;
}

int run(const rtctl::RtcClient& client, const std::vector<std::string>& args)
{
  const std::string& command = args[0];
  if (command == "list")
  {
    if (args.size() != 1) return usageError("list takes no arguments");
    for (const rtctl::ListedComponent& c : client.list())
    {
      std::string state;
      try
      {
        state = rtctl::RtcClient::stateName(rtctl::RtcClient::state(c.ref));
      }
      catch (const rtctl::RtcError&)
      {
        state = "unreachable";
      }
      std::cout << c.path << "  " << state << "\n";
    }
    return 0;
  }
  if (command == "connect" || command == "disconnect")
  {
    if (args.size() < 3) return usageError(command + " needs two <comp>:<port>");
    coil::Properties props;
    for (std::size_t i = 3; i < args.size(); ++i)
    {
      if (command == "connect" && args[i] == "-p" && i + 1 < args.size())
      {
        const std::string& kv = args[++i];
        const std::string::size_type eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) return usageError("-p needs key=value, got '" + kv + "'");
        props.setProperty(kv.substr(0, eq), kv.substr(eq + 1));
      }
      else if (command == "connect" && args[i] == "--buffer" && i + 1 < args.size())
      {
        const std::string& n = args[++i];
        char* end = nullptr;
        const long length = std::strtol(n.c_str(), &end, 10);
        if (n.empty() || *end != '\0' || length < 1) return usageError("--buffer needs a positive length, got '" + n + "'");
        props.setProperty("dataport.buffer.length", n);
      }
      else
      {
        return usageError("unexpected argument '" + args[i] + "'");
      }
    }
    if (command == "connect")
      std::cout << client.connect(args[1], args[2], props) << "\n";
    else
      client.disconnect(args[1], args[2]);
    return 0;
  }
  const bool known = command == "show" || command == "state" || command == "activate" ||
                     command == "deactivate" || command == "reset" || command == "exit";
  if (!known) return usageError("unknown command '" + command + "'");
  if (args.size() != 2) return usageError(command + " needs one <comp>");
  RTC::RTObject_var comp = client.find(args[1]);
  if (command == "show")
    std::cout << rtctl::RtcClient::describe(comp);
  else if (command == "state")
    std::cout << rtctl::RtcClient::stateName(rtctl::RtcClient::state(comp)) << "\n";
  else
    return lifeCycle(command, comp, args[1]);
  return 0;
}
}  // namespace

int main(int argc, char** argv)
{
  std::string naming = "localhost:2809";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
  {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)
    {
      std::cout << kUsage;
      return 0;
    }
    if (args.empty() && std::strcmp(argv[i], "-n") == 0)
    {
      if (i + 1 == argc) return usageError("-n needs host:port");
      naming = argv[++i];
    }
    else
    {
      args.push_back(argv[i]);
    }
  }
  if (args.empty()) return usageError("no command");

  CORBA::ORB_var orb;
  int status = kFailed;
  try
  {
    orb = startOrb();
    rtctl::RtcClient client(orb, naming);
    status = run(client, args);
  }
  catch (const rtctl::RtcError& e)
  {
    std::cerr << "rtctl: " << e.what() << std::endl;
  }
  catch (const CORBA::Exception& e)
  {
    std::cerr << "rtctl: broker error " << e._name() << std::endl;
  }
  std::cout.flush();
  if (!CORBA::is_nil(orb)) orb->destroy();
  return status;
}
