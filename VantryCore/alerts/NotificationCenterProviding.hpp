// The user-notification service the program posts through. The companion application
// supplies the implementation; calls may block and may come from several threads at once.
#pragma once

#include <cstdint>
#include <string>

namespace vantry {

class NotificationCenterProviding {
 public:
  virtual ~NotificationCenterProviding() = default;

  // The current authorization status number (0 not determined, 1 denied, 2 authorized,
  // 3 provisional, 4 ephemeral). Must not throw.
  virtual std::int64_t authorizationStatus() = 0;
  // Shows the permission request if needed; returns once the user has answered or the
  // request is over. Must not throw.
  virtual void requestAuthorization() = 0;
  // Shows one notification with `body`, filed under `category`, for `appID`. Throws a
  // std::exception describing the refusal when the system refuses.
  virtual void post(const std::string& body, const std::string& category,
                    const std::string& appID) = 0;
};

}  // namespace vantry
