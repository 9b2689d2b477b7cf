#include "FilterFolderLock.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vantry {

std::variant<std::shared_ptr<InstanceLock>, std::string> FilterFolderLock::take(
    const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
    return "cannot create the control folder " + folder.string() + ": " + std::strerror(errno);
  }
  // The lock file is made as this process's user: through a folder someone else could
  // have put in place (a symlink, a folder of theirs) it could be made anywhere.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return "cannot inspect the control folder " + folder.string() + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return "the control folder " + folder.string() + " is not a folder owned by this process's user";
  }
  const auto path = folder / fileName;
  auto outcome = InstanceLock::acquire(path);
  if (auto* acquired = std::get_if<InstanceLock::Acquired>(&outcome)) return acquired->lock;
  if (auto* failed = std::get_if<InstanceLock::Failed>(&outcome)) return failed->message;
  return "another VantryFilter is already running with the control folder " + folder.string() +
         " (it holds " + path.string() + "); this one stops and leaves its socket and rules alone";
}

}  // namespace vantry
