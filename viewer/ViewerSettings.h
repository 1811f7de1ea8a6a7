// The viewer's own configuration, read once from the manager's configuration
// through the RT layer's settings table: "viewer.address", HOST:PORT with
// HOST an IPv4 address, a bracketed IPv6 address, "localhost", "all" (every
// interface) or empty (loopback), and PORT 0 to 65535 (0: any free one);
// default 127.0.0.1:8089. An address without a port is refused.
#pragma once

#include <coil/Properties.h>

#include <string>

namespace viewer
{
struct ViewerSettings
{
  std::string host = "127.0.0.1";  // an IP address, or "localhost"
  unsigned short port = 8089;

  // False with *error set to one line naming the key, the value and what is
  // accepted.
  static bool read(const coil::Properties& config, ViewerSettings& out, std::string* error);
};
}  // namespace viewer
