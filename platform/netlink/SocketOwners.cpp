#include "platform/netlink/SocketOwners.hpp"
#include "platform/system/UniqueFd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

namespace vantry::usage {
namespace {

std::optional<std::int32_t> pidOf(const char* name) {
  std::int32_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [last, error] = std::from_chars(name, end, pid);
  if (error != std::errc() || last != end || pid <= 0) return std::nullopt;
  return pid;
}

// The inode of a descriptor link "socket:[12345]"; absent for every other kind.
std::optional<std::uint32_t> socketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (link.size() < kPrefix.size() + 2 || link.substr(0, kPrefix.size()) != kPrefix ||
      link.back() != ']') {
    return std::nullopt;
  }
  std::string_view digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  std::uint32_t inode = 0;
  auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (error != std::errc() || last != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

// The file name of the process's executable, the name its application is known by
// whatever it calls itself; the kernel's command name (cut at 15 bytes) when the
// executable cannot be read, as for kernel threads.
std::string readName(int procFd, std::int32_t pid) {
  char link[4096];
  ssize_t length = ::readlinkat(procFd, (std::to_string(pid) + "/exe").c_str(), link, sizeof link);
  if (length > 0) {
    std::string_view target(link, static_cast<std::size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
    std::string_view file = target.substr(target.rfind('/') + 1);
    if (!file.empty()) return SocketOwners::printableName(file);
  }
  std::string path = std::to_string(pid) + "/comm";
  const UniqueFd comm(::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!comm) return std::to_string(pid);
  char buffer[64];
  const ssize_t count = ::read(comm.get(), buffer, sizeof buffer);
  if (count <= 0) return std::to_string(pid);
  std::string_view name(buffer, static_cast<std::size_t>(count));
  if (name.back() == '\n') name.remove_suffix(1);
  return SocketOwners::printableName(name);
}

// Calls onSocket(inode) for every socket descriptor of one process; false when the
// process's descriptors cannot be read (gone, or another user's).
template <typename OnSocket>
bool forEachSocket(int procFd, std::int32_t pid, OnSocket&& onSocket) {
  std::string fdPath = std::to_string(pid) + "/fd";
  UniqueDir descriptors = openDirectory(UniqueFd(::openat(procFd, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!descriptors) return false;
  const int fdDirFd = ::dirfd(descriptors.get());
  char link[64];
  while (const dirent* descriptor = ::readdir(descriptors.get())) {
    if (descriptor->d_name[0] == '.') continue;
    ssize_t length = ::readlinkat(fdDirFd, descriptor->d_name, link, sizeof link);
    if (length <= 0) continue;
    if (auto inode = socketInode(std::string_view(link, static_cast<std::size_t>(length)))) {
      if (!onSocket(*inode)) break;
    }
  }
  return true;
}

template <typename OnPid>
void forEachPid(int procFd, OnPid&& onPid) {
  UniqueDir processes = openDirectory(UniqueFd(::fcntl(procFd, F_DUPFD_CLOEXEC, 0)));
  if (!processes) return;
  // The duplicate shares its position with `procFd`: start from the top each time.
  ::rewinddir(processes.get());
  while (const dirent* process = ::readdir(processes.get())) {
    if (auto pid = pidOf(process->d_name)) onPid(*pid);
  }
}

// The pid the kernel handed out last (the last field of /proc/loadavg); the largest pid
// when it cannot be read.
std::int32_t lastAllocatedPid(int procFd) {
  const UniqueFd loadavg(::openat(procFd, "loadavg", O_RDONLY | O_CLOEXEC));
  if (!loadavg) return INT32_MAX;
  char buffer[128];
  const ssize_t count = ::read(loadavg.get(), buffer, sizeof buffer);
  if (count <= 0) return INT32_MAX;
  std::string_view text(buffer, static_cast<std::size_t>(count));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::string_view field = text.substr(text.rfind(' ') + 1);
  std::int32_t pid = INT32_MAX;
  std::from_chars(field.data(), field.data() + field.size(), pid);
  return pid;
}

// The target of a symbolic link under /proc; empty when it cannot be read.
std::string linkText(int procFd, const std::string& path) {
  char buffer[64];
  ssize_t length = ::readlinkat(procFd, path.c_str(), buffer, sizeof buffer);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

SocketOwners::SocketOwners(std::string procRoot) : procRoot_(std::move(procRoot)) {}

std::string SocketOwners::printableName(std::string_view name) {
  std::string printable(name);
  for (char& c : printable) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return printable;
}

void SocketOwners::rescan() {
  ++rescans_;
  sinceRescan_ = 0;
  owners_.clear();
  UniqueFd proc(::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return;
  std::unordered_map<std::int32_t, std::string> names;
  forEachPid(proc.get(), [&](std::int32_t pid) {
    forEachSocket(proc.get(), pid, [&](std::uint32_t inode) {
      auto [entry, inserted] = owners_.try_emplace(inode);
      if (inserted || pid < entry->second.pid) {
        auto name = names.find(pid);
        if (name == names.end()) name = names.emplace(pid, readName(proc.get(), pid)).first;
        entry->second = Owner{pid, name->second};
      }
      return true;
    });
  });
}

bool SocketOwners::findAmong(const std::vector<std::int32_t>& pids, const std::unordered_set<std::uint32_t>& wanted) {
  UniqueFd proc(::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return false;
  OwnerMap found;
  std::unordered_map<std::int32_t, std::string> names;
  for (std::int32_t pid : pids) {
    forEachSocket(proc.get(), pid, [&](std::uint32_t inode) {
      if (!wanted.contains(inode)) return true;
      auto [entry, inserted] = found.try_emplace(inode);
      if (inserted || pid < entry->second.pid) {
        auto name = names.find(pid);
        if (name == names.end()) name = names.emplace(pid, readName(proc.get(), pid)).first;
        entry->second = Owner{pid, name->second};
      }
      return true;
    });
  }
  if (found.size() < wanted.size()) return false;
  for (auto& [inode, owner] : found) owners_.insert_or_assign(inode, std::move(owner));
  return true;
}

void SocketOwners::update(const std::vector<std::uint32_t>& inodes, const std::vector<std::int32_t>& fresh) {
  bool stale = ++sinceRescan_ >= kFullRescanEvery;
  std::unordered_set<std::uint32_t> unknown;
  if (!stale) {
    for (std::uint32_t inode : inodes) {
      if (inode != 0 && !owners_.contains(inode) && !unowned_.contains(inode)) unknown.insert(inode);
    }
  }
  const std::unordered_set<std::uint32_t> live(inodes.begin(), inodes.end());
  if (!stale) {
    // An owner that has exited may have left a socket still open to another process (a
    // child it forked): that socket is looked for again. Sockets that closed with their
    // owner need nothing, so a short-lived program's end costs no look at every process.
    std::unordered_map<std::int32_t, bool> alive;
    UniqueFd proc(::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (auto it = owners_.begin(); it != owners_.end();) {
      if (!live.contains(it->first)) {
        ++it;
        continue;
      }
      auto [entry, inserted] = alive.try_emplace(it->second.pid, true);
      if (inserted) {
        struct stat info;
        entry->second = ::fstatat(proc.get(), std::to_string(it->second.pid).c_str(), &info, 0) == 0;
      }
      if (entry->second) {
        ++it;
      } else {
        unknown.insert(it->first);
        it = owners_.erase(it);
      }
    }
  }
  if (!stale && !unknown.empty()) {
    // New sockets are mostly made by processes that hold sockets already, or by new ones:
    // those are read first, and every process only when they do not hold them all.
    std::vector<std::int32_t> likely(fresh.begin(), fresh.end());
    for (const auto& [inode, owner] : owners_) likely.push_back(owner.pid);
    std::sort(likely.begin(), likely.end());
    likely.erase(std::unique(likely.begin(), likely.end()), likely.end());
    if (findAmong(likely, unknown)) {
      ++narrowScans_;
    } else {
      stale = true;
    }
  }
  if (stale) {
    rescan();
    unowned_.clear();
    for (std::uint32_t inode : live) {
      if (inode != 0 && !owners_.contains(inode)) unowned_.insert(inode);
    }
  } else {
    std::erase_if(unowned_, [&](std::uint32_t inode) { return !live.contains(inode); });
  }
  std::erase_if(owners_, [&](const auto& entry) { return !live.contains(entry.first); });
}

std::optional<Owner> SocketOwners::search(std::uint32_t inode,
                                          const std::vector<std::int32_t>& likely,
                                          const std::function<bool()>& stillOpen) const {
  UniqueFd proc(::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0 || inode == 0) return std::nullopt;
  auto holds = [&](std::int32_t pid) {
    bool found = false;
    forEachSocket(proc.get(), pid, [&](std::uint32_t candidate) {
      found = candidate == inode;
      return !found;
    });
    return found;
  };
  for (std::int32_t pid : likely) {
    if (holds(pid)) return Owner{pid, readName(proc.get(), pid)};
  }
  if (stillOpen && !stillOpen()) return std::nullopt;
  // The socket is usually about to carry traffic and may be closed within milliseconds,
  // so the search stops at the first holder, looking at the newest processes first
  // (a process that opens its first connection has often just started), and first at
  // those in this network namespace, where the socket lives.
  std::vector<std::int32_t> pids;
  forEachPid(proc.get(), [&](std::int32_t pid) { pids.push_back(pid); });
  // Pids are handed out upwards and wrap around: newest first is descending from the
  // last pid the kernel allocated, then descending from the top.
  std::int32_t last = lastAllocatedPid(proc.get());
  std::sort(pids.begin(), pids.end(), [last](std::int32_t a, std::int32_t b) {
    bool aWrapped = a > last, bWrapped = b > last;
    return aWrapped != bWrapped ? bWrapped : a > b;
  });
  std::string ownNamespace = linkText(proc.get(), "self/ns/net");
  std::vector<std::int32_t> elsewhere;
  std::size_t looked = 0;
  auto gone = [&] { return stillOpen && ++looked % 32 == 0 && !stillOpen(); };
  for (std::int32_t pid : pids) {
    if (gone()) return std::nullopt;
    if (!ownNamespace.empty() && linkText(proc.get(), std::to_string(pid) + "/ns/net") != ownNamespace) {
      elsewhere.push_back(pid);
      continue;
    }
    if (holds(pid)) return Owner{pid, readName(proc.get(), pid)};
  }
  for (std::int32_t pid : elsewhere) {
    if (gone()) return std::nullopt;
    if (holds(pid)) return Owner{pid, readName(proc.get(), pid)};
  }
  return std::nullopt;
}

}  // namespace vantry::usage
