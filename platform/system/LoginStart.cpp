#include "platform/system/LoginStart.hpp"

#include <system_error>

#include "support/AtomicFile.hpp"

namespace vantry {

namespace {

constexpr const char* kUnit = "vantry.service";
constexpr double kSystemctlSeconds = 30;

std::filesystem::path absoluteVariable(const Environment& environment, const char* name) {
  const auto found = environment.find(name);
  if (found == environment.end() || found->second.empty()) return {};
  std::filesystem::path path(found->second);
  return path.is_absolute() ? path : std::filesystem::path();
}

// One argument of an Exec line, quoted as the desktop entry rules ask: the characters
// the rules reserve inside quotes get a backslash, and every backslash of the result is
// doubled again because the value is itself an escaped string. A '%' is doubled.
std::string execArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    if (c == '%') value += '%';
    value += c;
  }
  return value;
}

std::string statusText(const std::optional<CommandResult>& result) {
  if (!result) return "it could not be started";
  return result->exitStatus < 0 ? "it did not finish" : "status " + std::to_string(result->exitStatus);
}

}  // namespace

LoginStart::LoginStart(const Environment& environment, std::filesystem::path program, Systemctl systemctl)
    : runtimeFolder_(absoluteVariable(environment, "XDG_RUNTIME_DIR")),
      program_(std::move(program)),
      systemctl_(std::move(systemctl)) {
  std::filesystem::path config = absoluteVariable(environment, "XDG_CONFIG_HOME");
  if (config.empty()) {
    const auto home = absoluteVariable(environment, "HOME");
    if (!home.empty()) config = home / ".config";
  }
  if (!config.empty()) entry_ = config / "autostart" / "vantry.desktop";
}

LoginStart LoginStart::forThisProgram(const Environment& environment) {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return LoginStart(environment, error ? std::filesystem::path("vantry") : self);
}

std::optional<CommandResult> LoginStart::systemctl(const std::vector<std::string>& arguments) const {
  if (systemctl_) return systemctl_(arguments);
  std::vector<std::string> command = {"systemctl", "--user"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runCommand(command, kSystemctlSeconds);
}

bool LoginStart::hasUserManager() const {
  if (runtimeFolder_.empty()) return false;
  std::error_code error;
  return std::filesystem::is_socket(runtimeFolder_ / "systemd" / "private", error);
}

bool LoginStart::unitEnabled() const {
  const auto result = systemctl({"is-enabled", "--quiet", kUnit});
  return result && result->exitStatus == 0;
}

LoginStartState LoginStart::entryState(bool enabled) const {
  LoginStartState state;
  state.enabled = enabled;
  state.method = LoginStartMethod::autostartEntry;
  state.entry = entry_;
  return state;
}

LoginStartState LoginStart::current() const {
  if (hasUserManager() && unitEnabled()) {
    LoginStartState state = entryState(true);
    state.method = LoginStartMethod::userUnit;
    return state;
  }
  std::error_code error;
  LoginStartState state = entryState(!entry_.empty() && std::filesystem::exists(entry_, error));
  if (!state.enabled && hasUserManager()) state.method = LoginStartMethod::userUnit;
  return state;
}

LoginStartState LoginStart::apply(bool enabled) {
  std::error_code error;
  const bool manager = hasUserManager();
  if (!enabled) {
    LoginStartState state = entryState(false);
    if (manager) {
      state.method = LoginStartMethod::userUnit;
      const auto result = systemctl({"disable", kUnit});
      if ((!result || result->exitStatus != 0) && unitEnabled()) {
        state.enabled = true;
        state.problem = "systemctl --user disable " + std::string(kUnit) + " failed (" + statusText(result) + ")";
      }
    }
    if (!entry_.empty() && !std::filesystem::remove(entry_, error) && error) {
      state.enabled = true;
      state.problem = "cannot remove " + entry_.string() + ": " + error.message();
    }
    return state;
  }

  std::optional<std::string> unitProblem;
  if (manager) {
    const auto result = systemctl({"enable", kUnit});
    if (result && result->exitStatus == 0) {
      // One way only, so that a login does not start the companion twice.
      std::filesystem::remove(entry_, error);
      LoginStartState state = entryState(true);
      state.method = LoginStartMethod::userUnit;
      return state;
    }
    unitProblem = "systemctl --user enable " + std::string(kUnit) + " failed (" + statusText(result) +
                  "), so an autostart entry starts it instead";
  }
  LoginStartState state = entryState(true);
  state.problem = unitProblem;
  if (entry_.empty()) {
    state.enabled = false;
    state.problem = "neither XDG_CONFIG_HOME nor HOME names a folder for the autostart entry";
    return state;
  }
  try {
    writeFileAtomically(entry_, autostartEntry(program_));
  } catch (const std::exception& failure) {
    state.enabled = false;
    state.problem = "cannot write " + entry_.string() + ": " + failure.what();
  }
  return state;
}

std::string LoginStart::describe(const LoginStartState& state) {
  std::string text;
  if (!state.enabled) {
    text = "off";
  } else if (state.method == LoginStartMethod::userUnit) {
    text = "on, by the systemd user unit " + std::string(kUnit);
  } else {
    text = "on, by the autostart entry " + state.entry.string();
  }
  if (state.problem) text += " (" + *state.problem + ")";
  return text;
}

std::string LoginStart::autostartEntry(const std::filesystem::path& program) {
  // A session sends a program's output to its log: the snapshot printed every interval
  // goes to /dev/null instead, as the user unit's does, and the notices on the error
  // stream stay. The program is the shell's $0, so its path needs no quoting in the script.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vantry\n"
         "Comment=Per-application network data meter and limiter, started at login\n"
         "Exec=sh -c " + execArgument("exec \"$0\" run --json >/dev/null") + " " + execArgument(program.string()) + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace vantry
