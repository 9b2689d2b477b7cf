#include "platform/system/FolderWatch.hpp"

#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/SystemError.hpp"

namespace vantry {

namespace {

// What a reader of a file in the folder cares about: the file's final content being
// there (closed after a write, renamed into place) or the file going away.
constexpr std::uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;

}  // namespace

FolderWatch::FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!fd_) throw posixError("inotify_init1", errno);
}

bool FolderWatch::watch(const std::filesystem::path& folder) {
  const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kEvents | IN_ONLYDIR);
  if (wd < 0) return false;
  const bool known = std::any_of(folders_.begin(), folders_.end(), [&](const auto& entry) { return entry.first == wd; });
  if (!known) folders_.emplace_back(wd, folder);
  return true;
}

std::vector<FolderWatch::Change> FolderWatch::takeChanges() {
  std::vector<Change> changes;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(fd_.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= count;) {
      inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      const char* name = buffer + offset + sizeof(inotify_event);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        // Some changes were lost: every folder counts as changed.
        for (const auto& [wd, folder] : folders_) changes.push_back({folder});
        continue;
      }
      // clang refuses to capture a struct that ends in a flexible array: capture its watch.
      const int descriptor = event.wd;
      auto it = std::find_if(folders_.begin(), folders_.end(), [descriptor](const auto& entry) { return entry.first == descriptor; });
      if (it == folders_.end()) continue;
      if (event.mask & IN_IGNORED) {
        // The folder itself went; a later watch() may follow a new one.
        changes.push_back({it->second});
        folders_.erase(it);
        continue;
      }
      changes.push_back({event.len > 0 ? it->second / std::string(name) : it->second});
    }
  }
  return changes;
}

}  // namespace vantry
