/*
 * Feeds one report object a timed series of snapshots and compares the line, or the silence, that
 * comes back from each update. The steps share that one report, so an expectation depends on the
 * lines given before it and the order of the table matters.
 */
#include "companion/UnsavedUsageReport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantry {
namespace {

using namespace std::chrono_literals;

// Builds a snapshot whose recording fails. Its error text is repeated inside the expected lines of
// the test, so the two must change together.
PipelineSnapshot waiting(std::uint64_t bytes) {
  PipelineSnapshot snapshot;
  snapshot.recordingError = "UsageStore SQLite error 13: database or disk is full";
  snapshot.unsavedBytes = bytes;
  return snapshot;
}

// A full disk that lasts while a download goes on: the diagnostics must not keep saying
// the figure of the first failed block (14 MB) while hundreds of megabytes wait.
TEST(UnsavedUsageReport, EachLineStatesWhatIsWaitingThenAndSaysWhenItIsWritten) {
  const std::string full = "Usage is not being saved (UsageStore SQLite error 13: database or disk is full); ";
  struct Step {
    const char* what;
    std::chrono::seconds at;
    std::optional<std::uint64_t> waitingBytes;  // absent: saving works
    std::optional<std::string> line;
  };
  // Two figures show the spacing: 120 MB at 5s comes 4 seconds after the line at 1s and is kept
  // quiet, while 472 MB at 12s comes 11 seconds after it and is said. The failure at 63s follows
  // the recovery line by only 2 seconds and is still said, because saving had worked in between.
  const Step steps[] = {
      {"saving is fine", 0s, std::nullopt, std::nullopt},
      {"the first failed block", 1s, 14'000'000, full + "14 MB kept until it can be written."},
      {"grown, but soon after the last line", 5s, 120'000'000, std::nullopt},
      {"grown, long enough after", 12s, 472'000'000, full + "472 MB kept until it can be written."},
      {"the same figure much later", 60s, 472'000'000, std::nullopt},
      {"written", 61s, std::nullopt, "usage is being saved again; the 472 MB that waited has been written"},
      {"still fine", 62s, std::nullopt, std::nullopt},
      {"full again, at once said", 63s, 1'000'000, full + "1 MB kept until it can be written."},
  };
  UnsavedUsageReport report;
  // The time is passed in as an argument, so a minute of steps runs without any sleeping.
  const auto start = UnsavedUsageReport::Clock::time_point{} + 1000h;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const PipelineSnapshot snapshot = step.waitingBytes ? waiting(*step.waitingBytes) : PipelineSnapshot{};
    EXPECT_EQ(report.update(snapshot, start + step.at), step.line);
  }
}

}  // namespace
}  // namespace vantry
