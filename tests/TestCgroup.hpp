// A control group of the unified (version 2) hierarchy made for one test and removed with
// it, so real processes can be put into units named like an application's. Needs root and
// a writable unified hierarchy; `available()` says whether this machine has one.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace vantry {

class TestCgroup {
 public:
  // Where the unified hierarchy is mounted ("/sys/fs/cgroup", or "/sys/fs/cgroup/unified"
  // on a hybrid system); empty when it is not mounted.
  static std::string unifiedMount() {
    std::ifstream mounts("/proc/mounts");
    std::string device, point, type, rest;
    while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
      if (type == "cgroup2") return point;
    }
    return {};
  }

  static bool available() {
    std::string mount = unifiedMount();
    return ::geteuid() == 0 && !mount.empty() && ::access(mount.c_str(), W_OK) == 0;
  }

  // Creates `relative` (for example "vantry-test-42/app-x-1.scope") below the mount, with
  // every folder on the way; all of them are removed again, innermost first.
  explicit TestCgroup(const std::string& relative) : mount_(unifiedMount()), relative_(relative) {
    if (mount_.empty()) return;
    std::filesystem::path at = mount_;
    for (const auto& piece : std::filesystem::path(relative)) {
      at /= piece;
      std::error_code error;
      if (std::filesystem::create_directory(at, error)) created_.push_back(at);
      if (error) return;
    }
    ok_ = true;
  }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;
  ~TestCgroup() {
    // Processes still inside go back to this test's own group first.
    std::string own = mount_ + ownPath();
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      std::ifstream procs(*it / "cgroup.procs");
      for (pid_t pid; procs >> pid;) std::ofstream(own + "/cgroup.procs") << pid;
      std::error_code error;
      std::filesystem::remove(*it, error);
    }
  }

  bool ok() const { return ok_; }
  // The group's path as /proc/PID/cgroup shows it.
  std::string path() const { return "/" + relative_; }
  // The file a process is moved in through (writing "0" moves the writer itself).
  std::string procsFile() const { return mount_ + "/" + relative_ + "/cgroup.procs"; }
  bool add(pid_t pid) const {
    std::ofstream procs(procsFile());
    procs << pid;
    procs.flush();
    return procs.good();
  }

  // This process's own path in the unified hierarchy ("/" when at its root).
  static std::string ownPath() {
    std::ifstream cgroups("/proc/self/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
      if (line.starts_with("0::")) return line.substr(3);
    }
    return "/";
  }

 private:
  std::string mount_;
  std::string relative_;
  std::vector<std::filesystem::path> created_;
  bool ok_ = false;
};

}  // namespace vantry
