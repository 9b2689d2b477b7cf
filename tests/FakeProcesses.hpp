// A ProcessInfoSource answering from tables the test fills: executables and owners by
// pid, bundles by folder, launched applications by pid. Counts the executable reads.
// Safe to read from several threads while no test thread changes the tables.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sampling/ProcessInfoSource.hpp"

namespace vantry::testing {

class FakeProcesses final : public ProcessInfoSource {
 public:
  struct Process {
    std::string path;
    std::optional<std::uint32_t> uid;
  };
  std::map<std::int32_t, Process> processes;
  std::map<std::string, BundleInfo> bundles;
  std::map<std::int32_t, LaunchedApp> launched;
  mutable std::atomic<int> pathReads{0};

  std::vector<std::int32_t> allPids() const override {
    std::vector<std::int32_t> pids;
    for (const auto& [pid, process] : processes) pids.push_back(pid);
    return pids;
  }
  std::optional<std::string> executablePath(std::int32_t pid) const override {
    ++pathReads;
    auto it = processes.find(pid);
    if (it == processes.end()) return std::nullopt;
    return it->second.path;
  }
  std::optional<std::int32_t> responsiblePid(std::int32_t) const override { return std::nullopt; }
  std::optional<std::uint32_t> ownerUid(std::int32_t pid) const override {
    auto it = processes.find(pid);
    if (it == processes.end()) return std::nullopt;
    return it->second.uid;
  }
  std::optional<BundleInfo> bundleInfo(const std::string& appPath) const override {
    auto it = bundles.find(appPath);
    if (it == bundles.end()) return std::nullopt;
    return it->second;
  }
  std::optional<LaunchedApp> launchedApp(std::int32_t pid) const override {
    auto it = launched.find(pid);
    if (it == launched.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace vantry::testing
