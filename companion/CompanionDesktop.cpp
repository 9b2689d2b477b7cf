#include "companion/CompanionDesktop.hpp"

#include <poll.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

namespace vantry {

CompanionDesktop::CompanionDesktop(BusConnection bus, Actions actions)
    : bus_(std::move(bus)), actions_(std::move(actions)), peers_(bus_, ::geteuid()) {
  try {
    api_ = std::make_unique<CompanionBus>(bus_, peers_, actions_.api);
  } catch (const DbusError& error) {
    problems_ = std::string("the D-Bus API is off: ") + error.what();
  }
  try {
    tray_ = std::make_unique<TrayIcon>(bus_, peers_, [this](TrayAction action) {
      switch (action) {
        case TrayAction::toggleLimits:
          if (actions_.api.setLimits) actions_.api.setLimits(!limited_);
          break;
        case TrayAction::openDashboard:
          if (actions_.openDashboard) actions_.openDashboard();
          break;
        case TrayAction::quit:
          if (actions_.quit) actions_.quit();
          break;
        case TrayAction::none: break;
      }
    });
  } catch (const DbusError& error) {
    problems_ += (problems_.empty() ? "" : "; ") + std::string("the tray icon is off: ") + error.what();
  }
}

CompanionDesktop::~CompanionDesktop() {
  tray_.reset();
  api_.reset();
  try {
    bus_.flush();  // the names' release reaches the bus before the connection closes
  } catch (const DbusError&) {
  }
}

bool CompanionDesktop::processPending() {
  try {
    bus_.processPending();
    return bus_.isOpen();
  } catch (const DbusError& error) {
    spdlog::warn("the session bus went away: {}", error.what());
    return false;
  }
}

std::optional<std::chrono::microseconds> CompanionDesktop::due() const {
  try {
    // The loop watches for input only: output the socket could not take is tried again
    // shortly, as sd-bus would once the descriptor is writable.
    if (bus_.events() & POLLOUT) return std::chrono::milliseconds(10);
    return bus_.timeout();
  } catch (const DbusError&) {
    return std::chrono::microseconds(0);  // served at once, and found broken there
  }
}

void CompanionDesktop::publish(const DesktopState& state) {
  limited_ = state.limited;
  if (api_) api_->publish(state);
  if (tray_) tray_->update(state);
}

void CompanionDesktop::alert(const std::string& kind, const std::string& subject, const std::string& text) {
  if (api_) api_->alert(kind, subject, text);
}

}  // namespace vantry
