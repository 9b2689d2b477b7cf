#include "support/WorkLanes.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace vantry {

void InlineWorkLanes::queue(const std::string& lane, Work work) {
  {
    MutexLock lock(mutex_);
    Lane& entry = lanes_[lane];
    entry.waiting.push_back(std::move(work));
    if (entry.busy) return;  // whoever runs the lane now takes this too
    entry.busy = true;
  }
  runLane(lane);
}

void InlineWorkLanes::runLane(const std::string& lane) {
  enum : int { running, finishedInside, returned };
  for (;;) {
    Work next;
    {
      MutexLock lock(mutex_);
      auto entry = lanes_.find(lane);
      if (entry->second.waiting.empty()) {
        lanes_.erase(entry);
        return;
      }
      next = std::move(entry->second.waiting.front());
      entry->second.waiting.pop_front();
    }
    // Work that finishes within its call lets this loop go on, so a long lane of quick
    // work never deepens the stack; work that finishes later resumes the lane from the
    // thread that finishes it.
    auto progress = std::make_shared<std::atomic<int>>(running);
    next([this, lane, progress] {
      if (progress->exchange(finishedInside) == returned) runLane(lane);
    });
    if (progress->exchange(returned) != finishedInside) return;
  }
}

}  // namespace vantry
