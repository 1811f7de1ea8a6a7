// "viewer.address" as the viewer reads it: every accepted spelling with the
// host and port it means, and every refused one with its one line.
#include "ViewerSettings.h"

#include <gtest/gtest.h>

namespace
{
// A null value leaves the property unset, while "" stores an empty one, so a table row can test
// either case. The return value and the error text are those of read().
bool readAddress(const char* value, viewer::ViewerSettings& settings, std::string& error)
{
  coil::Properties config;
  if (value != nullptr)
    config.setProperty("viewer.address", value);
  return viewer::ViewerSettings::read(config, settings, &error);
}

TEST(ViewerSettings, AcceptedAddressesAndWhatTheyMean)
{
  const struct
  {
    const char* value;
    const char* host;
    unsigned short port;
  } cases[] = {
      {nullptr, "127.0.0.1", 8089},
      {"", "127.0.0.1", 8089},
      {"127.0.0.1:8090", "127.0.0.1", 8090},
      {"127.0.0.2:0", "127.0.0.2", 0},
      {":8091", "127.0.0.1", 8091},
      {"all:8092", "0.0.0.0", 8092},
      {"localhost:8093", "localhost", 8093},
      {"[::1]:8094", "::1", 8094},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"127.0.0.1:8095,127.0.0.1:8096", "127.0.0.1", 8095},  // the first entry
  };
  for (const auto& c : cases)
  {
    // New for each row, so a host or port left by an earlier row cannot make a later one pass.
    viewer::ViewerSettings settings;
    std::string error;
    // A refused row ends the test here, as its host and port would mean nothing; the rows after it
    // are then not run.
    ASSERT_TRUE(readAddress(c.value, settings, error)) << (c.value ? c.value : "(unset)") << ": " << error;
    EXPECT_EQ(settings.host, c.host) << c.value;
    EXPECT_EQ(settings.port, c.port) << c.value;
  }
}

TEST(ViewerSettings, RefusedAddressesAreOneLineEach)
{
  // Ends the lines that explain a fault in the address; those saying "is not host:port" go without
  // it.
  const std::string shape = " (HOST:PORT, HOST an IP address, localhost or all, e.g. 127.0.0.1:8089)";
  const struct
  {
    const char* value;
    std::string line;
  } cases[] = {
      {"999.1.1.1:80", "viewer.address: '999.1.1.1:80' does not name an IP address" + shape},
      {"arm-pc:80", "viewer.address: 'arm-pc:80' does not name an IP address" + shape},
      {"127.0.0.1", "viewer.address: '127.0.0.1' has no port" + shape},
      {"127.0.0.1:", "viewer.address: '127.0.0.1:' has no port" + shape},
      {"[::1]", "viewer.address: '[::1]' is not host:port"},
      {"[::1]x:80", "viewer.address: '[::1]x:80' has no port after the bracketed address" + shape},
      {"::1:8089", "viewer.address: '::1:8089' is an IPv6 address without brackets" + shape},
      {"127.0.0.1:99999", "viewer.address: '127.0.0.1:99999' is not host:port"},
      {"127.0.0.1:-1", "viewer.address: '127.0.0.1:-1' is not host:port"},
      {"127.0.0.1:http", "viewer.address: '127.0.0.1:http' is not host:port"},
  };
  for (const auto& c : cases)
  {
    viewer::ViewerSettings settings;
    std::string error;
    EXPECT_FALSE(readAddress(c.value, settings, error)) << c.value;
    // Compares the whole line, so any change to the wording must be made in the table too.
    EXPECT_EQ(error, c.line) << c.value;
  }
}
}  // namespace
