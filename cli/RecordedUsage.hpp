// Sample blocks from a recorded usage-tool log (the tool's CSV output), cut exactly as
// the live stream cuts them. `RecordedUsageSource` plays them back one block per interval
// as a UsageSource; `recordedBlocks` reads them all at once for a replay, and
// `forEachRecordedBlock` hands them over one by one as a pipe delivers them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

#include "sampling/ProcessSample.hpp"
#include "sampling/UsageSource.hpp"

namespace vantry {

// Every block of the log, in order, as the live stream would deliver them (the first
// complete block and the block open at the end are not delivered). Raises
// std::system_error when the file cannot be read.
std::vector<SampleBlock> recordedBlocks(const std::filesystem::path& log);

// Calls `handle` with each block of the log as soon as the line that closes it has been
// read, so a log still being written (a pipe) is consumed while it grows; returns the
// number of blocks once the log ends. Raises std::system_error when the log cannot be
// opened or a read fails.
std::size_t forEachRecordedBlock(const std::filesystem::path& log,
                                 const std::function<void(const SampleBlock&)>& handle);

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
