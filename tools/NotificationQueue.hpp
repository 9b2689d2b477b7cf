// Delivers notifications on a thread of its own, so a slow notification service never
// holds up sampling.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "alerts/NotificationDelivery.hpp"

namespace vantry {

class NotificationQueue {
 public:
  // `posted` sees every notice as it is queued (the dashboard's latest notices).
  NotificationQueue(std::shared_ptr<NotificationDelivery> delivery, std::function<void(const std::string&)> posted)
      : delivery_(std::move(delivery)), posted_(std::move(posted)), thread_([this] { run(); }) {}
  ~NotificationQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  void post(std::string body, std::string category, std::string appID) {
    if (posted_) posted_(body);
    {
      std::lock_guard lock(mutex_);
      pending_.push_back({std::move(body), std::move(category), std::move(appID)});
    }
    changed_.notify_all();
  }

 private:
  struct Notice {
    std::string body, category, appID;
  };
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, and everything was delivered
      Notice notice = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      delivery_->deliver(notice.body, notice.category, notice.appID);
      lock.lock();
    }
  }

  const std::shared_ptr<NotificationDelivery> delivery_;
  const std::function<void(const std::string&)> posted_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Notice> pending_;  // guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
  std::thread thread_;
};

}  // namespace vantry
