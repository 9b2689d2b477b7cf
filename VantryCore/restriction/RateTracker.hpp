// Per-application byte rate: the bytes of the latest sample block over the time since the
// block before it. A plain value owned by the pipeline, which serialises access to it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/Date.hpp"

namespace vantry {

class RateTracker {
 public:
  RateTracker() = default;

  // Remembers `bytesByApp` as the latest block, taken at `at`; the previous block's time
  // becomes the start of the rate interval.
  void record(std::map<std::string, std::uint64_t> bytesByApp, Date at);

  // Bytes per second of every application of the latest block; empty until two blocks
  // have been recorded at different times (or when the latest is not after the previous).
  std::map<std::string, double> bytesPerSecond() const;

  const std::optional<Date>& previousAt() const { return previousAt_; }
  const std::optional<Date>& latestAt() const { return latestAt_; }
  const std::map<std::string, std::uint64_t>& latest() const { return latest_; }

 private:
  std::optional<Date> previousAt_;
  std::optional<Date> latestAt_;
  std::map<std::string, std::uint64_t> latest_;
};

}  // namespace vantry
