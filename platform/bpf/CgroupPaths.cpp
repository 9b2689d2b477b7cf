#include "platform/bpf/CgroupPaths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/bpf/BpfFailure.hpp"

namespace vantry::usage {
namespace {

// The file handle type of kernfs, the filesystem of cgroups: its 8 bytes are the id.
constexpr int kKernfsHandle = 0xfe;
constexpr std::size_t kMaxKnown = 4096;

// The mount point of the first cgroup2 mount in a mountinfo file, as written there.
std::optional<std::string> cgroup2MountIn(const std::string& mountinfo) {
  std::ifstream file(mountinfo);
  for (std::string line; std::getline(file, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    while (fields >> field && field != "-") {
    }
    std::string type;
    if (fields >> type && type == "cgroup2") return point;
  }
  return std::nullopt;
}

std::optional<pid_t> parentOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  if (!(rest >> state >> parent) || parent <= 0) return std::nullopt;
  return parent;
}

std::optional<std::string> linkOf(int fd) {
  char buffer[4096];
  ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

// A tool started in a mount namespace with a /sys of its own (as "ip netns exec" makes)
// reaches the machine's hierarchy through the root of the nearest ancestor that has it.
int openUnifiedHierarchy(std::string& where) {
  where = "no unified cgroup hierarchy is mounted";
  if (auto own = cgroup2MountIn("/proc/self/mountinfo")) {
    where = *own;
    int fd = ::open(own->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) where = bpfFailure("opening " + *own, errno);
    return fd;
  }
  std::optional<pid_t> ancestor = ::getppid();
  for (int depth = 0; ancestor && *ancestor > 0 && depth < 64; ++depth, ancestor = parentOf(*ancestor)) {
    const std::string root = "/proc/" + std::to_string(*ancestor);
    if (auto point = cgroup2MountIn(root + "/mountinfo")) {
      const std::string path = root + "/root" + *point;
      int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        where = path;
        return fd;
      }
      where = bpfFailure("opening " + path, errno);
    }
    if (*ancestor == 1) break;
  }
  return -1;
}

CgroupPaths::CgroupPaths() {
  std::string where;
  root_.reset(openUnifiedHierarchy(where));
  if (!root_) return;
  if (auto path = linkOf(root_.get())) {
    rootPath_ = *path;
  } else {
    root_.reset();
  }
}

CgroupPaths::~CgroupPaths() = default;

std::optional<std::string> CgroupPaths::pathOf(std::uint64_t id) {
  if (!root_ || id == 0) return std::nullopt;
  if (auto known = known_.find(id); known != known_.end()) return known->second;
  struct {
    file_handle header;
    std::uint64_t id;
  } handle{};
  handle.header.handle_bytes = sizeof handle.id;
  handle.header.handle_type = kKernfsHandle;
  handle.id = id;
  const UniqueFd group(::open_by_handle_at(root_.get(), &handle.header, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!group) return std::nullopt;
  std::optional<std::string> link = linkOf(group.get());
  // Both names come from the same descriptor table, so the root's is a prefix of the
  // group's however this process reaches the hierarchy.
  if (!link || !link->starts_with(rootPath_)) return std::nullopt;
  std::string path = link->substr(rootPath_.size());
  if (path.empty()) path = "/";
  if (path.front() != '/') return std::nullopt;
  if (known_.size() >= kMaxKnown) known_.clear();
  known_.emplace(id, path);
  return path;
}

}  // namespace vantry::usage
