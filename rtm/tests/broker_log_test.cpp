// The broker's own trace lines (here: about raw garbage sent to a component's
// endpoint) stay off a terminal: a component process whose standard error is
// a terminal, as the operator's console is, writes them to log/broker.log of
// its working directory instead.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

int freeLoopbackPort()
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sends `bytes` on a new connection to the port; false when nothing listens.
bool sendRaw(int port, const std::string& bytes)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (connected) (void)!::write(fd, bytes.data(), bytes.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::close(fd);
  return connected;
}

// What the terminal shows until `until` (the child's output on the pty).
std::string readUntil(int master, Clock::time_point until)
{
  std::string out;
  while (Clock::now() < until)
  {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(BrokerLog, GarbageOnTheEndpointPrintsNothingOnATerminal)
{
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("broker-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "log");
  const int port = freeLoopbackPort();
  const std::string endpoint = "corba.endpoints:127.0.0.1:" + std::to_string(port);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    if (::chdir(dir.c_str()) != 0) _exit(126);
    // No naming service: the component runs unregistered (one line of its own).
    ::execl(RTM_ECHO_PEER, RTM_ECHO_PEER, "-f", "/dev/null", "-o", endpoint.c_str(), "-o",
            "corba.nameservers:127.0.0.1:1", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string shown;
  bool listening = false;
  for (const auto end = Clock::now() + std::chrono::seconds(20); !listening && Clock::now() < end;)
  {
    shown += readUntil(master, Clock::now() + std::chrono::milliseconds(50));
    listening = sendRaw(port, "X");
  }
  ASSERT_TRUE(listening) << shown;
  // Bytes that are no GIOP at all, then a header of a message type that does not exist.
  sendRaw(port, std::string(24, 'X'));
  sendRaw(port, std::string("GIOP\x01\x00\x00\x09\x00\x00\x00\x04" "abcd", 16));
  shown += readUntil(master, Clock::now() + std::chrono::milliseconds(500));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);

  std::ifstream log(dir / "log" / "broker.log");
  std::stringstream logged;
  logged << log.rdbuf();
  EXPECT_EQ(shown.find("omniORB"), std::string::npos) << "on the terminal:\n" << shown;
  EXPECT_NE(logged.str().find("protocol error"), std::string::npos) << "in log/broker.log:\n" << logged.str();
  std::filesystem::remove_all(dir);
}
}  // namespace
