#include "platform/system/SerialQueue.hpp"

#include <chrono>
#include <memory>

#include <pthread.h>

namespace vantry {

AsioSerialQueue::AsioSerialQueue(std::string label)
    : label_(std::move(label)), work_(asio::make_work_guard(context_)) {
  thread_ = std::thread([this] {
    // Thread names are limited to 15 bytes; the label's tail is the telling part.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(pthread_self(), name.c_str());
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
