#include "companion/SnapshotView.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vantry {
namespace {

std::size_t linesContaining(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// While usage waits for the store, every snapshot's table says so, not only the one of the
// block whose write failed, and that block's own error is not shown twice.
TEST(SnapshotView, UnsavedUsageStaysOnTheTableUntilItIsWritten) {
  const std::string full = "UsageStore SQLite error 13: database or disk is full";
  PipelineSnapshot failing;
  failing.storeError = full;
  failing.recordingError = full;
  failing.unsavedBytes = 4'500'000;
  PipelineSnapshot ticked = failing;
  ticked.storeError.reset();
  PipelineSnapshot written;

  SnapshotView view;
  for (const PipelineSnapshot* snapshot : {&failing, &ticked}) {
    const auto lines = view.table(*snapshot, ViewContext{});
    EXPECT_EQ(linesContaining(lines, full), 1u);
    EXPECT_EQ(linesContaining(lines, "Usage is not being saved (" + full + "); 5 MB kept"), 1u);
    EXPECT_EQ(SnapshotView::json(*snapshot, ViewContext{})["unsavedBytes"], 4'500'000u);
  }
  EXPECT_EQ(linesContaining(view.table(written, ViewContext{}), "not being saved"), 0u);
  EXPECT_TRUE(SnapshotView::json(written, ViewContext{})["recordingError"].is_null());
}

}  // namespace
}  // namespace vantry
