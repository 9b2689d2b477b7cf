// Posts the program's user notifications through a NotificationCenterProviding and
// tracks whether the user allows them, asking for permission at most once at a time.
// Callable from any thread: its state sits behind one mutex that is released while a
// call waits for the centre, so overlapping calls share one permission request and the
// newest status read wins. The owner keeps it alive until every call has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "alerts/NotificationCenterProviding.hpp"
#include "alerts/NotificationState.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class NotificationDelivery {
 public:
  using StateHandler = std::function<void(NotificationState)>;

  NotificationDelivery(std::shared_ptr<NotificationCenterProviding> center,
                       std::function<void(const std::string&)> log);
  NotificationDelivery(const NotificationDelivery&) = delete;
  NotificationDelivery& operator=(const NotificationDelivery&) = delete;

  // The last applied authorization state; `unknown` before the first read.
  NotificationState state() const;

  // Called, in order of change, whenever `state` changes, on the thread whose read
  // changed it. The handler may read `state` but must not call refresh or deliver.
  StateHandler onStateChange() const;
  void setOnStateChange(StateHandler handler);

  // Re-reads the authorization status; a read that finishes after a newer one is dropped.
  void refresh();

  // Shows one notification if permitted, asking for permission first when it was never
  // asked. A refused post is logged and not retried; nothing is reported to the caller.
  void deliver(const std::string& body, const std::string& category, const std::string& appID);

 private:
  void post(const std::string& body, const std::string& category, const std::string& appID);
  void ask();

  const std::shared_ptr<NotificationCenterProviding> center_;
  const std::function<void(const std::string&)> log_;

  // Held while a read applies its result and calls the handler, so handlers see the
  // changes in the order they were applied. Taken before mutex_, never after.
  Mutex handlerMutex_;

  mutable Mutex mutex_;
  NotificationState state_ GUARDED_BY(mutex_) = NotificationState::unknown;
  StateHandler onStateChange_ GUARDED_BY(mutex_);
  std::optional<std::shared_future<void>> request_ GUARDED_BY(mutex_);
  std::int64_t readCounter_ GUARDED_BY(mutex_) = 0;
  std::int64_t lastApplied_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vantry
