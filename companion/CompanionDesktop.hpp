// The companion on the user's desktop session bus: its D-Bus API (CompanionBus) and its
// tray icon (TrayIcon) on one session connection. Created, driven and destroyed on the
// companion's loop thread: the loop waits on fd() and calls processPending(), which runs
// the actions of calls and clicks on that same thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "companion/BusPeers.hpp"
#include "companion/CompanionBus.hpp"
#include "companion/DesktopState.hpp"
#include "companion/TrayIcon.hpp"
#include "platform/dbus/BusConnection.hpp"

namespace vantry {

class CompanionDesktop {
 public:
  struct Actions {
    CompanionBus::Actions api;
    std::function<void()> openDashboard;
    std::function<void()> quit;
  };

  // Exports the API and the icon on `bus`; either that cannot be had is left out, with
  // why in problems().
  CompanionDesktop(BusConnection bus, Actions actions);
  ~CompanionDesktop();
  CompanionDesktop(const CompanionDesktop&) = delete;
  CompanionDesktop& operator=(const CompanionDesktop&) = delete;

  // The session bus's descriptor, readable when calls or clicks wait.
  int fd() const { return bus_.fd(); }
  // Runs what waits and sends what is queued. False once the bus has gone away (the
  // session ended); the caller then drops this object.
  bool processPending();
  // When processPending() must run even if fd() stays quiet: soon while output waits for
  // room in the socket, at the bus's own deadline otherwise; absent when nothing is due.
  std::optional<std::chrono::microseconds> due() const;

  // The newest state for the API's properties, the icon and the menu.
  void publish(const DesktopState& state);
  // AlertRaised on the API.
  void alert(const std::string& kind, const std::string& subject, const std::string& text);

  bool api() const { return api_ != nullptr; }
  bool tray() const { return tray_ != nullptr; }
  // Why the API or the icon is not there; empty when both are.
  const std::string& problems() const { return problems_; }

 private:
  BusConnection bus_;
  Actions actions_;
  BusPeers peers_;
  std::unique_ptr<CompanionBus> api_;
  std::unique_ptr<TrayIcon> tray_;
  std::string problems_;
  bool limited_ = false;  // as last published, for the menu's switch
};

}  // namespace vantry
