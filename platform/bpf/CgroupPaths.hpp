// The unified cgroup hierarchy as the usage tool reaches it: its root (where this
// process's mounts have it, else where its nearest ancestor's do), and the path of a
// cgroup from the id the kernel programs report. One thread per object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/system/UniqueFd.hpp"

namespace vantry::usage {

// The hierarchy's root, opened as a folder; -1 when it cannot be, with why in `where`
// (else where names the folder opened). The caller closes it.
int openUnifiedHierarchy(std::string& where);

class CgroupPaths {
 public:
  CgroupPaths();  // without a reachable hierarchy, pathOf() answers nothing
  ~CgroupPaths();
  CgroupPaths(const CgroupPaths&) = delete;
  CgroupPaths& operator=(const CgroupPaths&) = delete;

  // The path of the cgroup with this id below the hierarchy's root, as /proc/PID/cgroup
  // writes it ("/user.slice/.../app-x.scope"; "/" for the root); absent when no cgroup
  // has the id (any more) or it cannot be opened (that needs CAP_DAC_READ_SEARCH).
  std::optional<std::string> pathOf(std::uint64_t id);

 private:
  UniqueFd root_;
  std::string rootPath_;  // how this process's descriptor table names the root
  std::unordered_map<std::uint64_t, std::string> known_;
};

}  // namespace vantry::usage
