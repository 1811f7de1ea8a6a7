// The files the tool reads and writes are regular files only: a FIFO, a
// device or a folder named by mistake is one line at once, never an open()
// that waits for a writer or a read that never ends. Every failure is an
// RtcError "<path>: <why>".
#pragma once

#include <rtctl/RtcClient.h>

#include <cstdio>
#include <string>

namespace rtctl
{
// Why `path` cannot be read as a regular file ("no such file", "not a regular
// file (a FIFO)", ...; links are followed); "" when it can.
std::string notARegularFile(const std::string& path);

// The whole content of a regular file of at most `max_bytes`.
std::string readRegularFile(const std::string& path, size_t max_bytes);

// A regular file open for writing: made when absent, emptied when it is a
// regular file already; anything else is refused before it is opened for
// writing. Buffered; close() reports what the buffer could not write.
class RegularFileOut
{
 public:
  explicit RegularFileOut(const std::string& path);
  ~RegularFileOut();
  RegularFileOut(const RegularFileOut&) = delete;
  RegularFileOut& operator=(const RegularFileOut&) = delete;

  const std::string& path() const { return m_path; }
  void write(const std::string& text);
  void close();

 private:
  [[noreturn]] void fail(const char* what, int error);

  std::string m_path;
  std::FILE* m_file = nullptr;
};
}  // namespace rtctl
