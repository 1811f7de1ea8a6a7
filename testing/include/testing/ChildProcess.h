// A child process for integration tests: started from an argv with its own
// working directory and extra environment, its standard output and error
// captured to files, and never left behind: the destructor terminates it, and
// the child is killed when the thread that started it ends (PR_SET_PDEATHSIG),
// so start children from the test's main thread.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

namespace ostra::test
{
struct ChildOptions
{
  std::string cwd;               // "" = the test's working directory
  std::vector<std::string> env;  // extra "NAME=value" entries, overriding inherited ones
  bool stdin_pipe = false;       // true: input() writes to the child's standard input
};

class ChildProcess
{
 public:
  enum class Stream { Output, Errors };

  // Starts argv[0] (found on PATH when it has no '/'). An exec failure shows as
  // exit status 127 with the reason in errors().
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }
  // Everything the child has written so far to standard output / error.
  std::string output() const;
  std::string errors() const;
  // Waits until `text` has appeared on the stream; false after timeout_s
  // seconds or as soon as the child has ended without writing it.
  bool waitForOutput(const std::string& text, double timeout_s, Stream stream = Stream::Output);
  // Writes to the child's standard input (requires ChildOptions::stdin_pipe).
  void input(const std::string& text);
  void closeInput();

  bool running();
  // Waits up to timeout_s seconds for the child to end by itself; returns its
  // wait status (see <sys/wait.h>), or -1 while it still runs.
  int wait(double timeout_s);
  // Sends `sig`, waits up to timeout_s seconds, then SIGKILL; returns the wait
  // status of the child (its own status when it had already ended).
  int terminate(int sig = SIGTERM, double timeout_s = 10.0);
  // SIGKILL and reap.
  void kill();

  // One line for test messages: the command, its status, and the tail of both streams.
  std::string describe() const;

 private:
  bool reap(bool block);

  std::string m_command;
  std::string m_capture_dir;
  pid_t m_pid = -1;
  int m_stdin_fd = -1;
  bool m_ended = false;
  int m_status = 0;
};
}  // namespace ostra::test
