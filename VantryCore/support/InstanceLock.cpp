#include "support/InstanceLock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/SystemError.hpp"

namespace vantry {

InstanceLock::Outcome InstanceLock::acquire(const std::filesystem::path& path) {
  // Owner-only: a lock can be taken through a descriptor opened only for reading, so
  // another user who could open the file could hold it and keep every companion from
  // starting. A file left readable by an older run is narrowed before it is locked.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Failed{"cannot open " + path.string() + ": " + errorText(errno)};
  struct stat facts {};
  if (::fstat(fd, &facts) == 0 && facts.st_uid == ::geteuid() && (facts.st_mode & 077) != 0) ::fchmod(fd, 0600);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Acquired{std::make_shared<InstanceLock>(fd)};
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return HeldElsewhere{};
  return Failed{"cannot lock " + path.string() + ": " + errorText(error)};
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  std::optional<int> fd;
  {
    MutexLock lock(mutex_);
    fd.swap(fd_);
  }
  if (fd) {
    ::flock(*fd, LOCK_UN);
    ::close(*fd);
  }
}

}  // namespace vantry
