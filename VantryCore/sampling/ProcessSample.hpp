// One process's traffic during one sampling interval, as read from the usage tool.
// A plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantry {

// What one process moved with one remote address during the interval.
struct DestinationBytes {
  std::string address;  // numeric: 192.0.2.1, 2001:db8::1
  std::string name;     // the host name the process knew it by; empty when none was seen
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;

  // The name when one is known, else the address.
  const std::string& host() const { return name.empty() ? address : name; }
  bool operator==(const DestinationBytes&) const = default;
};

struct ProcessSample {
  ProcessSample() = default;
  ProcessSample(std::int32_t pid, std::string name, std::uint64_t bytesIn, std::uint64_t bytesOut,
                std::optional<std::string> cgroup = std::nullopt)
      : pid(pid), name(std::move(name)), bytesIn(bytesIn), bytesOut(bytesOut), cgroup(std::move(cgroup)) {}

  std::int32_t pid = 0;
  std::string name;            // the row label before its last "."
  std::uint64_t bytesIn = 0;   // bytes received during the interval
  std::uint64_t bytesOut = 0;  // bytes sent during the interval
  // The cgroup path ("/user.slice/.../app-x.scope") its sockets were made in, when the
  // tool knew it: names the application of a process that has exited since.
  std::optional<std::string> cgroup;
  // Its bytes by remote address, when the tool told them; they may sum to less than the
  // counters above (traffic it could not place).
  std::vector<DestinationBytes> destinations;

  bool operator==(const ProcessSample&) const = default;
};

// The samples of one sampling interval, in the tool's row order.
using SampleBlock = std::vector<ProcessSample>;

}  // namespace vantry
