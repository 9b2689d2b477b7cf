// An Asio io_context run by threads of the test's own: the stand-in for the companion's
// event loop (one thread), or a loop run by several. Declare it before the objects that
// use it: it stops last, once they have gone.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace vantry::testing {

class LoopThreads {
 public:
  explicit LoopThreads(int threads = 1) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~LoopThreads() {
    guard_.reset();
    context_.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  asio::io_context& context() { return context_; }

  // Whether `work` posted now runs on the loop within `limit` (an outer limit only).
  template <class Work>
  bool runs(Work work, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    asio::post(context_, [ran, work = std::move(work)]() mutable {
      work();
      ran->set_value();
    });
    return done.wait_for(limit) == std::future_status::ready;
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(context_);
  std::vector<std::thread> threads_;
};

}  // namespace vantry::testing
