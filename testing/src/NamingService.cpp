/*
 * Runs omniNames as a child process on a loopback port chosen at random. The constructor settles
 * the port and data directory; after that both stay fixed, so stop() followed by start() brings
 * the service back at the same address. m_process is null while the service is stopped.
 */
#include <testing/NamingService.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace ostra::test
{
namespace
{
sockaddr_in loopback(int port)
{
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

constexpr int kStartAttempts = 5;
constexpr double kStartTimeout_s = 10.0;
}  // namespace

int freeLoopbackPort()
{
  // Below the ephemeral range, so that no outgoing connection and no listener
  // on port 0 takes the port between this check and its use.
  int ephemeral_low = 32768;
  // The first number in the file is the low end of the range; if the file cannot be opened, 32768
  // stays.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  const int low = 10000;
  // Leaves at least 1000 candidates: a low end of 32768 gives ports 10000 to 32767, one of 5000
  // gives 10000 to 10999.
  const int high = std::max(low + 1000, ephemeral_low);
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> port_in(low, high - 1);
  for (int attempt = 0; attempt < 200; ++attempt)
  {
    const int port = port_in(pick);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("freeLoopbackPort: socket failed");
    sockaddr_in addr = loopback(port);
    // Binding without listening is enough to learn whether the port is free, and closing the
    // socket gives it back at once.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
  throw std::runtime_error("freeLoopbackPort: no free port below the ephemeral range");
}

bool waitForListener(int port, double timeout_s)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;)
  {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    // Each try uses a new socket, and failing to get one counts as a failed try.
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

NamingService::NamingService()
{
  char dir_template[] = "/tmp/ostra-names-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("NamingService: mkdtemp failed");
  m_data_dir = dir_template;
  // The port may be taken between probing and binding: try a few.
  for (int attempt = 0; attempt < kStartAttempts && !m_process; ++attempt)
  {
    m_port = freeLoopbackPort();
    try
    {
      start();
    }
    catch (const std::runtime_error&)
    {
      // A failed start() leaves m_process null, so the loop goes on with another port; only the
      // last failure reaches the caller.
      if (attempt + 1 == kStartAttempts) throw;
    }
  }
  m_address = "127.0.0.1:" + std::to_string(m_port);
}

NamingService::~NamingService()
{
  // The service must be down before its data directory is deleted. The error code keeps a failed
  // removal from throwing out of the destructor.
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(m_data_dir, ignored);
}

std::string NamingService::corbaloc() const { return "corbaloc::" + m_address + "/NameService"; }

void NamingService::start()
{
  if (running()) return;
  const std::string port = std::to_string(m_port);
  m_process = std::make_unique<ChildProcess>(std::vector<std::string>{
      "omniNames", "-start", port, "-datadir", m_data_dir, "-always", "-ORBendPoint",
      "giop:tcp:127.0.0.1:" + port});
  // Another process could be the one answering on this port, so the child itself must also still
  // be running.
  if (!waitForListener(m_port, kStartTimeout_s) || !m_process->running())
  {
    // Taken before the reset, which deletes the captured output.
    const std::string why = m_process->describe();
    m_process.reset();
    throw std::runtime_error("NamingService: omniNames did not start: " + why);
  }
}

void NamingService::stop()
{
  // Returns after the child has been reaped, so a following start() does not compete with the old
  // process for the port or the data.
  if (m_process) m_process->terminate(SIGTERM, 5.0);
  m_process.reset();
}

void NamingService::restart()
{
  stop();
  start();
}

void NamingService::restartEmpty()
{
  stop();
  // Empties the directory but keeps it, since start() passes the same path again.
  for (const auto& entry : std::filesystem::directory_iterator(m_data_dir)) std::filesystem::remove_all(entry.path());
  start();
}

// False also when the service ended by itself, in which case start() replaces the old process
// object.
bool NamingService::running() const { return m_process && m_process->running(); }
}  // namespace ostra::test
