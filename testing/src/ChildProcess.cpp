/*
 * Forks and execs a program whose output goes to files in a fresh directory under /tmp; the files
 * are read back whenever output is asked for. Each check of the child's state goes through reap(),
 * which collects the wait status once and keeps it in m_ended and m_status. Waiting is done by
 * polling, and no lock guards the members, so calls on one object must not overlap. The destructor
 * ends the child before it removes the files.
 */
#include <testing/ChildProcess.h>

#include <testing/RunFolder.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ostra::test
{
namespace
{
using Clock = std::chrono::steady_clock;

std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

// Drops inherited entries whose name, the text before the first '=', also occurs in `extra`:
// PATH=/bin and A=1 with extra A=2 become PATH=/bin and A=2.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra)
{
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
  {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const std::string& x : extra) overridden = overridden || x.substr(0, x.find('=')) == name;
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the buffers of `strings`, which must outlive them unchanged. The closing
// null marks the end of the list for exec.
std::vector<char*> cStrings(std::vector<std::string>& strings)
{
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Keeps the end, where the reason for a failure tends to stand: tail("abcdef", 4) is "...cdef".
std::string tail(const std::string& text, std::size_t n)
{
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options)
{
  if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");
  for (const std::string& a : argv) m_command += (m_command.empty() ? "" : " ") + a;

  char dir_template[] = "/tmp/ostra-child-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("ChildProcess: mkdtemp failed");
  m_capture_dir = dir_template;
  const std::string out_path = m_capture_dir + "/stdout";
  const std::string err_path = m_capture_dir + "/stderr";

  // Everything the child needs is prepared before fork: only async-signal-safe
  // calls happen between fork and exec.
  std::vector<std::string> args = argv;
  std::vector<char*> c_args = cStrings(args);
  std::vector<std::string> env = mergedEnvironment(options.env);
  std::vector<char*> c_env = cStrings(env);
  // Taken before fork, so that the child can tell whether its parent is still the same process.
  const pid_t parent = getpid();

  // Close-on-exec keeps these descriptors out of exec'd programs. A child that inherited the write
  // end of its own input pipe would never see end of file after closeInput().
  int in_pipe[2] = {-1, -1};
  if (options.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("ChildProcess: pipe failed");
  const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Without an input pipe the child reads end of file at once instead of sharing the test's
  // standard input.
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || err_fd < 0 || null_fd < 0) throw std::runtime_error("ChildProcess: cannot open capture files");

  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("ChildProcess: fork failed");
  if (m_pid == 0)
  {
    // Dies with the test process even when the test crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal would come; the changed parent
    // pid reveals that case.
    if (getppid() != parent) _exit(126);
    // Copies made by dup2 do not carry the close-on-exec flag, so 0, 1 and 2 stay open in the new
    // program.
    dup2(options.stdin_pipe ? in_pipe[0] : null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Comes before exec, so a relative argv[0] containing a '/' is resolved against the new
    // directory.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
    {
      const char msg[] = "ChildProcess: cannot enter the working directory\n";
      (void)!write(2, msg, sizeof msg - 1);
      _exit(127);
    }
    // The PATH searched is the test process's own; a PATH in options.env reaches the child but
    // does not affect this lookup.
    execvpe(c_args[0], c_args.data(), c_env.data());
    const char msg[] = "ChildProcess: exec failed: ";
    (void)!write(2, msg, sizeof msg - 1);
    (void)!write(2, c_args[0], strlen(c_args[0]));
    (void)!write(2, "\n", 1);
    // _exit skips the exit handlers and stdio buffers copied from the test process, which exit()
    // would run and flush a second time.
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  close(null_fd);
  if (options.stdin_pipe)
  {
    close(in_pipe[0]);
    m_stdin_fd = in_pipe[1];
  }
}

ChildProcess::~ChildProcess()
{
  // Must precede the removal of the capture files, which the child may still be writing. It skips
  // a child already reaped.
  if (!m_ended) terminate(SIGTERM, 5.0);
  closeInput();
  std::remove((m_capture_dir + "/stdout").c_str());
  std::remove((m_capture_dir + "/stderr").c_str());
  rmdir(m_capture_dir.c_str());
}

// Text the child still holds in its own stdio buffer is not in the file yet.
std::string ChildProcess::output() const { return readFile(m_capture_dir + "/stdout"); }

std::string ChildProcess::errors() const { return readFile(m_capture_dir + "/stderr"); }

bool ChildProcess::waitForOutput(const std::string& text, double timeout_s, Stream stream)
{
  // Each round searches the stream from its beginning, so text printed before the call counts too.
  // The stream is read at least once, even with a timeout of 0.
  const auto deadline = Clock::now() + seconds(timeout_s);
  for (;;)
  {
    // Read the stream before checking the process, so that text written just
    // before the child ended is still found.
    const bool alive = running();
    const std::string seen = stream == Stream::Output ? output() : errors();
    if (seen.find(text) != std::string::npos) return true;
    if (!alive || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::input(const std::string& text)
{
  if (m_stdin_fd < 0) throw std::logic_error("ChildProcess: no input pipe");
  std::size_t done = 0;
  // A pipe may accept only part of the text, so writing goes on from the first byte not yet taken.
  while (done < text.size())
  {
    const ssize_t n = write(m_stdin_fd, text.data() + done, text.size() - done);
    if (n <= 0) throw std::runtime_error("ChildProcess: writing to the child's input failed");
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::closeInput()
{
  if (m_stdin_fd >= 0) close(m_stdin_fd);
  // Makes a second call harmless and a later input() throw std::logic_error.
  m_stdin_fd = -1;
}

bool ChildProcess::reap(bool block)
{
  // A child can be waited for only once, and its pid may be reused afterwards, so the stored
  // result answers all later calls.
  if (m_ended) return true;
  int status = 0;
  const pid_t r = waitpid(m_pid, &status, block ? 0 : WNOHANG);
  if (r == m_pid)
  {
    m_ended = true;
    m_status = status;
  }
  return m_ended;
}

bool ChildProcess::running() { return !reap(false); }

int ChildProcess::wait(double timeout_s)
{
  const auto deadline = Clock::now() + seconds(timeout_s);
  // Reaps before looking at the clock, so wait(0) is a single check.
  while (!reap(false))
  {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return m_status;
}

int ChildProcess::terminate(int sig, double timeout_s)
{
  // Ensures that no signal goes to a pid that has already been collected.
  if (reap(false)) return m_status;
  ::kill(m_pid, sig);
  if (wait(timeout_s) != -1) return m_status;
  // Reached when the child outlasted the timeout; the status returned then normally shows signal
  // 9.
  kill();
  return m_status;
}

void ChildProcess::kill()
{
  if (reap(false)) return;
  ::kill(m_pid, SIGKILL);
  reap(true);
}

std::string ChildProcess::describe() const
{
  std::string status = "running";
  // Uses the stored status without polling, so a child that ended but was not reaped yet still
  // reads "running". A status of 256 prints as "exit 1", 15 as "signal 15".
  if (m_ended)
    status = WIFEXITED(m_status) ? "exit " + std::to_string(WEXITSTATUS(m_status))
                                 : "signal " + std::to_string(WTERMSIG(m_status));
  return "[" + m_command + "] " + status + "; stdout: " + tail(output(), 600) + "; stderr: " + tail(errors(), 600);
}
}  // namespace ostra::test
