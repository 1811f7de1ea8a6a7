// A saved system in the middleware shell's system-profile form (XML,
// namespaces rts / rtsExt / xsi): its components with their ports,
// configuration sets and execution contexts, and its data and service
// connections with their properties. Reading accepts any namespace prefixes
// and any element order; what rtctl restore needs must be there, everything
// else is optional. Every failure is an RtcError "<file>: <why>", with the
// line for a fault inside the file.
#pragma once

#include <rtctl/RtcClient.h>

#include <string>
#include <utility>
#include <vector>

namespace rtctl
{
typedef std::vector<std::pair<std::string, std::string>> NamedValues;  // in file order

struct ProfileConfigurationSet
{
  std::string id;
  NamedValues data;  // parameter name -> value text ("" when the file has none)
};

struct ProfileContext
{
  std::string id;    // the handle in decimal ("0": the first owned context)
  std::string kind;  // PERIODIC, EVENT-DRIVEN, OTHER
  double rate_hz = 0;
};

struct ProfileComponent
{
  std::string id;             // "RTC:<vendor>:<category>:<type_name>:<version>"
  std::string path_uri;       // "<naming host:port>/<naming path>"
  std::string instance_name;
  std::string active_set;     // "" when none was active
  std::vector<std::string> data_ports;     // short names, in-ports first
  std::vector<std::string> service_ports;
  std::vector<ProfileConfigurationSet> sets;
  std::vector<ProfileContext> contexts;
  std::string ior;            // written, never read back
  int line = 0;               // where the file has it
};

struct ProfilePortRef
{
  std::string component_id;
  std::string instance_name;
  std::string port_name;  // "<instance>.<port>" (or the short name)
  std::string path_uri;   // COMPONENT_PATH_ID
};

struct ProfileConnector
{
  bool data = true;  // false: a service connection
  std::string id, name;
  // Data connections: the rts:dataType ... attributes; the properties of
  // the same keys take precedence over them when restored.
  std::string data_type, interface_type, dataflow_type, subscription_type;
  ProfilePortRef source, target;
  NamedValues properties;
  int line = 0;
};

struct SystemProfile
{
  std::string id = "RTSystem:rtctl:System:0";
  std::string abstract = "RT system saved by rtctl.";
  std::string created, updated;  // local time "YYYY-MM-DDTHH:MM:SS"
  std::vector<ProfileComponent> components;
  std::vector<ProfileConnector> connectors;  // data, then service
};

// The file's text (UTF-8, pretty printed); values XML cannot hold (control
// characters) are written as U+FFFD, and `replaced` counts them.
std::string formatSystemProfile(const SystemProfile& profile, int& replaced);
// Reads the text of `file` (only named in messages).
SystemProfile parseSystemProfile(const std::string& text, const std::string& file);
}  // namespace rtctl
