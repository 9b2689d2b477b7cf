/*
 * Reads a file through one descriptor into a string, giving an absent value rather than a
 * truncated one.
 */
#include "platform/process/SmallFile.hpp"
#include "platform/system/UniqueFd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantry {
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit, FileKind kind) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  if (kind == FileKind::regularOnly) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_size > static_cast<off_t>(limit)) return std::nullopt;
  }
  std::string contents;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // Checked on the bytes actually read, because procfs files report size 0 and a regular file
    // can grow after fstat(). Exactly `limit` bytes still pass.
    if (contents.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  return contents;
}

}  // namespace vantry
