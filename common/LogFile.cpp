#include "LogFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <streambuf>
#include <thread>
#include <vector>

namespace ostra
{
namespace
{
// The stream buffer of one open log: each flush hands the text written since
// the last one (a line) to the process's log writer through a ring of its
// own; the writer writes every line pending in the ring with one write(). The
// ring is filled by the component's thread only and emptied by one writer at
// a time.
class LogLines : public std::streambuf
{
 public:
  explicit LogLines(int fd) : m_fd(fd), m_ring(kRingBytes) { setp(m_text, m_text + sizeof m_text); }
  ~LogLines() override { ::close(m_fd); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Writes every handed-over piece to the file in one write(), oldest
  // first; true when there was any. By the holder of the writer's list lock
  // only.
  bool writePending();
  bool pending() const { return m_tail.load(std::memory_order_relaxed) != m_head.load(); }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  static constexpr std::size_t kRingBytes = std::size_t(1) << 19;  // seconds of lines at 1 kHz
  static constexpr std::size_t kTextBytes = 4096;                  // longer lines go in pieces

  void handOver();
  void copyIn(std::size_t at, const void* from, std::size_t n);
  void copyOut(std::size_t at, void* to, std::size_t n) const;

  const int m_fd;
  std::vector<char> m_ring;
  std::atomic<std::size_t> m_head{0};  // bytes handed over (component thread)
  std::atomic<std::size_t> m_tail{0};  // bytes written (writer)
  char m_text[kTextBytes];             // the piece being formatted
  std::vector<char> m_writing;         // the writer's copy of the pending pieces
};

// The process's log writer (one for all the components of a process, this
// library being shared): one thread at normal scheduling that writes what the
// open logs handed over. While lines keep coming it writes them every
// kPeriod, so handing a line over costs the logging thread no system call,
// and a log written each millisecond costs one write() a period rather than
// one a line; when every log is idle it sleeps until the next line wakes it.
// Never destroyed: a component thread may still log while the process exits;
// what is pending then is written at exit.
class LogWriter
{
 public:
  static LogWriter& instance()
  {
    static LogWriter* writer = new LogWriter;
    return *writer;
  }

  void add(LogLines* log)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logs.push_back(log);
  }

  // Writes what `log` still holds and forgets it.
  void remove(LogLines* log)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    log->writePending();
    m_logs.erase(std::remove(m_logs.begin(), m_logs.end(), log), m_logs.end());
  }

  // After a line was handed over (its ring's head stored).
  void lineHandedOver()
  {
    if (m_asleep.load() && m_asleep.exchange(false)) sem_post(&m_work);
  }

  // True when there was anything to write.
  bool writeAll()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool any = false;
    for (LogLines* log : m_logs) any = log->writePending() || any;
    return any;
  }

 private:
  static constexpr auto kPeriod = std::chrono::milliseconds(kLogWritePeriodMs);

  LogWriter()
  {
    sem_init(&m_work, 0, 0);
    std::atexit([] { LogWriter::instance().writeAll(); });
    std::thread(&LogWriter::run, this).detach();
  }

  bool anyPending()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (LogLines* log : m_logs)
      if (log->pending()) return true;
    return false;
  }

  void run()
  {
    // Started from whichever thread opened the first log, perhaps a
    // real-time one: the writer itself may wait for the disk.
    sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    pthread_setname_np(pthread_self(), "log writer");
    for (;;)
    {
      if (writeAll())
      {
        std::this_thread::sleep_for(kPeriod);
        continue;
      }
      m_asleep.store(true);
      if (anyPending())  // a line handed over before the flag was seen
      {
        m_asleep.store(false);
        continue;
      }
      while (sem_wait(&m_work) != 0 && errno == EINTR)
      {
      }
    }
  }

  std::mutex m_mutex;  // m_logs, and one writer of the rings at a time
  std::vector<LogLines*> m_logs;
  std::atomic<bool> m_asleep{false};  // waiting for m_work
  sem_t m_work;
};

void LogLines::copyIn(std::size_t at, const void* from, std::size_t n)
{
  const std::size_t start = at % kRingBytes;
  const std::size_t first = std::min(n, kRingBytes - start);
  std::memcpy(m_ring.data() + start, from, first);
  std::memcpy(m_ring.data(), static_cast<const char*>(from) + first, n - first);
}

void LogLines::copyOut(std::size_t at, void* to, std::size_t n) const
{
  const std::size_t start = at % kRingBytes;
  const std::size_t first = std::min(n, kRingBytes - start);
  std::memcpy(to, m_ring.data() + start, first);
  std::memcpy(static_cast<char*>(to) + first, m_ring.data(), n - first);
}

void LogLines::handOver()
{
  const uint32_t length = static_cast<uint32_t>(pptr() - pbase());
  if (length == 0) return;
  const std::size_t head = m_head.load(std::memory_order_relaxed);
  // A full ring (the disk has stalled the writer for seconds) waits for
  // room: no line is dropped.
  while (kRingBytes - (head - m_tail.load(std::memory_order_acquire)) < sizeof length + length)
  {
    LogWriter::instance().lineHandedOver();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  copyIn(head, &length, sizeof length);
  copyIn(head + sizeof length, pbase(), length);
  m_head.store(head + sizeof length + length);  // ordered before the writer's flag is read
  setp(m_text, m_text + sizeof m_text);
  LogWriter::instance().lineHandedOver();
}

LogLines::int_type LogLines::overflow(int_type c)
{
  handOver();
  if (!traits_type::eq_int_type(c, traits_type::eof()))
  {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int LogLines::sync()
{
  handOver();
  return 0;
}

bool LogLines::writePending()
{
  const std::size_t head = m_head.load(std::memory_order_acquire);
  std::size_t tail = m_tail.load(std::memory_order_relaxed);
  if (tail == head) return false;
  m_writing.clear();
  while (tail != head)
  {
    uint32_t length = 0;
    copyOut(tail, &length, sizeof length);
    const std::size_t at = m_writing.size();
    m_writing.resize(at + length);
    copyOut(tail + sizeof length, m_writing.data() + at, length);
    tail += sizeof length + length;
  }
  for (std::size_t done = 0; done < m_writing.size();)
  {
    const ssize_t n = ::write(m_fd, m_writing.data() + done, m_writing.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a full disk loses the lines, as an unwritable stream would
    done += static_cast<std::size_t>(n);
  }
  m_tail.store(tail, std::memory_order_release);
  return true;
}

LogLines* openLines(std::ofstream& log)
{
  return dynamic_cast<LogLines*>(static_cast<std::ostream&>(log).rdbuf());
}
}  // namespace

void openLog(std::ofstream& log, const char* path)
{
  closeLog(log);
  if (log.is_open()) log.close();
  log.clear();
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
  {
    log.setstate(std::ios::failbit);
    return;
  }
  auto* lines = new LogLines(fd);
  LogWriter::instance().add(lines);
  static_cast<std::ostream&>(log).rdbuf(lines);
}

void writePendingLogs()
{
  LogWriter::instance().writeAll();
}

void closeLog(std::ofstream& log)
{
  LogLines* lines = openLines(log);
  if (lines == nullptr)
  {
    if (log.is_open()) log.close();
    return;
  }
  log.flush();
  LogWriter::instance().remove(lines);
  // Back to the stream's own (closed) file buffer: later lines are dropped.
  static_cast<std::ostream&>(log).rdbuf(log.rdbuf());
  log.setstate(std::ios::failbit);
  delete lines;
}
}  // namespace ostra
