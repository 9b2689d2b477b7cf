// The process facts application attribution needs, behind one interface so that the
// attribution logic runs against any source. Implementations must be thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantry {

// Identifier and display name of an application bundle.
struct BundleInfo {
  std::string id;
  std::string name;
  friend bool operator==(const BundleInfo&, const BundleInfo&) = default;
};

// An application the system launched a process as: a desktop entry's, a Flatpak or a snap.
struct LaunchedApp {
  std::string id;
  std::string name;
  std::optional<std::string> path;  // where the application is installed or described
  friend bool operator==(const LaunchedApp&, const LaunchedApp&) = default;
};

// The process list as it stands, or only what changed in it: for a caller that keeps
// what it derived from the list and wants to redo that only for the processes that changed.
struct PidListChanges {
  // Handed back at the next call to ask for what changed after this answer.
  std::uint64_t version = 0;
  // True when `present` is the whole list (the version asked about is unknown or too old);
  // then `gone` is empty.
  bool whole = false;
  // Live processes new or changed since the version asked about (or all of them), ascending.
  std::vector<std::int32_t> present;
  // Processes that ended since the version asked about, ascending.
  std::vector<std::int32_t> gone;
};

class ProcessInfoSource {
 public:
  virtual ~ProcessInfoSource() = default;

  // Every live process id (all above 0), in the source's order.
  virtual std::vector<std::int32_t> allPids() const = 0;
  // The list, or what changed in it since `version` (an answer's version). Absent when
  // the source keeps no list it can vouch for; the caller then reads allPids() and the
  // facts of every process afresh. By default a source keeps none.
  virtual std::optional<PidListChanges> pidsSince(std::optional<std::uint64_t>) const { return std::nullopt; }
  // A cheap summary of what the process runs and as whom (its executable, user and
  // group), which differs when any of them changed; absent when the source has none
  // (by default) or the process ended. Lets a cache check its facts without reading them.
  virtual std::optional<std::uint64_t> changeStamp(std::int32_t) const { return std::nullopt; }
  // The process's executable path; absent when it cannot be read (or the process ended).
  virtual std::optional<std::string> executablePath(std::int32_t pid) const = 0;
  // The process the system holds responsible for this one; absent when none is known.
  virtual std::optional<std::int32_t> responsiblePid(std::int32_t pid) const = 0;
  // The owning user id; absent when it cannot be read.
  virtual std::optional<std::uint32_t> ownerUid(std::int32_t pid) const = 0;
  // Identifier and name of the application bundle at that folder; absent when there is
  // no bundle there or it has no identifier.
  virtual std::optional<BundleInfo> bundleInfo(const std::string& appPath) const = 0;
  // The application the system launched this process as; absent when the system names
  // none (always, by default, for systems that keep no such record).
  virtual std::optional<LaunchedApp> launchedApp(std::int32_t) const { return std::nullopt; }
  // The application the system launched the processes of this cgroup path as (a path as
  // in /proc/PID/cgroup: "/user.slice/.../app-x.scope"); absent when it names none.
  virtual std::optional<LaunchedApp> launchedAppInCgroup(const std::string&) const { return std::nullopt; }
  // Whether the process is a service of the system rather than a program a user runs.
  // By default every process outside an application counts as a system item.
  virtual bool isSystemService(std::int32_t) const { return true; }
  // The login name of a user; absent when the system has no name for that uid.
  virtual std::optional<std::string> userName(std::uint32_t) const { return std::nullopt; }
};

}  // namespace vantry
