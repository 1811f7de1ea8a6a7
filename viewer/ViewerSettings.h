// The viewer's own configuration, read once from the manager's configuration
// through the RT layer's settings table: "viewer.address" (default
// 127.0.0.1:8089; ":PORT" means loopback, "all:PORT" every interface, a
// missing port 8089, port 0 any free one).
#pragma once

#include <coil/Properties.h>

#include <string>

namespace viewer
{
struct ViewerSettings
{
  std::string host = "127.0.0.1";  // an IP address
  unsigned short port = 8089;

  // False with *error set to one line naming the key, the value and what is
  // accepted.
  static bool read(const coil::Properties& config, ViewerSettings& out, std::string* error);
};
}  // namespace viewer
