// A recording file: the samples of several data ports, each with its arrival
// time, port, data type and raw CDR bytes exactly as the producer sent them,
// in one SQLite database (schema in tools/rtctl/README.md). The writer commits
// in transactions and runs in WAL mode, so a recorder killed or stopped by a
// full disk leaves a file readable up to its last committed sample. Every
// failure is a RecordingError with one line naming the file.
#pragma once

#include <rtctl/RtcClient.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace rtctl
{
class RecordingError : public RtcError
{
 public:
  explicit RecordingError(const std::string& what) : RtcError(what) {}
};

struct RecordedPort
{
  std::int64_t id = 0;
  std::string spec;       // as the user named it: "<comp>:<port>"
  std::string name;       // the port's profile name: "<instance>.<port>"
  std::string data_type;  // its dataport.data_type
  std::int64_t samples = 0;
  std::int64_t dropped = 0;  // lost on the recorder's side
  std::int64_t first_ns = 0, last_ns = 0;  // arrival times (ns since the epoch), 0 without samples
};

class RecordingWriter
{
 public:
  // Creates `path`; a file that exists already is not overwritten.
  explicit RecordingWriter(const std::string& path);
  ~RecordingWriter();  // commits and closes unless close() ran
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  // Returns the port's id.
  std::int64_t addPort(const std::string& spec, const std::string& name, const std::string& data_type);
  // Adds a sample to the open transaction.
  void append(std::int64_t port, std::int64_t arrival_ns, bool little_endian, const std::uint8_t* bytes,
              size_t size);
  // Records the drop counts and commits what was appended.
  void commit(const std::vector<std::pair<std::int64_t, unsigned long>>& dropped);
  // Final commit, then the file is left as one plain database file.
  void close(const std::vector<std::pair<std::int64_t, unsigned long>>& dropped);

  std::int64_t committedSamples() const { return m_committed; }

 private:
  void exec(const char* sql);
  [[noreturn]] void fail(const char* what);
  [[noreturn]] void fail(const char* what, const std::string& why);
  void begin();

  std::string m_path;
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_insert = nullptr;
  sqlite3_stmt* m_dropped = nullptr;
  bool m_inTransaction = false;
  std::int64_t m_appended = 0;
  std::int64_t m_committed = 0;
};

class RecordingReader
{
 public:
  // Opens `path` (a regular file only) read-only and checks that it is a
  // recording with the columns of every table.
  explicit RecordingReader(const std::string& path);
  ~RecordingReader();
  RecordingReader(const RecordingReader&) = delete;
  RecordingReader& operator=(const RecordingReader&) = delete;

  const std::string& path() const { return m_path; }
  // The ports in the order they were recorded, with counts and times. Also
  // checks every sample's port and arrival time (a time between 2000 and
  // 2200), so that what it returns covers every sample.
  std::vector<RecordedPort> ports();

  // Calls `visit` for every sample of the ports `only` (all when empty) in
  // recorded order until it returns false. The bytes are valid during the call.
  typedef std::function<bool(std::int64_t port, std::int64_t arrival_ns, bool little_endian,
                             const std::uint8_t* bytes, size_t size)>
      Visitor;
  void forEachSample(const std::vector<std::int64_t>& only, const Visitor& visit);

 private:
  [[noreturn]] void fail(const char* what);
  void checkColumns();
  [[noreturn]] void badArrivalTime();

  std::string m_path;
  sqlite3* m_db = nullptr;
};
}  // namespace rtctl
