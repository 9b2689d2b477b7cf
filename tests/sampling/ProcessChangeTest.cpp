/*
 * Checks that a process change survives being written as a text line and parsed back, and that
 * near-miss lines give no change.
 */
#include "sampling/ProcessChange.hpp"

#include <gtest/gtest.h>

#include "sampling/NettopParser.hpp"

namespace vantry {
namespace {

using Kind = ProcessChange::Kind;

TEST(ProcessChange, EveryKindReadsBackFromItsLineAndIsNeverARow) {
  // Only a start carries a second pid, the forking process; 2147483647 is the largest 32-bit
  // signed pid.
  const ProcessChange changes[] = {{Kind::started, 12, 3}, {Kind::replaced, 12, 0}, {Kind::credentials, 7, 0},
                                   {Kind::ended, 2147483647, 0}, {Kind::lost, 0, 0}, {Kind::stopped, 0, 0}};
  for (const auto& change : changes) {
    SCOPED_TRACE(change.line());
    EXPECT_EQ(ProcessChange::fromLine(change.line()), change);
    // A reader that knows only rows skips the line.
    EXPECT_EQ(NettopParser::parseRow(change.line()), std::nullopt);
  }
  // The round trip would still pass if writer and reader changed together, so this pins the text
  // itself: new pid first, then its parent.
  EXPECT_EQ((ProcessChange{Kind::started, 12, 3}.line()), ",proc,fork,12,3");
}

TEST(ProcessChange, MalformedLinesAreNoChange) {
  // Pids here are stricter than in rows: "+4" is refused, though a row accepts "x.+9". Zero, a
  // missing or extra field, and 99999999999, which overflows 32 bits, are refused too.
  const char* lines[] = {",proc,exec",        ",proc,exec,",       ",proc,exec,0",      ",proc,exec,-4",
                         ",proc,exec,+4",     ",proc,exec,4x",     ",proc,exec,4,5",    ",proc,fork,4",
                         ",proc,fork,4,",     ",proc,lost,1",      ",proc,wake,4",      "proc,exec,4",
                         ",proc,exec,99999999999", "exec.4,1,2,",   ",cgroup,4,/a"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ProcessChange::fromLine(line), std::nullopt);
  }
}

}  // namespace
}  // namespace vantry
