// Which process holds each socket, from /proc/PID/fd: socket inode to owner (the lowest
// pid when several processes share one socket). The table is cached between intervals
// and /proc is rescanned only when it may have changed. One thread per object.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantry::usage {

struct Owner {
  std::int32_t pid = 0;
  // The file name of the process's executable (its command name when that cannot be
  // read), safe to print in a row.
  std::string name;
  std::uint64_t cgroup = 0;  // its cgroup (unified hierarchy) when the socket was made; 0: unknown

  bool operator==(const Owner&) const = default;
};

using OwnerMap = std::unordered_map<std::uint32_t, Owner>;  // socket inode → owner

class SocketOwners {
 public:
  // Calls to update() between two full rescans even when nothing looks changed, so a
  // socket handed to another process is noticed.
  static constexpr int kFullRescanEvery = 30;

  explicit SocketOwners(std::string procRoot = "/proc");

  // Brings the table up to date for the sockets that exist now (`inodes`): rescans /proc
  // when one of them is new, when the known owner of one has exited, or when a full
  // rescan is due; forgets sockets that no longer exist. A new socket is looked for first among
  // the processes that already hold sockets and the `fresh` ones (started or replaced
  // their program since the last call: the caller knows them from process changes), and
  // every process is read only when it is in none of them.
  void update(const std::vector<std::uint32_t>& inodes, const std::vector<std::int32_t>& fresh = {});
  // Rescans every process whose descriptors this process may read.
  void rescan();
  const OwnerMap& all() const { return owners_; }
  // How many full rescans have run; for tests and measurements.
  int rescans() const { return rescans_; }
  // How many looks at the likely processes alone found every new socket.
  int narrowScans() const { return narrowScans_; }

  // A holder of one socket right now, found fast: the `likely` pids first, then every
  // process, newest first. Absent when no readable process holds it, or as soon as
  // `stillOpen` (asked before the slow part and now and then during it) says the socket
  // has gone.
  std::optional<Owner> search(std::uint32_t inode, const std::vector<std::int32_t>& likely,
                              const std::function<bool()>& stillOpen = {}) const;

  // A command name with control characters (which would break the row format) replaced.
  static std::string printableName(std::string_view name);

 private:
  std::string procRoot_;
  OwnerMap owners_;
  std::unordered_set<std::uint32_t> unowned_;  // found in no readable process at the last rescan
  int sinceRescan_ = 0;
  int rescans_ = 0;
  int narrowScans_ = 0;
  // Reads the descriptors of `pids` alone for the sockets of `wanted`; true when every
  // one was found, each then owned by the lowest of those pids that holds it.
  bool findAmong(const std::vector<std::int32_t>& pids, const std::unordered_set<std::uint32_t>& wanted);
};

}  // namespace vantry::usage
