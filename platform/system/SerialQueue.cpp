#include "platform/system/SerialQueue.hpp"

#include <chrono>
#include <memory>

#include "support/ThreadName.hpp"

namespace vantry {

AsioSerialQueue::AsioSerialQueue(std::string label, std::optional<std::string> threadName)
    : label_(std::move(label)), work_(asio::make_work_guard(context_)) {
  thread_ = std::thread([this, threadName = std::move(threadName)] {
    // Thread names are limited to 15 bytes; the label's tail is the telling part.
    const std::string tail = label_.size() > kThreadNameLimit ? label_.substr(label_.size() - kThreadNameLimit) : label_;
    nameThisThread(threadName.value_or(tail));
    context_.run();
  });
}

AsioSerialQueue::~AsioSerialQueue() { stop(); }

void AsioSerialQueue::stop() {
  work_.reset();
  context_.stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void AsioSerialQueue::schedule(double delaySeconds, std::function<void()> task) {
  if (!(delaySeconds > 0)) {
    asio::post(context_, std::move(task));
    return;
  }
  // The deadline is taken now, not when the queue gets round to arming the timer.
  auto due = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(delaySeconds));
  asio::post(context_, [this, due, task = std::move(task)]() mutable {
    auto timer = std::make_shared<asio::steady_timer>(context_, due);
    timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
      if (!error) task();
    });
  });
}

}  // namespace vantry
