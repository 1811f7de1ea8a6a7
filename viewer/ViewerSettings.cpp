/*
 * Reads the listening address from the configuration and splits it into host and port, leaving the
 * caller's settings untouched when it fails.
 */
#include "ViewerSettings.h"

#include <rtm/Settings.h>

namespace viewer
{
bool ViewerSettings::read(const coil::Properties& config, ViewerSettings& out, std::string* error)
{
  std::vector<std::string> entries;
  try
  {
    entries = RTC::Settings(config).list("viewer.address");
  }
  catch (const RTC::SettingError& e)
  {
    if (error)
      *error = e.what();
    return false;
  }
  ViewerSettings settings;
  if (!entries.empty())
  {
    const std::string& entry = entries.front();
    const std::size_t colon = entry.rfind(':');
    const bool bracketed = entry.size() > 1 && entry.front() == '[';  // [::1]:8089
    // In brackets, only a colon right after ']' starts a port: "[::1]:8089" has one, while in
    // "[::1]" the last colon belongs to the address.
    const bool has_port = colon != std::string::npos && (!bracketed || entry[colon - 1] == ']');
    std::string host = has_port ? entry.substr(0, colon) : entry;
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    // ":9000" has an empty host and gets the loopback address; "all" listens on every IPv4
    // interface.
    settings.host = host.empty() ? "127.0.0.1" : host == "all" ? "0.0.0.0" : host;
    if (has_port && colon + 1 < entry.size())
      settings.port = static_cast<unsigned short>(std::stoul(entry.substr(colon + 1)));
  }
  out = settings;
  return true;
}
}  // namespace viewer
