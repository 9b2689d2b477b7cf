// Runs asynchronous work in lanes named by a key (an application's id, say): the work of
// one lane starts in the order it was queued, each piece only once the one before it has
// said it finished; different lanes run independently. Nothing here holds a thread while
// a piece of work waits for what it started.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vantry {

class WorkLanes {
 public:
  // Called by the work once, from any thread, when it has finished (possibly before the
  // work itself returns).
  using Finished = std::function<void()>;
  using Work = std::function<void(Finished finished)>;

  virtual ~WorkLanes() = default;
  // Queues `work` at the end of `lane`; any thread. The work may start before queue()
  // returns (InlineWorkLanes) or later on another thread: callers hold no lock the work
  // takes.
  virtual void queue(const std::string& lane, Work work) = 0;
};

// Lanes without an event loop or a thread: work starts on the thread that queues it when
// its lane is idle, else on the thread that finishes the work before it. For callers
// whose steps finish at once (replays, benchmarks) or that finish them from their own
// threads.
class InlineWorkLanes final : public WorkLanes {
 public:
  InlineWorkLanes();
  void queue(const std::string& lane, Work work) override;

 private:
  // Shared with the finishers of the work under way, which may run after the lanes have
  // gone (the owner waited for its last piece to say it finished, not to return).
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantry
