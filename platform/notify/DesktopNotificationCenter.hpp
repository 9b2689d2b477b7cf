// The user-notification centre of a Linux desktop: notices go to the desktop's
// notification service through `notify-send` when a session bus is reachable, and to the
// log otherwise. Any thread; each post runs notify-send to its end (bounded in time).
#pragma once

#include <functional>
#include <string>

#include "platform/system/Paths.hpp"
#include "alerts/NotificationCenterProviding.hpp"

namespace vantry {

class DesktopNotificationCenter final : public NotificationCenterProviding {
 public:
  using Log = std::function<void(const std::string&)>;

  // `environment` decides whether a desktop session is reachable (DBUS_SESSION_BUS_ADDRESS,
  // or a bus socket in XDG_RUNTIME_DIR) and notify-send is installed.
  DesktopNotificationCenter(const Environment& environment, Log log);

  // Always authorized: without a desktop the notices still reach the log.
  std::int64_t authorizationStatus() override { return 2; }
  void requestAuthorization() override {}
  // Throws std::runtime_error when notify-send fails; writes to the log without a desktop.
  void post(const std::string& body, const std::string& category, const std::string& appID) override;

  bool usesDesktop() const { return notifySend_.has_value(); }

 private:
  std::optional<std::string> notifySend_;
  Log log_;
};

}  // namespace vantry
