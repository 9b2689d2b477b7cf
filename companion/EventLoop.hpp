// The companion's one event loop: an io_context run on the main thread and the strand
// that owns the pipeline. Event sources (descriptors, other threads' callbacks, timers)
// hand their work to the strand; nothing waits on a short poll. post() and the watches'
// callbacks may be set up from the loop's thread; post() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

namespace vantry {

class EventLoop {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return context_; }
  // The strand every change of the pipeline runs on.
  Strand& pipelineStrand() { return strand_; }

  // Runs `work` on the pipeline strand; any thread. Work that has not begun by stop() is
  // dropped, also when the loop runs again to finish what shutdown waits for.
  void post(std::function<void()> work);

  // Calls `onReadable` on the pipeline strand each time `fd` is readable, until the
  // watch is destroyed. The descriptor stays the caller's: it must outlive the watch, and
  // `onReadable` must read what waits (a level-triggered watch fires again at once).
  class ReadWatch {
   public:
    ReadWatch(EventLoop& loop, int fd, std::function<void()> onReadable);
    ~ReadWatch();
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

   private:
    void arm();
    struct State;
    std::shared_ptr<State> state_;
  };
  std::unique_ptr<ReadWatch> watchReadable(int fd, std::function<void()> onReadable) {
    return std::make_unique<ReadWatch>(*this, fd, std::move(onReadable));
  }

  // Runs the loop on the calling thread until stop().
  void run();
  // Ends run() once the work running now returns; any thread.
  void stop();
  // For shutdown, after run() has returned: runs the loop again on the calling thread
  // until `done()` holds (asked before each handler and after it) or nothing is left for
  // the loop to await. Work posted to the pipeline strand is dropped meanwhile.
  void runUntil(const std::function<bool()>& done);

 private:
  asio::io_context context_{1};
  Strand strand_;
  std::atomic<bool> stopped_{false};
};

// A timer on the pipeline strand that runs its callback at the time last asked for, once.
// Loop thread only.
class LoopTimer {
 public:
  explicit LoopTimer(EventLoop& loop, std::function<void()> onDue);
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Runs the callback after `delay`, replacing any earlier request.
  void after(std::chrono::steady_clock::duration delay);
  // As after(), unless the callback is already due sooner.
  void noLaterThan(std::chrono::steady_clock::duration delay);
  void cancel();

 private:
  asio::steady_timer timer_;
  std::function<void()> onDue_;
  std::shared_ptr<bool> alive_;
  bool armed_ = false;
};

}  // namespace vantry
