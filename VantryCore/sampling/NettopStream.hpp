// The usage tool as a UsageSource: launches the tool through a ProcessLauncher, reads its
// rows from a pipe and yields one block per sampling interval. A shared,
// immutable object: deltas() may be called from any thread, each call starting its own
// reading thread and tool run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sampling/BlockReceipt.hpp"
#include "sampling/ProcessSample.hpp"
#include "sampling/UsageFormat.hpp"
#include "sampling/UsageSource.hpp"
#include "support/ProcessLauncher.hpp"

namespace vantry {

class NettopStream final : public UsageSource {
 public:
  // The wait between the end of one tool run and the launch of the next.
  static constexpr double kRetryDelaySeconds = 5.0;

  // Measures every `intervalSeconds` seconds with "/usr/bin/nettop".
  NettopStream(std::shared_ptr<ProcessLauncher> launcher, int intervalSeconds);
  // Runs `command` (program path first) in place of the usage tool; for other tools
  // speaking the same output and for tests.
  NettopStream(std::shared_ptr<ProcessLauncher> launcher, std::vector<std::string> command,
               double retryDelaySeconds = kRetryDelaySeconds);

  // The tool's command line for an interval: per-process rows, unlimited samples,
  // deltas, plain numbers, the two byte columns.
  static std::vector<std::string> commandFor(int intervalSeconds);

  const std::vector<std::string>& command() const { return command_; }

  // A new stream; the tool is relaunched after every exit until the stream is ended.
  std::unique_ptr<DeltaStream> deltas() override;

  // Cuts one tool run's output lines into blocks. A header line closes the open block
  // and opens the next; the first complete block of a run is discarded (its deltas
  // cover the time before the run) and the block open at the end is never delivered.
  // A tool that resumed its predecessor's counters says so with kResumedMark before its
  // first header: its first block then holds true deltas and is delivered. A block may
  // carry a BlockReceipt line, which is delivered with it.
  class BlockCutter {
   public:
    static constexpr std::string_view kHeader = usageformat::kHeader;
    static constexpr std::string_view kResumedMark = usageformat::kResumedMark;
    // The block this line completed, parsed; absent for every other line.
    std::optional<SampleBlock> feed(std::string_view line);
    // The receipt line of the block feed() last delivered, if it had one.
    const std::optional<BlockReceipt>& deliveredReceipt() const { return deliveredReceipt_; }

   private:
    std::optional<std::vector<std::string>> block_;
    std::optional<BlockReceipt> receipt_;  // of the open block
    std::optional<BlockReceipt> deliveredReceipt_;
    bool first_ = true;
  };

 private:
  std::shared_ptr<ProcessLauncher> launcher_;
  std::vector<std::string> command_;
  double retryDelaySeconds_;
};

}  // namespace vantry
