// The components' log files: every flushed line reaches the file whole and in
// order, also when the process exits at once; a file that cannot be written
// (a stalled reader here, a stalled disk in the system) does not hold the
// thread that logs.
#include <LogFile.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::string folder()
{
  static const std::string dir = [] {
    char path[] = "/tmp/ostra-logfile-XXXXXX";
    return std::string(mkdtemp(path));
  }();
  return dir;
}

// Removes the folder after the last test.
struct RemoveFolder : ::testing::Environment
{
  void TearDown() override { std::filesystem::remove_all(folder()); }
};
const auto* const remove_folder = ::testing::AddGlobalTestEnvironment(new RemoveFolder);

std::string readAll(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lines of `count` values each, the cycle counter from 1, as writeLogLine
// formats them (5 significant digits).
std::string expectedLines(int lines, std::size_t count)
{
  std::string text;
  for (int k = 1; k <= lines; ++k)
  {
    text += std::to_string(k);
    for (std::size_t i = 0; i < count; ++i)
      text += ", 0.12346";
    text += "\n";
  }
  return text;
}

TEST(LogFile, LinesOfSeveralLogsReachTheirFilesWholeAndInOrder)
{
  const std::vector<double> values(2000, 0.123456);  // 18 kB a line: longer than the formatting buffer
  std::ofstream short_log, long_log;
  ostra::openLog(short_log, (folder() + "/short.dat").c_str());
  ostra::openLog(long_log, (folder() + "/long.dat").c_str());
  for (int k = 1; k <= 3000; ++k)
  {
    ostra::writeLogLine(short_log, k, values, 9);
    if (k <= 100) ostra::writeLogLine(long_log, k, values, values.size());
  }
  ostra::closeLog(short_log);
  ostra::closeLog(long_log);
  EXPECT_EQ(readAll(folder() + "/short.dat"), expectedLines(3000, 9));
  EXPECT_EQ(readAll(folder() + "/long.dat"), expectedLines(100, values.size()));

  ostra::writeLogLine(short_log, 3001, values, 9);  // closed: dropped
  ostra::openLog(short_log, (folder() + "/short.dat").c_str());  // truncates
  ostra::writeLogLine(short_log, 1, values, 9);
  ostra::writePendingLogs();
  EXPECT_EQ(readAll(folder() + "/short.dat"), expectedLines(1, 9));
  ostra::closeLog(short_log);
}

TEST(LogFile, LinesPendingAtExitAreWritten)
{
  const std::string path = folder() + "/exit.dat";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    std::ofstream log;
    ostra::openLog(log, path.c_str());
    const std::vector<double> values(9, 0.123456);
    for (int k = 1; k <= 5000; ++k)
      ostra::writeLogLine(log, k, values, values.size());
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readAll(path), expectedLines(5000, 9));
}

TEST(LogFile, AnUnopenableFileLeavesTheStreamFailed)
{
  std::ofstream log;
  ostra::openLog(log, (folder() + "/no-such-folder/x.dat").c_str());
  EXPECT_TRUE(log.fail());
  ostra::writeLogLine(log, 1, std::vector<double>(9, 1.0), 9);
  ostra::closeLog(log);
}

// The file is a FIFO whose reader reads nothing for a while: the writer
// thread blocks in write() once the pipe is full, the logging thread goes on.
TEST(LogFile, AStalledFileDoesNotHoldTheLoggingThread)
{
  const std::string path = folder() + "/stalled.fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::atomic<bool> read_now{false};
  std::string received;
  std::thread reader([&] {
    std::ifstream in(path);
    while (!read_now.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::stringstream text;
    text << in.rdbuf();
    received = text.str();
  });
  std::ofstream log;
  ostra::openLog(log, path.c_str());
  const std::vector<double> values(9, 0.123456);
  const int lines = 3000;  // about 250 kB: four times the pipe's buffer
  auto longest = std::chrono::steady_clock::duration::zero();
  for (int k = 1; k <= lines; ++k)
  {
    const auto t0 = std::chrono::steady_clock::now();
    ostra::writeLogLine(log, k, values, values.size());
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
  }
  const double longest_ms = std::chrono::duration<double, std::milli>(longest).count();
  EXPECT_LT(longest_ms, 20.0);
  read_now = true;
  ostra::closeLog(log);
  reader.join();
  EXPECT_EQ(received, expectedLines(lines, 9));
}
}  // namespace
