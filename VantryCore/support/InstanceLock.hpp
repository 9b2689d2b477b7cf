// Keeps a second copy of the companion from running the pipeline at the same time: the
// holder keeps an exclusive advisory lock (flock) on a file for as long as it lives. The
// lock belongs to the open file, so the system drops it when the holder ends, however.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "support/Mutex.hpp"

namespace vantry {

class InstanceLock {
 public:
  struct Acquired { std::shared_ptr<InstanceLock> lock; };
  struct Failed { std::string message; };
  struct HeldElsewhere {};
  using Outcome = std::variant<Acquired, Failed, HeldElsewhere>;

  // Opens (creating, mode 0644) and locks the file at `path`. The file's content is never
  // read or written. Contention is `HeldElsewhere`, never an error; no descriptor leaks.
  static Outcome acquire(const std::filesystem::path& path);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Gives the lock up. Safe to call more than once and from any thread.
  void release();

  explicit InstanceLock(int fd) : fd_(fd) {}

 private:
  Mutex mutex_;
  std::optional<int> fd_ GUARDED_BY(mutex_);  // absent after release
};

}  // namespace vantry
