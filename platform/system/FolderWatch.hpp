// Changes to the entries of a few folders, from inotify: a file written and closed,
// renamed in or out, created or removed. For an event loop that reads what changed when
// the descriptor is readable instead of checking files on a timer. Not synchronised: one
// thread at a time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/system/UniqueFd.hpp"

namespace vantry {

class FolderWatch {
 public:
  // Raises std::system_error when inotify is not available.
  FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Follows `folder` (once, however often it is asked); false when it cannot be watched
  // (it is missing, say).
  bool watch(const std::filesystem::path& folder);

  // Readable while changes wait for takeChanges().
  int fd() const { return fd_.get(); }

  struct Change {
    std::filesystem::path path;  // the entry that changed, in its folder
    friend bool operator==(const Change&, const Change&) = default;
  };
  // Every change that waits, oldest first, without blocking. A queue overflow in the
  // kernel is reported as one change of each watched folder itself.
  std::vector<Change> takeChanges();

 private:
  UniqueFd fd_;
  std::vector<std::pair<int, std::filesystem::path>> folders_;
};

}  // namespace vantry
