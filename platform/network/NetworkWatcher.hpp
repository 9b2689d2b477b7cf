// Follows the network condition as it changes. A thread of its own ("net-watch") waits on
// NetworkManager's signals on the system bus and on the kernel's route and link notices,
// rereads the condition after each, and keeps the newest; nothing is polled. Every call may
// come from any thread; the onChange handler runs on the watcher's thread after each new
// condition is stored (post it to your loop).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/network/LinuxNetwork.hpp"
#include "platform/system/UniqueFd.hpp"
#include "restriction/NetworkCondition.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class NetworkWatcher {
 public:
  using Changed = std::function<void()>;

  // Reads the condition once before returning, then follows it. `network` is used only on
  // the watcher's thread from here on.
  explicit NetworkWatcher(std::unique_ptr<LinuxNetwork> network);
  ~NetworkWatcher();
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

  NetworkCondition condition() const;
  // Called on the watcher's thread, unlocked, after each change of the condition or of
  // NetworkManager's presence; null for none.
  void onChange(Changed changed);
  // The condition, when it changed since the last call.
  std::optional<NetworkCondition> takeChange();
  // Whether NetworkManager was on the bus at the latest reading.
  bool networkManagerPresent() const;

 private:
  void run();
  void reread();

  std::unique_ptr<LinuxNetwork> network_;  // the watcher's thread only, after construction
  UniqueFd wake_;  // an eventfd that ends the wait when the watcher stops
  mutable Mutex mutex_;
  NetworkCondition condition_ GUARDED_BY(mutex_);
  bool present_ GUARDED_BY(mutex_) = false;
  bool changedSinceTaken_ GUARDED_BY(mutex_) = false;
  Changed changed_ GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace vantry
