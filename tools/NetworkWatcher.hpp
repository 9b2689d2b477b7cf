// Reads the network facts every few seconds on a thread of its own (NetworkManager may
// take its time to answer); the main loop picks up changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/network/LinuxNetwork.hpp"
#include "restriction/NetworkCondition.hpp"

namespace vantry {

class NetworkWatcher {
 public:
  static constexpr double pollSeconds = 5;

  explicit NetworkWatcher(std::shared_ptr<LinuxNetwork> network)
      : network_(std::move(network)), condition_(network_->currentCondition()), thread_([this] { run(); }) {}
  ~NetworkWatcher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

  NetworkCondition condition() const {
    std::lock_guard lock(mutex_);
    return condition_;
  }
  // The condition, when it changed since the last call.
  std::optional<NetworkCondition> takeChange() {
    std::lock_guard lock(mutex_);
    if (!changedSinceTaken_) return std::nullopt;
    changedSinceTaken_ = false;
    return condition_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!changed_.wait_for(lock, std::chrono::duration<double>(pollSeconds), [this] { return stopping_; })) {
      lock.unlock();
      const NetworkCondition now = network_->currentCondition();
      lock.lock();
      if (!(now == condition_)) {
        condition_ = now;
        changedSinceTaken_ = true;
      }
    }
  }

  const std::shared_ptr<LinuxNetwork> network_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  NetworkCondition condition_;     // guarded by mutex_
  bool changedSinceTaken_ = false;  // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
  std::thread thread_;
};

}  // namespace vantry
