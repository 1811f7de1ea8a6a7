// The manager's configuration: its command line, the configuration file it
// names (or the one found), and their validation into the typed settings the
// manager runs on. Every failure is one line (ConfigurationError::what());
// nothing here prints or exits.
#pragma once

#include <coil/Properties.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace RTC
{
namespace detail
{
// The synopsis of the options, as the usage line prints it.
extern const char* const kManagerUsage;

class ConfigurationError : public std::runtime_error
{
 public:
  explicit ConfigurationError(const std::string& line) : std::runtime_error(line) {}
};

// The manager's command line:
//   -f FILE       configuration file (rtc.conf syntax)
//   -i            a missing configuration file is not an error
//   -o key:value  one configuration key (repeatable, applied after the file)
//   -p PORT       corba.endpoints = ":PORT"
//   -d, -a        accepted for compatibility; no effect
//   -h            usage requested (the options after it are not read)
//   -ORBxxx value passed to the broker
struct CommandLine
{
  std::string file;
  bool ignore_missing = false;
  std::vector<std::pair<std::string, std::string>> overrides;  // in command-line order
  std::vector<std::string> orb_args;
  bool usage = false;
};
// Throws ConfigurationError for a missing value, a malformed -o or -p, or an
// unknown option.
CommandLine parseCommandLine(int argc, char** argv);

// `defaults`, then the file (the -f one; without -f $RTC_MANAGER_CONFIG, else
// the first of ./rtc.conf, /etc/rtc.conf, /etc/rtc/rtc.conf,
// /usr/local/etc/rtc.conf, /usr/local/etc/rtc/rtc.conf that exists; its path
// as "config_file"), then the -o keys. Throws ConfigurationError when the file
// cannot be read (unless missing with -i) or does not parse.
coil::Properties loadConfiguration(const CommandLine& line, const coil::Properties& defaults);

// The manager's keys read once, with their types and ranges.
struct ManagerSettings
{
  int rtprio = 0;                  // manager.rtprio; 0: normal scheduling
  long cpu_dma_latency_us = -1;    // manager.cpu_dma_latency; -1: not held
  std::vector<std::string> endpoints;  // corba.endpoint then corba.endpoints entries
  bool unix_endpoint = false;          // corba.unix_endpoint
  std::string corba_args;              // corba.args, split at blanks
  long client_call_timeout_ms = 0;     // corba.client_call_timeout
  long client_connect_timeout_ms = 0;  // corba.client_connect_timeout
  bool naming_enable = true;                 // naming.enable
  std::vector<std::string> nameservers;      // corba.nameservers
  bool naming_update = true;                 // naming.update.enable
  double naming_update_interval_s = 10.0;    // naming.update.interval
  std::vector<std::string> naming_formats;   // naming.formats
  std::string manager_name;                  // manager.name (%M in a naming format)
  bool shutdown_on_nortcs = true;            // manager.shutdown_on_nortcs
  std::vector<std::string> load_path;        // manager.modules.load_path
  std::vector<std::string> preload;          // manager.modules.preload
  std::vector<std::string> precreate;        // manager.components.precreate
};
// Checks every key of the settings table that is set, so that a typo stops
// the process at start; throws ConfigurationError with the first error line.
ManagerSettings readManagerSettings(const coil::Properties& config);
}  // namespace detail
}  // namespace RTC
