// The process facts of this machine: the process list, paths and owners from procfs,
// applications from the systemd units and Flatpak instance files of their processes,
// named by their desktop entries, and application bundles read from their Info.plist.
// Any thread: the only state is the desktop entries' own locked cache. Processes that
// end while they are being read simply give absent values.
#pragma once

#include <memory>
#include <string>

#include "platform/process/DesktopEntries.hpp"
#include "sampling/ProcessInfoSource.hpp"

namespace vantry {

class SystemProcessInfoSource final : public ProcessInfoSource {
 public:
  // Reads processes below `procRoot` and names applications from `entries` (by default
  // the desktop entries this process's environment points at).
  explicit SystemProcessInfoSource(std::string procRoot = "/proc",
                                   std::shared_ptr<const DesktopEntries> entries = nullptr);

  // The numeric entries of /proc above 0, ascending.
  std::vector<std::int32_t> allPids() const override;
  // The target of /proc/<pid>/exe (without the kernel's " (deleted)" mark), with invalid
  // UTF-8 replaced; absent for kernel threads, ended processes and unreadable links.
  std::optional<std::string> executablePath(std::int32_t pid) const override;
  // The executable link with the owner and group of the process's folder (its effective
  // user and group): a link read and a stat, no file read.
  std::optional<std::uint64_t> changeStamp(std::int32_t pid) const override;
  // Always absent: this system does not track a responsible process.
  std::optional<std::int32_t> responsiblePid(std::int32_t pid) const override;
  // The effective uid from /proc/<pid>/status: the user the process acts as.
  std::optional<std::uint32_t> ownerUid(std::int32_t pid) const override;
  // From <appPath>/Contents/Info.plist (XML or binary): "CFBundleIdentifier", and the name
  // from "CFBundleDisplayName", else "CFBundleName", else the folder name without ".app".
  std::optional<BundleInfo> bundleInfo(const std::string& appPath) const override;
  // A Flatpak's "[Application] name=" from /proc/<pid>/root/.flatpak-info, else the
  // application unit on the process's cgroup path (a desktop entry's, a Flatpak's or a
  // snap's). Named by its desktop entry ("<snap>_<snap>" for a snap), else by its id;
  // the path is the Flatpak's installed folder, the desktop entry or "/snap/<name>".
  std::optional<LaunchedApp> launchedApp(std::int32_t pid) const override;
  // The application unit on that cgroup path, named as above.
  std::optional<LaunchedApp> launchedAppInCgroup(const std::string& path) const override;
  // The system-service rule (sampling/SystemService.hpp) on the process's owner and cgroups.
  bool isSystemService(std::int32_t pid) const override;
  // From the user database (getpwuid_r).
  std::optional<std::string> userName(std::uint32_t uid) const override;

 private:
  std::string procPath(std::int32_t pid, std::string_view leaf) const;
  // The application unit in a /proc/PID/cgroup text, named by its desktop entry.
  std::optional<LaunchedApp> launchedAppOfCgroups(const std::string& cgroups) const;

  std::string procRoot_;
  std::shared_ptr<const DesktopEntries> entries_;
};

}  // namespace vantry
