/*
 * Turns the configured address entry into a host and port, or into a one-line error. read()
 * fetches the entries, splitAddress() cuts the first by its shape alone, and read() then checks
 * the port's range and the host's form. Results gather in a local object, so a refused entry
 * leaves the caller's settings untouched.
 */
#include "ViewerSettings.h"

#include <rtm/Settings.h>

#include <boost/asio/ip/address.hpp>

namespace viewer
{
namespace
{
const char* const kAddressKey = "viewer.address";

// Splits "HOST:PORT" or "[V6]:PORT"; false with *why set when the shape is wrong.
bool splitAddress(const std::string& entry, std::string& host, std::string& port, std::string* why)
{
  std::size_t colon;
  if (!entry.empty() && entry.front() == '[')
  {
    const std::size_t close = entry.find(']');
    if (close == std::string::npos || close + 1 >= entry.size() || entry[close + 1] != ':')
    {
      *why = "has no port after the bracketed address";
      return false;
    }
    // For "[::1]:8089" close is 4: the host is the three characters from 1, the colon is at 5.
    host = entry.substr(1, close - 1);
    colon = close + 1;
  }
  else
  {
    colon = entry.rfind(':');
    if (colon == std::string::npos)
    {
      *why = "has no port";
      return false;
    }
    host = entry.substr(0, colon);
    // The last colon was taken, so "::1:8089" leaves "::1" here, where address and port cannot be
    // told apart reliably.
    if (host.find(':') != std::string::npos)
    {
      *why = "is an IPv6 address without brackets";
      return false;
    }
  }
  port = entry.substr(colon + 1);
  if (port.empty())
  {
    *why = "has no port";
    return false;
  }
  return true;
}
}  // namespace

bool ViewerSettings::read(const coil::Properties& config, ViewerSettings& out, std::string* error)
{
  std::vector<std::string> entries;
  try
  {
    entries = RTC::Settings(config).list(kAddressKey);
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
    const auto refuse = [&](const std::string& why) {
      if (error)
        *error = std::string(kAddressKey) + ": '" + entry + "' " + why +
                 " (HOST:PORT, HOST an IP address, localhost or all, e.g. 127.0.0.1:8089)";
      return false;
    };
    std::string host, port_text, why;
    if (!splitAddress(entry, host, port_text, &why))
      return refuse(why);
    long port = 0;
    // Checked while still a long: the cast below would wrap 65536 to 0, which means any free port.
    if (!RTC::parseInteger(port_text, port) || port < 0 || port > 65535)
      return refuse("has no port from 0 to 65535");
    boost::system::error_code ec;
    // ":8089" arrives with an empty host. "localhost" skips the parse because make_address accepts
    // numeric addresses only; the comma expression then tests ec.
    if (host.empty())
      host = "127.0.0.1";
    else if (host == "all")
      host = "0.0.0.0";
    else if (host != "localhost" && (boost::asio::ip::make_address(host, ec), ec))
      return refuse("does not name an IP address");
    settings.host = host;
    settings.port = static_cast<unsigned short>(port);
  }
  out = settings;
  return true;
}
}  // namespace viewer
