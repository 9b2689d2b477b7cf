// The user-notification centre of a Linux desktop: notices go to the desktop's
// notification server (org.freedesktop.Notifications on the session bus) when one is
// there, and to the log otherwise. Notices of the offered categories carry the
// "Allow for this session" action; pressing it calls the owner's allow handler with the
// notice's app id. The bus is used on a thread of its own ("notify-bus"); post() may be
// called from any thread and waits (bounded) for the server to take the notice.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "alerts/NotificationCenterProviding.hpp"
#include "platform/dbus/BusConnection.hpp"
#include "platform/system/Paths.hpp"
#include "platform/system/UniqueFd.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class DesktopNotificationCenter final : public NotificationCenterProviding {
 public:
  using Log = std::function<void(const std::string&)>;
  // Called on the bus thread with the app id of the notice whose allow action was pressed.
  using AllowHandler = std::function<void(const std::string& appID)>;

  static constexpr const char* serverName = "org.freedesktop.Notifications";
  static constexpr const char* allowActionKey = "allow";
  static constexpr const char* allowActionLabel = "Allow for this session";
  static constexpr std::chrono::seconds postLimit{5};

  struct AllowOffer {
    std::set<std::string> categories;  // notices filed under these offer the action
    AllowHandler allow;
  };

  // `environment` names the session bus (DBUS_SESSION_BUS_ADDRESS, or a bus socket in
  // XDG_RUNTIME_DIR). Without a reachable bus or a notification server on it (running or
  // started on demand), every notice goes to `log`.
  DesktopNotificationCenter(const Environment& environment, Log log, AllowOffer offer = {});
  ~DesktopNotificationCenter() override;
  DesktopNotificationCenter(const DesktopNotificationCenter&) = delete;
  DesktopNotificationCenter& operator=(const DesktopNotificationCenter&) = delete;

  // Always authorized: without a desktop the notices still reach the log.
  std::int64_t authorizationStatus() override { return 2; }
  void requestAuthorization() override {}
  // Throws std::runtime_error when the server refuses the notice or does not answer in
  // postLimit; a server that left the bus sends the notice to the log instead.
  void post(const std::string& body, const std::string& category, const std::string& appID) override;

  bool usesDesktop() const { return thread_.joinable(); }

 private:
  struct Pending {
    std::string body, category, appID;
    std::promise<void> taken;
  };
  void run();
  void send(Pending pending);
  // Whether the connection `name` runs as this program's user or root; on the bus thread.
  bool trustedConnection(const std::string& name);

  const Log log_;
  const AllowOffer offer_;
  std::optional<BusConnection> bus_;  // the bus thread's alone once it runs
  bool serverHasActions_ = false;
  UniqueFd wake_;  // an eventfd: a notice is queued, or the centre stops

  Mutex mutex_;
  std::deque<Pending> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;

  // The bus thread's own: the app ids of shown notices that offer the action, by id.
  std::map<std::uint32_t, std::string> offered_;
  // The bus thread's own: whether each server connection met so far may be trusted.
  std::map<std::string, bool> trusted_;
  std::string serverUnique_;  // the server's unique name, from its answers
  std::thread thread_;
};

}  // namespace vantry
