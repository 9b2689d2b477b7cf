// Sample blocks from a recorded usage-tool log (the tool's CSV output), cut exactly as
// the live stream cuts them. `RecordedUsageSource` plays them back one block per interval
// as a UsageSource; `recordedBlocks` reads them all at once for a replay.
#pragma once

#include <filesystem>
#include <vector>

#include "sampling/ProcessSample.hpp"
#include "sampling/UsageSource.hpp"

namespace vantry {

// Every block of the log, in order, as the live stream would deliver them (the first
// complete block and the block open at the end are not delivered). Raises
// std::system_error when the file cannot be read.
std::vector<SampleBlock> recordedBlocks(const std::filesystem::path& log);

class RecordedUsageSource final : public UsageSource {
 public:
  // Reads the whole log now; raises std::system_error when it cannot be read.
  RecordedUsageSource(const std::filesystem::path& log, double intervalSeconds);

  // A stream that yields the next block every interval and finishes after the last one.
  std::unique_ptr<DeltaStream> deltas() override;

 private:
  std::vector<SampleBlock> blocks_;
  double intervalSeconds_;
};

// A source that never yields a block; its stream ends only when the consumer ends it.
class SilentUsageSource final : public UsageSource {
 public:
  std::unique_ptr<DeltaStream> deltas() override { return std::make_unique<DeltaStream>(); }
};

}  // namespace vantry
