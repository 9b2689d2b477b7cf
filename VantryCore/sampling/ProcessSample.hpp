// One process's traffic during one sampling interval, as read from the usage tool.
// A plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantry {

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

  bool operator==(const ProcessSample&) const = default;
};

// The samples of one sampling interval, in the tool's row order.
using SampleBlock = std::vector<ProcessSample>;

}  // namespace vantry
