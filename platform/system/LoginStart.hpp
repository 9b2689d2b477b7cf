// Starting the companion when its user logs in: the systemd user unit vantry.service
// where the session has a systemd user manager, else an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/vantry.desktop). Each call runs `systemctl --user` or writes
// a file of the user's; any thread, one call at a time per object.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/CommandRunner.hpp"
#include "platform/system/Paths.hpp"

namespace vantry {

enum class LoginStartMethod { userUnit, autostartEntry };

struct LoginStartState {
  bool enabled = false;
  LoginStartMethod method = LoginStartMethod::autostartEntry;  // how it starts, or would
  std::filesystem::path entry;           // the autostart entry's path
  std::optional<std::string> problem;    // why the asked state could not be set up
};

class LoginStart {
 public:
  // Runs `systemctl --user ARGUMENTS...`; absent when it cannot be started.
  using Systemctl = std::function<std::optional<CommandResult>(const std::vector<std::string>& arguments)>;

  // `program`: the `vantry` the autostart entry runs. `systemctl` defaults to the real one.
  LoginStart(const Environment& environment, std::filesystem::path program, Systemctl systemctl = {});

  // For the running program (the autostart entry runs this executable), with the real
  // systemctl.
  static LoginStart forThisProgram(const Environment& environment);

  // Whether the session has a systemd user manager: its private socket is in
  // $XDG_RUNTIME_DIR/systemd.
  bool hasUserManager() const;

  // Starts at login (or no longer): enables or disables the user unit where there is a
  // user manager, and falls back to the autostart entry when the unit cannot be enabled
  // (it is not installed, say); turning off disables the unit and removes the entry.
  LoginStartState apply(bool enabled);

  // What is in place now, changing nothing.
  LoginStartState current() const;

  // One line for people: "on, by the systemd user unit vantry.service", "off", ...
  static std::string describe(const LoginStartState& state);

  // The autostart entry's text for `program`: it runs `program run --json` with its
  // standard output on /dev/null.
  static std::string autostartEntry(const std::filesystem::path& program);

 private:
  std::optional<CommandResult> systemctl(const std::vector<std::string>& arguments) const;
  bool unitEnabled() const;
  LoginStartState entryState(bool enabled) const;

  std::filesystem::path runtimeFolder_;  // empty without XDG_RUNTIME_DIR
  std::filesystem::path entry_;
  std::filesystem::path program_;
  Systemctl systemctl_;
};

}  // namespace vantry
