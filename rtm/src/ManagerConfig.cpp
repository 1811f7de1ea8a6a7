/*
 * Turns the command line and a configuration file into the typed settings the manager runs on.
 * parseCommandLine() only collects the choices, loadConfiguration() layers defaults, file and
 * overrides so that later ones win, and readManagerSettings() validates the outcome before copying
 * it into a plain struct. The functions share no state, and each reports failure by throwing
 * ConfigurationError.
 */
#include "ManagerConfig.h"

#include <rtm/Settings.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace RTC
{
namespace detail
{
const char* const kManagerUsage = "[-f file] [-i] [-o key:value]... [-p port]";

namespace
{
// Tried in this order; the first that exists is used and the others are not merged in.
const char* const kConfigSearchPath[] = {"./rtc.conf", "/etc/rtc.conf", "/etc/rtc/rtc.conf",
                                         "/usr/local/etc/rtc.conf", "/usr/local/etc/rtc/rtc.conf"};

// Accepts dotted names such as "naming.enable"; rejects an empty key, blanks, and empty parts as
// in ".a", "a." or "a..b".
bool plainKey(const std::string& key)
{
  return !key.empty() && key.find_first_of(" \t") == std::string::npos && key.front() != '.' &&
         key.back() != '.' && key.find("..") == std::string::npos;
}

void loadFile(const std::string& path, coil::Properties& config)
{
  std::ifstream in(path);
  if (!in) throw ConfigurationError("cannot read configuration file '" + path + "'");
  try
  {
    config.load(in);
  }
  catch (const coil::PropertiesParseError& e)
  {
    throw ConfigurationError(path + ": " + e.what());
  }
  // A file that opened can still fail while being read; without this check the part read so far
  // would pass for the whole configuration.
  if (in.bad()) throw ConfigurationError("cannot read configuration file '" + path + "'");
}

// A path from the environment is returned without checking that it exists, so a wrong one is
// reported by loadFile() rather than replaced by a default. An empty result means no file, which
// is not an error.
std::string foundFile()
{
  const char* env = std::getenv("RTC_MANAGER_CONFIG");
  if (env != nullptr && *env != '\0') return env;
  // Tests existence only: a file that exists but cannot be read is still chosen and then fails in
  // loadFile().
  for (const char* candidate : kConfigSearchPath)
    if (access(candidate, F_OK) == 0) return candidate;
  return "";
}
}  // namespace

CommandLine parseCommandLine(int argc, char** argv)
{
  CommandLine line;
  // Advances the caller's index past the value. The next word is taken as it stands, even with a
  // leading dash: "-f -i" names a file "-i".
  const auto value_of = [&](int& i) -> std::string {
    if (i + 1 >= argc) throw ConfigurationError(std::string("option ") + argv[i] + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i)
  {
    const std::string arg = argv[i];
    if (arg == "-f")
    {
      line.file = value_of(i);
    }
    else if (arg == "-i")
    {
      line.ignore_missing = true;
    }
    else if (arg == "-o")
    {
      const std::string kv = value_of(i);
      // Splits at the first colon, so the value may contain more: "corba.endpoints:all:2809" sets
      // corba.endpoints to "all:2809".
      const std::string::size_type colon = kv.find(':');
      const std::string key = coil::trim(kv.substr(0, colon));
      if (colon == std::string::npos || !plainKey(key)) throw ConfigurationError("-o needs key:value, got '" + kv + "'");
      line.overrides.emplace_back(key, coil::trim(kv.substr(colon + 1)));
    }
    else if (arg == "-p")
    {
      const std::string port = value_of(i);
      long number = 0;
      if (!parseInteger(port, number) || number < 1 || number > 65535)
        throw ConfigurationError("-p needs a port number, got '" + port + "'");
      // Stored as an ordinary override, so it competes with an -o for the same key by position on
      // the command line.
      line.overrides.emplace_back("corba.endpoints", ":" + port);
    }
    else if (arg == "-h")
    {
      line.usage = true;
      return line;
    }
    else if (arg == "-d" || arg == "-a")
    {
      // Master manager and manager servant are not provided; accepted so that
      // command lines written for other managers still start.
    }
    else if (arg.rfind("-ORB", 0) == 0)
    {
      line.orb_args.push_back(arg);
      // The word after a broker option is taken as its value without a check; an option at the
      // very end is passed on alone.
      if (i + 1 < argc) line.orb_args.push_back(argv[++i]);
    }
    else
    {
      throw ConfigurationError("unknown option '" + arg + "' (usage: " + kManagerUsage + ")");
    }
  }
  return line;
}

coil::Properties loadConfiguration(const CommandLine& line, const coil::Properties& defaults)
{
  coil::Properties config(defaults);
  const std::string file = line.file.empty() ? foundFile() : line.file;
  // Only a missing file combined with -i is skipped. A missing file without -i goes on to
  // loadFile(), which throws; one that exists must load even with -i.
  if (!file.empty() && (access(file.c_str(), F_OK) == 0 || !line.ignore_missing))
  {
    loadFile(file, config);
    // Set after loading, so the path actually read replaces any config_file key in the file
    // itself.
    config.setProperty("config_file", file);
  }
  for (const auto& kv : line.overrides) config.setProperty(kv.first, kv.second);
  return config;
}

ManagerSettings readManagerSettings(const coil::Properties& config)
{
  const Settings settings(config);
  const std::string error = settings.check();
  // Comes before the first value is read, so the conversions below work on checked text.
  if (!error.empty()) throw ConfigurationError(error);
  if (settings.text("manager.components.naming_policy") != "process_unique")
    throw ConfigurationError("manager.components.naming_policy: only process_unique is supported");
  ManagerSettings s;
  s.rtprio = static_cast<int>(settings.integer("manager.rtprio"));
  s.cpu_dma_latency_us = settings.integer("manager.cpu_dma_latency");
  // Both spellings add up instead of replacing each other: corba.endpoint "a" and corba.endpoints
  // "b:2809" give two endpoints, "a" first.
  for (const char* key : {"corba.endpoint", "corba.endpoints"})
    for (const std::string& e : settings.list(key)) s.endpoints.push_back(e);
  s.unix_endpoint = settings.flag("corba.unix_endpoint");
  s.corba_args = config.getProperty("corba.args");
  s.client_call_timeout_ms = settings.integer("corba.client_call_timeout");
  s.client_connect_timeout_ms = settings.integer("corba.client_connect_timeout");
  s.naming_enable = settings.flag("naming.enable");
  s.nameservers = settings.list("corba.nameservers");
  s.naming_update = settings.flag("naming.update.enable");
  s.naming_update_interval_s = settings.number("naming.update.interval");
  s.naming_formats = settings.list("naming.formats");
  s.manager_name = config.getProperty("manager.name");
  s.shutdown_on_nortcs = settings.flag("manager.shutdown_on_nortcs");
  s.load_path = settings.list("manager.modules.load_path");
  s.preload = settings.list("manager.modules.preload");
  s.precreate = settings.list("manager.components.precreate");
  return s;
}
}  // namespace detail
}  // namespace RTC
