// A private CORBA naming service (omniNames) for one test: listening on a free
// loopback port with a fresh data directory, stopped by its PID when the
// object goes.
#pragma once

#include <testing/ChildProcess.h>

#include <memory>
#include <string>

namespace ostra::test
{
class NamingService
{
 public:
  // Starts omniNames and waits until it accepts connections; throws
  // std::runtime_error when it cannot be started.
  NamingService();
  ~NamingService();
  NamingService(const NamingService&) = delete;
  NamingService& operator=(const NamingService&) = delete;

  // "127.0.0.1:PORT", the form corba.nameservers takes.
  const std::string& address() const { return m_address; }
  int port() const { return m_port; }
  // "corbaloc::127.0.0.1:PORT/NameService"
  std::string corbaloc() const;

  // Stops the service (SIGTERM); its bindings survive in the data directory.
  void stop();
  // Starts it again on the same port and data directory.
  void start();
  void restart();
  // Stops it, empties its data directory (every binding is lost) and starts
  // it again on the same port, as after a restart that lost its data.
  void restartEmpty();
  bool running() const;

 private:
  int m_port = 0;
  std::string m_address;
  std::string m_data_dir;
  std::unique_ptr<ChildProcess> m_process;
};

// A TCP port on 127.0.0.1 that was free a moment ago, outside the ephemeral
// range so that only another caller of this can take it before its use.
int freeLoopbackPort();
// True once a TCP connection to 127.0.0.1:port succeeds, false after timeout_s.
bool waitForListener(int port, double timeout_s);
}  // namespace ostra::test
