/*
 * Chooses the route for notices once, in the constructor: if a session bus seems reachable and
 * notify-send is found, its path is kept and each post runs it; otherwise the path stays absent
 * and post writes to the log. An existing object therefore does not notice a desktop session that
 * starts later.
 */
#include "platform/notify/DesktopNotificationCenter.hpp"

#include <filesystem>
#include <stdexcept>

#include "platform/system/CommandRunner.hpp"

namespace vantry {

namespace {

constexpr double kPostTimeoutSeconds = 5;

bool sessionBusReachable(const Environment& environment) {
  // An empty variable counts as unset. The address itself is not tried, whereas the fallback below
  // checks for a socket on disk.
  if (auto bus = environment.find("DBUS_SESSION_BUS_ADDRESS"); bus != environment.end() && !bus->second.empty()) {
    return true;
  }
  auto runtime = environment.find("XDG_RUNTIME_DIR");
  if (runtime == environment.end() || runtime->second.empty()) return false;
  std::error_code error;
  // With the error_code overload a missing path gives false instead of an exception.
  return std::filesystem::is_socket(std::filesystem::path(runtime->second) / "bus", error);
}

}  // namespace

DesktopNotificationCenter::DesktopNotificationCenter(const Environment& environment, Log log)
    : log_(std::move(log)) {
  if (sessionBusReachable(environment)) notifySend_ = findProgram("notify-send");
}

void DesktopNotificationCenter::post(const std::string& body, const std::string& category,
                                     const std::string& appID) {
  if (!notifySend_) {
    log_("notice: " + body);
    return;
  }
  // "--" ends the options, so a body that starts with "-" is shown, not parsed.
  auto result = runCommand({*notifySend_, "--app-name=Vantry", "--category=" + category,
                            "--hint=string:x-vantry-app:" + appID, "--", "Vantry", body},
                           kPostTimeoutSeconds);
  if (!result || result->exitStatus != 0) throw std::runtime_error("notify-send could not show the notice");
}

}  // namespace vantry
