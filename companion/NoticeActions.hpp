// The applications the user allowed for the session from a notice's action button: the
// notification centre adds them on its bus thread, the companion's loop takes them and
// allows each through the pipeline, as the dashboard's allow does. Any thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/Mutex.hpp"

namespace vantry {

class NoticeActions {
 public:
  // `added` runs after each addition, on the adding thread (a loop may post a wake-up).
  explicit NoticeActions(std::function<void()> added = {}) : added_(std::move(added)) {}

  void allow(std::string appID) {
    {
      MutexLock lock(mutex_);
      allowed_.push_back(std::move(appID));
    }
    if (added_) added_();
  }
  // The app ids added since the last call, oldest first.
  std::vector<std::string> takeAllowed() {
    MutexLock lock(mutex_);
    return std::exchange(allowed_, {});
  }

 private:
  const std::function<void()> added_;
  Mutex mutex_;
  std::vector<std::string> allowed_ GUARDED_BY(mutex_);
};

}  // namespace vantry
