/*
 * Handlers from descriptors, timers and other threads all go through one strand, so they never
 * overlap and the state they share needs no lock. Posted work, read watches and timers each check
 * a flag when their turn comes, because a handler may already be queued when its owner stops or
 * goes away. After run() returns, runUntil() can drive the same context again for shutdown.
 */
#include "companion/EventLoop.hpp"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

namespace vantry {

EventLoop::EventLoop() : strand_(asio::make_strand(context_.get_executor())) {}

void EventLoop::post(std::function<void()> work) {
  asio::post(strand_, [this, work = std::move(work)] {
    if (!stopped_) work();
  });
}

void EventLoop::run() {
  // Kept running while no source is armed (between two timers, say) until stop().
  auto guard = asio::make_work_guard(context_);
  context_.run();
}

void EventLoop::stop() {
  stopped_ = true;
  context_.stop();
}

void EventLoop::runUntil(const std::function<bool()>& done) {
  stopped_ = true;
  // A stopped context runs nothing, so run_one() would return 0 at once without this.
  context_.restart();
  while (!done()) {
    if (context_.run_one() == 0) break;  // nothing left that could make it hold
  }
}

struct EventLoop::ReadWatch::State {
  State(EventLoop& loop, int fd, std::function<void()> callback)
      : strand(loop.pipelineStrand()), descriptor(loop.context(), fd), onReadable(std::move(callback)) {}
  EventLoop::Strand strand;
  asio::posix::stream_descriptor descriptor;
  std::function<void()> onReadable;
  bool stopped = false;
};

EventLoop::ReadWatch::ReadWatch(EventLoop& loop, int fd, std::function<void()> onReadable)
    : state_(std::make_shared<State>(loop, fd, std::move(onReadable))) {
  arm();
}

EventLoop::ReadWatch::~ReadWatch() {
  state_->stopped = true;
  asio::error_code ignored;
  state_->descriptor.cancel(ignored);
  // The descriptor belongs to the caller: given back, not closed.
  state_->descriptor.release();
}

void EventLoop::ReadWatch::arm() {
  // Held weakly, so a pending wait does not keep the state of a destroyed watch alive.
  std::weak_ptr<State> weak = state_;
  state_->descriptor.async_wait(
      asio::posix::stream_descriptor::wait_read,
      asio::bind_executor(state_->strand, [weak, this](const asio::error_code& error) {
        // This reference keeps the running callback alive even if it destroys its own watch.
        auto state = weak.lock();
        if (!state || state->stopped || error) return;
        state->onReadable();
        // The callback may have ended the watch.
        if (!state->stopped) arm();
      }));
}

LoopTimer::LoopTimer(EventLoop& loop, std::function<void()> onDue)
    : timer_(loop.pipelineStrand()), onDue_(std::move(onDue)), alive_(std::make_shared<bool>(true)) {}

LoopTimer::~LoopTimer() {
  *alive_ = false;
  timer_.cancel();
}

void LoopTimer::after(std::chrono::steady_clock::duration delay) {
  timer_.expires_after(delay);
  armed_ = true;
  // Cancelling cannot recall a handler already queued as expired, so the shared flag outlives the
  // timer and is read before any member.
  timer_.async_wait([this, alive = alive_](const asio::error_code& error) {
    if (error || !*alive) return;
    armed_ = false;
    onDue_();
  });
}

void LoopTimer::noLaterThan(std::chrono::steady_clock::duration delay) {
  // Due in 2 s and asked for 5 s, the timer stays; asked for 1 s, it is set again.
  if (armed_ && timer_.expiry() <= std::chrono::steady_clock::now() + delay) return;
  after(delay);
}

void LoopTimer::cancel() {
  armed_ = false;
  timer_.cancel();
}

}  // namespace vantry
