// What a process's control groups say about it: the application a desktop session,
// Flatpak or snap launched it as, read from the systemd unit it runs in. Pure functions
// over texts; use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantry {

struct AppScope {
  enum class Kind { desktop, flatpak, snap };

  Kind kind = Kind::desktop;
  // The desktop id ("org.mozilla.firefox"), the Flatpak application id, or the snap's name.
  std::string id;

  friend bool operator==(const AppScope&, const AppScope&) = default;

  // The application a unit name stands for, or absent when the unit is not an
  // application's. Understood: "app-[<launcher>-]<desktop id>-<random>.scope",
  // "app-[<launcher>-]<desktop id>[@<random>].service" (the launcher "flatpak" marks a
  // Flatpak), and "snap.<name>.<app>[...]" scopes and services. "\xNN" escapes in the
  // name (systemd writes a dash inside the desktop id as "\x2d") are undone.
  static std::optional<AppScope> fromUnit(std::string_view unit);

  // The innermost application unit on the process's unified cgroup path (the "0::" line
  // of /proc/PID/cgroup), else on its "name=systemd" path; absent when neither has one.
  static std::optional<AppScope> fromCgroups(std::string_view cgroups);
};

}  // namespace vantry
