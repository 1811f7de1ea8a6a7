// rtctl: the operator's tool for RT components in a naming service.
#include "Commands.h"

#include <rtctl/RawPorts.h>

#include <cstring>
#include <iostream>

namespace
{
// Every command group; a group's commands are listed in its source file.
const std::vector<rtctl::Command>* const kGroups[] = {
    &rtctl::lifeCycleCommands(),
    &rtctl::dataCommands(),
    &rtctl::recordingCommands(),
    &rtctl::configCommands(),
    &rtctl::profileCommands(),
};

void printUsage()
{
  const char* lead = "usage: ";
  for (const std::vector<rtctl::Command>* group : kGroups)
    for (const rtctl::Command& c : *group)
    {
      if (c.usage == nullptr) continue;
      std::cout << lead << "rtctl [-n host:port] " << c.usage << "\n";
      lead = "       ";
    }
  std::cout << "<comp> is a naming path (host.host_cxt/X0.rtc) or an instance name (X0).\n";
}

const rtctl::Command* findCommand(const std::string& name)
{
  for (const std::vector<rtctl::Command>* group : kGroups)
    for (const rtctl::Command& c : *group)
      if (name == c.name) return &c;
  return nullptr;
}

int usageError(const std::string& line)
{
  std::cerr << "rtctl: " << line << " (rtctl -h for usage)" << std::endl;
  return rtctl::kBadUsage;
}

// The broker: calls bounded so that a hung peer cannot hang the tool. The data
// commands also serve their own ports through it.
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
}  // namespace

int main(int argc, char** argv)
{
  std::string naming = "localhost:2809";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
  {
    if (args.empty() && (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0))
    {
      printUsage();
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
  const rtctl::Command* command = findCommand(args[0]);
  if (command == nullptr) return usageError("unknown command '" + args[0] + "'");

  // Before the broker starts its threads, so that only this thread takes them.
  rtctl::blockStopSignals();
  CORBA::ORB_var orb;
  int status = rtctl::kFailed;
  try
  {
    orb = startOrb();
    if (!command->stops_on_signal) rtctl::unblockStopSignals();
    rtctl::RtcClient client(orb, naming);
    status = command->run(rtctl::CommandContext{orb, client}, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  catch (const rtctl::UsageError& e)
  {
    status = usageError(e.what());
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
  rtctl::deleteToolPorts();
  return status;
}
