#include "usage/CallerFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/UniqueFd.hpp"

namespace vantry::usage {

std::optional<std::string> readCallersFile(const std::filesystem::path& path) {
  // The owner is checked on the opened descriptor, so a link or a rename between a check
  // and the open cannot swap another user's file in. O_NONBLOCK keeps a FIFO from
  // blocking the open; it is refused below as not a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat facts {};
  if (::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
  const uid_t caller = ::getuid();
  if (caller != 0 && facts.st_uid != caller) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace vantry::usage
