// What the companion's diagnostics say about usage the store has not taken yet (a full
// disk, a locked or broken database): a line when it starts, a fresh line whenever the
// figure waiting has changed and the last one is old enough, and one when saving works
// again. Without the live table these lines are the only place the figure shows, so each
// one states what is waiting at that moment. Used by the companion's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "restriction/PipelineSnapshot.hpp"

namespace vantry {

class UnsavedUsageReport {
 public:
  using Clock = std::chrono::steady_clock;
  // The shortest time between two lines that only restate a grown figure.
  static constexpr std::chrono::seconds kRestateAfter{10};

  // The line to write for this snapshot, if any.
  std::optional<std::string> update(const PipelineSnapshot& snapshot, Clock::time_point now);

 private:
  bool reporting_ = false;
  std::string statedLine_;        // the last line written while reporting
  Clock::time_point statedAt_{};  // when it was written
  std::uint64_t latestBytes_ = 0;  // waiting at the latest snapshot that had an error
};

}  // namespace vantry
