/*
 * Asks the kernel for scheduling and wake-up settings, clears dead socket files, and turns SIGINT
 * and SIGTERM into a callback on an ordinary thread. Only the signal path shares state: the
 * handler counts signals and writes to a pipe, and a detached thread blocks on its read end.
 */
#include "ProcessSetup.h"

#include "RtmInternal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace RTC
{
namespace detail
{
namespace
{
volatile sig_atomic_t g_signal_count = 0;
int g_signal_write_fd = -1;

// Only async-signal-safe work here: the watcher thread does the rest.
extern "C" void onTerminationSignal(int sig)
{
  // The count is shared by both signals and not reset: the first sees 0 and goes to the pipe, the
  // next sees 1, restores the default action and raises itself again.
  if (g_signal_count++ > 0)
  {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  const char byte = static_cast<char>(sig);
  (void)!write(g_signal_write_fd, &byte, 1);
}
}  // namespace

void applyProcessPriority(int rtprio)
{
  if (rtprio > 0) runRealTime(rtprio, "manager: manager.rtprio");
}

void holdCpuWakeupLatency(long latency_us)
{
  if (latency_us < 0) return;
  const int32_t value = static_cast<int32_t>(latency_us);
  const int fd = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
  if (fd >= 0 && write(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return;
  // Saved before close(), which may change errno.
  const int err = errno;
  if (fd >= 0) close(fd);
  printLine("manager: manager.cpu_dma_latency: CPU wake-up latency " + std::to_string(latency_us) +
            " us not available (" + std::strerror(err) + "); idle CPUs keep their default sleep states");
}

void removeStaleUnixSockets()
{
  const passwd* user = getpwuid(geteuid());
  if (user == nullptr) return;
  const std::string folder = std::string("/tmp/omni-") + user->pw_name;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir))
  {
    const std::string name = entry->d_name;
    const std::size_t dash = name.find('-');
    // "1234-567" passes; "-5", "1234" and names with letters do not.
    if (dash == 0 || dash == std::string::npos || name.find_first_not_of("0123456789-") != std::string::npos) continue;
    const std::string path = folder + "/" + name;
    struct stat st = {};
    // lstat() does not follow a symbolic link to a socket elsewhere.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) continue;
    const long pid = std::atol(name.substr(0, dash).c_str());
    // Signal 0 only tests for existence. EPERM also means the process exists, so ESRCH alone
    // counts as gone.
    if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) continue;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    // Only a refusal shows that nobody listens; a full backlog gives EAGAIN here and the file
    // stays.
    const bool refused = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                         errno == ECONNREFUSED;
    close(fd);
    if (refused) unlink(path.c_str());
  }
  closedir(dir);
}

bool watchTerminationSignals(std::function<void()> on_signal)
{
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // Set before the handlers are installed, as one may run right after sigaction().
  g_signal_write_fd = fds[1];
  // Non-blocking, so a full pipe cannot hang the handler.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  struct sigaction action = {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Lives as long as the process: a late signal still finds its reader.
  std::thread([read_fd = fds[0], on_signal = std::move(on_signal)] {
    char byte = 0;
    for (;;)
    {
      const ssize_t n = read(read_fd, &byte, 1);
      if (n == 1)
        on_signal();
      else if (n == 0 || errno != EINTR)
        return;
    }
  }).detach();
  return true;
}
}  // namespace detail
}  // namespace RTC
