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

class ProcessInfoSource {
 public:
  virtual ~ProcessInfoSource() = default;

  // Every live process id (all above 0), in the source's order.
  virtual std::vector<std::int32_t> allPids() const = 0;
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
