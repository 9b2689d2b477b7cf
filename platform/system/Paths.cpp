#include "platform/system/Paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace vantry {

namespace {

// An empty or relative value counts as unset, so callers fall through to their default.
std::optional<std::filesystem::path> absoluteVariable(const Environment& environment, const char* name) {
  auto it = environment.find(name);
  if (it == environment.end() || it->second.empty()) return std::nullopt;
  std::filesystem::path path(it->second);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::filesystem::path homeFolder(const Environment& environment) {
  if (auto home = absoluteVariable(environment, "HOME")) return *home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

// Whether users other than its owner may add or replace names in `folder`. One that is
// not there yet is made by its user, who alone may write it then.
bool writableByOthers(const std::filesystem::path& folder) {
  struct stat facts {};
  if (::stat(folder.c_str(), &facts) != 0) return false;
  return (facts.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

Environment currentEnvironment() {
  Environment environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // Only the first "=" splits, so "A=b=c" becomes "A" with the value "b=c". Of two entries with
    // the same name, emplace keeps the first.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

std::optional<Environment> invokingUserEnvironment(
    const Environment& environment, unsigned effectiveUid,
    const std::function<bool(const std::filesystem::path&)>& runtimeFolderExists) {
  if (effectiveUid != 0) return std::nullopt;
  const auto name = environment.find("SUDO_USER");
  if (name == environment.end() || name->second.empty() || name->second == "root") return std::nullopt;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name->second.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      found->pw_uid == 0) {
    return std::nullopt;
  }
  Environment user = environment;
  for (const char* rootOwn : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    user.erase(rootOwn);
  }
  user["HOME"] = found->pw_dir ? found->pw_dir : "/";
  user["USER"] = found->pw_name;
  user["LOGNAME"] = found->pw_name;
  const auto runtime = std::filesystem::path("/run/user") / std::to_string(found->pw_uid);
  if (runtimeFolderExists(runtime)) user["XDG_RUNTIME_DIR"] = runtime.string();
  return user;
}

Paths Paths::resolve(const Environment& environment) {
  if (auto it = environment.find("VANTRY_HOME"); it != environment.end() && !it->second.empty()) {
    // Without a current folder (it was removed) a relative value stays relative; the files
    // then fail to open with a message instead of ending the program here.
    std::error_code error;
    std::filesystem::path home = std::filesystem::absolute(it->second, error);
    if (error) home = it->second;
    return {home / "config.json", home / "usage.sqlite", home / "paused-pids",
            home / "custom-active.json", home / "vantry.lock", home / "filter-status.json",
            home / "companion.sock", home / "notices.jsonl"};
  }
  const auto home = homeFolder(environment);
  const auto config = absoluteVariable(environment, "XDG_CONFIG_HOME").value_or(home / ".config") / "vantry";
  const auto data = absoluteVariable(environment, "XDG_DATA_HOME").value_or(home / ".local" / "share") / "vantry";
  auto runtime = absoluteVariable(environment, "XDG_RUNTIME_DIR");
  if (runtime && writableByOthers(*runtime)) runtime.reset();
  const auto volatileFolder = runtime ? *runtime : data;
  return {config / "config.json", data / "usage.sqlite", data / "paused-pids", data / "custom-active.json",
          volatileFolder / "vantry.lock", volatileFolder / "vantry-filter-status.json",
          volatileFolder / "vantry-companion.sock", data / "notices.jsonl"};
}

}  // namespace vantry
