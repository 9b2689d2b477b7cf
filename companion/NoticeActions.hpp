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
  // Called after each addition, on the adding thread and unlocked (the loop posts a
  // wake-up); null for none.
  void onAdded(std::function<void()> added) {
    MutexLock lock(mutex_);
    added_ = std::move(added);
  }

  void allow(std::string appID) {
    std::function<void()> added;
    {
      MutexLock lock(mutex_);
      allowed_.push_back(std::move(appID));
      added = added_;
    }
    if (added) added();
  }
  // The app ids added since the last call, oldest first.
  std::vector<std::string> takeAllowed() {
    MutexLock lock(mutex_);
    return std::exchange(allowed_, {});
  }

 private:
  Mutex mutex_;
  std::function<void()> added_ GUARDED_BY(mutex_);
  std::vector<std::string> allowed_ GUARDED_BY(mutex_);
};

}  // namespace vantry
