#include "support/WorkLanes.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <utility>

#include "support/Mutex.hpp"

namespace vantry {

struct InlineWorkLanes::State {
  struct Lane {
    std::deque<Work> waiting;
    bool busy = false;  // a piece of work has started and not finished
  };

  // Runs the lane's waiting work one piece after another while each finishes within its
  // call; returns once the lane is empty or a piece finishes later (its finisher resumes).
  static void runLane(const std::shared_ptr<State>& state, const std::string& lane) EXCLUDES(state->mutex);

  Mutex mutex;  // guards lanes
  std::map<std::string, Lane> lanes GUARDED_BY(mutex);  // lanes with work queued or running
};

InlineWorkLanes::InlineWorkLanes() : state_(std::make_shared<State>()) {}

void InlineWorkLanes::queue(const std::string& lane, Work work) {
  {
    MutexLock lock(state_->mutex);
    State::Lane& entry = state_->lanes[lane];
    entry.waiting.push_back(std::move(work));
    if (entry.busy) return;  // whoever runs the lane now takes this too
    entry.busy = true;
  }
  State::runLane(state_, lane);
}

void InlineWorkLanes::State::runLane(const std::shared_ptr<State>& state, const std::string& lane) {
  enum : int { running, finishedInside, returned };
  for (;;) {
    Work next;
    {
      MutexLock lock(state->mutex);
      auto entry = state->lanes.find(lane);
      if (entry->second.waiting.empty()) {
        state->lanes.erase(entry);
        return;
      }
      next = std::move(entry->second.waiting.front());
      entry->second.waiting.pop_front();
    }
    // Work that finishes within its call lets this loop go on, so a long lane of quick
    // work never deepens the stack; work that finishes later resumes the lane from the
    // thread that finishes it.
    auto progress = std::make_shared<std::atomic<int>>(running);
    next([state, lane, progress] {
      if (progress->exchange(finishedInside) == returned) runLane(state, lane);
    });
    if (progress->exchange(returned) != finishedInside) return;
  }
}

}  // namespace vantry
