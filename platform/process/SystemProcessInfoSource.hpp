// The process facts of this machine: the process list, paths and owners from procfs, and
// application bundles read from their Info.plist. Stateless; any thread. Processes that
// end while they are being read simply give absent values.
#pragma once

#include "sampling/ProcessInfoSource.hpp"

namespace vantry {

class SystemProcessInfoSource final : public ProcessInfoSource {
 public:
  SystemProcessInfoSource() = default;

  // The numeric entries of /proc above 0, ascending.
  std::vector<std::int32_t> allPids() const override;
  // The target of /proc/<pid>/exe (without the kernel's " (deleted)" mark), with invalid
  // UTF-8 replaced; absent for kernel threads, ended processes and unreadable links.
  std::optional<std::string> executablePath(std::int32_t pid) const override;
  // Always absent: this system does not track a responsible process.
  std::optional<std::int32_t> responsiblePid(std::int32_t pid) const override;
  // The effective uid from /proc/<pid>/status: the user the process acts as.
  std::optional<std::uint32_t> ownerUid(std::int32_t pid) const override;
  // From <appPath>/Contents/Info.plist (XML or binary): "CFBundleIdentifier", and the name
  // from "CFBundleDisplayName", else "CFBundleName", else the folder name without ".app".
  std::optional<BundleInfo> bundleInfo(const std::string& appPath) const override;
};

}  // namespace vantry
