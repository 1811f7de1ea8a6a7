// A headless Chromium session on the viewer's page for tests and benchmarks:
// browser/page_session.mjs (Playwright driving the chromium found on PATH) as
// a child process, asked one command at a time.
#pragma once

#include <testing/ChildProcess.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace viewer_test
{
class PageSession
{
 public:
  // Screenshots go to `shots_dir`.
  PageSession(const std::string& url, const std::string& shots_dir)
      : m_driver({"node", std::string(OSTRA_SOURCE_DIR) + "/viewer/tests/browser/page_session.mjs", url, shots_dir},
                 stdinPipe())
  {
  }
  ~PageSession()
  {
    if (m_driver.running())
    {
      m_driver.input("quit\n");
      m_driver.wait(10.0);
    }
  }

  pid_t pid() const { return m_driver.pid(); }

  // Sends "<command> <args>" and returns the answer's JSON; throws
  // std::runtime_error with the driver's message on "fail" or after timeout_s.
  nlohmann::json ask(const std::string& command, const std::string& args = "", double timeout_s = 60.0)
  {
    m_driver.input(command + (args.empty() ? "" : " " + args) + "\n");
    const std::string ok = "ok " + command + " ", fail = "fail " + command + " ";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < give_up)
    {
      const std::string out = m_driver.output();
      const std::size_t end = out.find('\n', m_read);
      if (end != std::string::npos)
      {
        const std::string line = out.substr(m_read, end - m_read);
        m_read = end + 1;
        if (line.rfind(ok, 0) == 0)
          return nlohmann::json::parse(line.substr(ok.size()));
        if (line.rfind(fail, 0) == 0)
          throw std::runtime_error(command + ": " + line.substr(fail.size()));
        continue;
      }
      if (!m_driver.running())
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error(command + ": no answer; " + m_driver.describe());
  }

 private:
  static ostra::test::ChildOptions stdinPipe()
  {
    ostra::test::ChildOptions options;
    options.stdin_pipe = true;
    return options;
  }

  ostra::test::ChildProcess m_driver;
  std::size_t m_read = 0;
};
}  // namespace viewer_test
