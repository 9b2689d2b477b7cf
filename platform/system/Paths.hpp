// Where the companion keeps its files: the XDG folders of the user, or one folder for
// everything when VANTRY_HOME is set. Values; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace vantry {

using Environment = std::map<std::string, std::string>;

// The process environment as a map.
Environment currentEnvironment();

struct Paths {
  std::filesystem::path configFile;    // the user configuration (JSON)
  std::filesystem::path database;      // usage and plan history (SQLite)
  std::filesystem::path pauseLedger;   // processes we stopped, for the watchdog
  std::filesystem::path customRecord;  // applications whose custom step ran
  std::filesystem::path instanceLock;  // held by the running companion
  std::filesystem::path filterStatus;  // the running companion's last answer from the filter
  std::filesystem::path companionSocket;  // where the running companion takes commands, beside the lock
  std::filesystem::path noticeLog;        // the recent notices, for `vantry notices`

  // VANTRY_HOME: everything in that folder. Otherwise the configuration under
  // $XDG_CONFIG_HOME/vantry (~/.config/vantry), the data under $XDG_DATA_HOME/vantry
  // (~/.local/share/vantry) and the lock in $XDG_RUNTIME_DIR (the data folder without it).
  // Relative XDG values are ignored, as the XDG rules ask, and so is a runtime folder that
  // others may write (/tmp, say), where another user could put a socket or a lock first.
  static Paths resolve(const Environment& environment);
};

// The environment a companion started for the user who invoked sudo runs with (the main
// job's script starts it so): that user's HOME and USER, the runtime folder /run/user/UID
// when `runtimeFolderExists` says it is there, and none of root's own XDG folders;
// VANTRY_HOME stays. Absent unless `effectiveUid` is root and SUDO_USER names another
// user that exists.
std::optional<Environment> invokingUserEnvironment(
    const Environment& environment, unsigned effectiveUid,
    const std::function<bool(const std::filesystem::path&)>& runtimeFolderExists);

}  // namespace vantry
