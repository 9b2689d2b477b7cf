/*
 * Reads the descriptor links of each process it can open and maps socket inodes to their owners.
 * refresh() discards the old tables before it rebuilds them, and find() only looks up the result,
 * so it knows no socket until refresh() has run. A process that ends during the scan is skipped or
 * named by its pid, and the scan goes on.
 */
#include "usage/SocketOwners.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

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
  // At least one character and the bracket must follow the prefix. "socket:[12345]" has 14
  // characters; less 8 for the prefix and 1 for the bracket, 5 digits remain. A number too big for
  // 32 bits makes from_chars() fail.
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

std::string readName(int procFd, std::int32_t pid) {
  std::string path = std::to_string(pid) + "/comm";
  int fd = ::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::to_string(pid);
  char buffer[64];
  ssize_t count = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (count <= 0) return std::to_string(pid);
  std::string_view name(buffer, static_cast<std::size_t>(count));
  if (name.back() == '\n') name.remove_suffix(1);
  return SocketOwners::printableName(name);
}

}  // namespace

SocketOwners::SocketOwners(std::string procRoot) : procRoot_(std::move(procRoot)) {}

std::string SocketOwners::printableName(std::string_view name) {
  std::string printable(name);
  for (char& c : printable) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names: as signed chars they would be negative
    // and count as below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return printable;
}

void SocketOwners::refresh() {
  owners_.clear();
  names_.clear();
  int procFd = ::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return;
  // closedir() also closes the descriptor under the stream, so the stream gets a duplicate and
  // procFd stays open for the openat() calls.
  DIR* processes = ::fdopendir(::dup(procFd));
  if (!processes) {
    ::close(procFd);
    return;
  }
  char link[64];
  while (const dirent* process = ::readdir(processes)) {
    auto pid = pidOf(process->d_name);
    if (!pid) continue;
    std::string fdPath = std::string(process->d_name) + "/fd";
    int fdDirFd = ::openat(procFd, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDirFd < 0) continue;  // gone, or another user's process
    DIR* descriptors = ::fdopendir(fdDirFd);
    if (!descriptors) {
      ::close(fdDirFd);
      continue;
    }
    while (const dirent* descriptor = ::readdir(descriptors)) {
      if (descriptor->d_name[0] == '.') continue;
      ssize_t length = ::readlinkat(fdDirFd, descriptor->d_name, link, sizeof link);
      if (length <= 0) continue;
      auto inode = socketInode(std::string_view(link, static_cast<std::size_t>(length)));
      if (!inode) continue;
      auto [entry, inserted] = owners_.try_emplace(*inode);
      // A new entry holds pid 0, so the comparison alone would never fill it. If pid 40 and then
      // pid 12 hold one socket, 12 replaces 40, and a later 77 changes nothing.
      if (inserted || *pid < entry->second.pid) {
        auto name = names_.find(*pid);
        if (name == names_.end()) name = names_.emplace(*pid, readName(procFd, *pid)).first;
        entry->second = Owner{*pid, name->second};
      }
    }
    ::closedir(descriptors);
  }
  ::closedir(processes);
  ::close(procFd);
}

// The pointer leads into the table itself, so it must not be used after the next refresh().
const Owner* SocketOwners::find(std::uint32_t inode) const {
  auto found = owners_.find(inode);
  return found == owners_.end() ? nullptr : &found->second;
}

}  // namespace vantry::usage
