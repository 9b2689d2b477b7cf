// Which process holds each socket, from /proc/PID/fd: socket inode to owner (the lowest
// pid when several processes share one socket). Rebuilt by refresh(); one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantry::usage {

struct Owner;
using OwnerMap = std::unordered_map<std::uint32_t, Owner>;  // socket inode → owner

struct Owner {
  std::int32_t pid = 0;
  std::string name;  // the process's command name, safe to print in a row

  bool operator==(const Owner&) const = default;
};

class SocketOwners {
 public:
  explicit SocketOwners(std::string procRoot = "/proc");

  // Rescans every process whose descriptors this process may read.
  void refresh();
  // The owner of the socket with this inode at the last refresh; null when unknown.
  const Owner* find(std::uint32_t inode) const;
  const std::unordered_map<std::uint32_t, Owner>& all() const { return owners_; }

  // A command name with control characters (which would break the row format) replaced.
  static std::string printableName(std::string_view name);

 private:
  std::string procRoot_;
  std::unordered_map<std::uint32_t, Owner> owners_;
  std::unordered_map<std::int32_t, std::string> names_;  // per refresh: pid → name
};

}  // namespace vantry::usage
