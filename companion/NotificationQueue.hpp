// Delivers notifications on a thread of its own, so a slow notification service never
// holds up sampling.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "alerts/NotificationDelivery.hpp"
#include "support/Mutex.hpp"
#include "support/ThreadName.hpp"

namespace vantry {

class NotificationQueue {
 public:
  // `posted` sees every notice as it is queued (the dashboard's latest notices).
  NotificationQueue(std::shared_ptr<NotificationDelivery> delivery, std::function<void(const std::string&)> posted)
      : delivery_(std::move(delivery)), posted_(std::move(posted)), thread_([this] { run(); }) {}
  ~NotificationQueue() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    changed_.notifyAll();
    thread_.join();
  }
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  void post(std::string body, std::string category, std::string appID) {
    if (posted_) posted_(body);
    {
      MutexLock lock(mutex_);
      pending_.push_back({std::move(body), std::move(category), std::move(appID)});
    }
    changed_.notifyAll();
  }

 private:
  struct Notice {
    std::string body, category, appID;
  };
  void run() {
    nameThisThread("notify-post");
    MutexLock lock(mutex_);
    for (;;) {
      while (!stopping_ && pending_.empty()) changed_.wait(mutex_);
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
  Mutex mutex_;
  CondVar changed_;
  std::deque<Notice> pending_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace vantry
