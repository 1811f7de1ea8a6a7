/*
 * Reads whole files and writes new content through a stdio stream, refusing whatever is not a
 * regular file. A path is checked twice: by stat before the open, so an existing FIFO or device is
 * not opened, and by fstat on the descriptor, because the path may name something else by then.
 * Reading returns the bytes or throws. The writing side is constructed, written to, then closed,
 * and close is the step that reports a failed flush.
 */
#include <rtctl/RegularFile.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rtctl
{
namespace
{
const char* kindOf(mode_t mode)
{
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a file";
}

std::string notRegular(mode_t mode) { return std::string("not a regular file (") + kindOf(mode) + ")"; }

// Opens a regular file without waiting on whatever else the path may name.
int openRegular(const std::string& path, int flags, std::string& why)
{
  // O_NONBLOCK keeps open from hanging on a FIFO with no peer; it is cleared below, once the
  // descriptor is known to be a regular file. O_TRUNC is not used, so nothing is emptied before
  // that check.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0)
  {
    why = errno == ENOENT ? "no such file" : std::strerror(errno);
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
  {
    why = notRegular(st.st_mode);
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}
}  // namespace

std::string notARegularFile(const std::string& path)
{
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? "no such file" : std::strerror(errno);
  return S_ISREG(st.st_mode) ? "" : notRegular(st.st_mode);
}

std::string readRegularFile(const std::string& path, size_t max_bytes)
{
  // Checked before the open too: a device is never opened.
  std::string why = notARegularFile(path);
  if (!why.empty()) throw RtcError(path + ": " + why);
  const int fd = openRegular(path, O_RDONLY, why);
  if (fd < 0) throw RtcError(path + ": " + why);
  std::string content;
  char chunk[65536];
  for (;;)
  {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
    {
      why = std::string("cannot read: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    // The limit is tested before the append, so content never exceeds max_bytes and a file of just
    // that size passes. A limit of 67108864 is printed as 64 MB.
    if (content.size() + static_cast<size_t>(n) > max_bytes)
    {
      why = "larger than " + std::to_string(max_bytes >> 20) + " MB";
      break;
    }
    content.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!why.empty()) throw RtcError(path + ": " + why);
  return content;
}

RegularFileOut::RegularFileOut(const std::string& path) : m_path(path)
{
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw RtcError(path + ": " + notRegular(st.st_mode));
  std::string why;
  const int fd = openRegular(path, O_WRONLY | O_CREAT, why);
  if (fd < 0) throw RtcError(path + ": cannot write: " + why);
  if (::ftruncate(fd, 0) != 0 || (m_file = ::fdopen(fd, "w")) == nullptr)
  {
    // Saved first, since ::close may change errno.
    const int error = errno;
    ::close(fd);
    fail("cannot write", error);
  }
}

RegularFileOut::~RegularFileOut()
{
  if (m_file != nullptr) std::fclose(m_file);
}

void RegularFileOut::fail(const char* what, int error)
{
  throw RtcError(m_path + ": " + what + ": " + (error == ENOSPC || error == EDQUOT ? "disk full" : std::strerror(error)));
}

void RegularFileOut::write(const std::string& text)
{
  if (std::fwrite(text.data(), 1, text.size(), m_file) != text.size()) fail("cannot write", errno);
}

void RegularFileOut::close()
{
  if (m_file == nullptr) return;
  std::FILE* file = m_file;
  // Cleared before fclose, so that neither the destructor nor a second close frees the stream
  // again if fail throws.
  m_file = nullptr;
  const bool flushed = std::fflush(file) == 0;
  const int error = errno;
  if (std::fclose(file) != 0 || !flushed) fail("cannot write", flushed ? errno : error);
}
}  // namespace rtctl
