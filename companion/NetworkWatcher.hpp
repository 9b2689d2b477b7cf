// Reads the network facts every few seconds on a thread of its own (NetworkManager may
// take its time to answer); the main loop is told of each change and picks it up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/network/LinuxNetwork.hpp"
#include "restriction/NetworkCondition.hpp"
#include "support/Mutex.hpp"
#include "support/ThreadName.hpp"

namespace vantry {

class NetworkWatcher {
 public:
  static constexpr double pollSeconds = 5;

  explicit NetworkWatcher(std::shared_ptr<LinuxNetwork> network)
      : network_(std::move(network)), condition_(network_->currentCondition()), thread_([this] { run(); }) {}
  ~NetworkWatcher() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    changed_.notifyAll();
    thread_.join();
  }
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

  NetworkCondition condition() const {
    MutexLock lock(mutex_);
    return condition_;
  }
  // Called on the watcher's thread after each change, unlocked; any thread may set it.
  void onChange(std::function<void()> notify) {
    MutexLock lock(mutex_);
    notify_ = std::move(notify);
  }
  // The condition, when it changed since the last call.
  std::optional<NetworkCondition> takeChange() {
    MutexLock lock(mutex_);
    if (!changedSinceTaken_) return std::nullopt;
    changedSinceTaken_ = false;
    return condition_;
  }

 private:
  void run() {
    nameThisThread("net-watch");
    const auto period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(pollSeconds));
    MutexLock lock(mutex_);
    for (;;) {
      const auto deadline = std::chrono::steady_clock::now() + period;
      while (!stopping_ && changed_.waitUntil(mutex_, deadline) == std::cv_status::no_timeout) {
      }
      if (stopping_) return;
      lock.unlock();
      const NetworkCondition now = network_->currentCondition();
      lock.lock();
      if (!(now == condition_)) {
        condition_ = now;
        changedSinceTaken_ = true;
        if (auto notify = notify_) {
          lock.unlock();
          notify();
          lock.lock();
        }
      }
    }
  }

  const std::shared_ptr<LinuxNetwork> network_;
  mutable Mutex mutex_;
  CondVar changed_;
  NetworkCondition condition_ GUARDED_BY(mutex_);
  bool changedSinceTaken_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::function<void()> notify_ GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace vantry
