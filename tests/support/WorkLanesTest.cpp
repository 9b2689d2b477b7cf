#include "support/WorkLanes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantry {
namespace {

using ::testing::ElementsAre;

// A lane whose first piece finishes later holds back the pieces queued behind it, but not
// another lane; finishing it runs the rest on the finishing thread, in order, pieces that
// finish within their call included.
TEST(InlineWorkLanesTest, ALaneWaitsForItsUnfinishedWorkAndOtherLanesDoNot) {
  InlineWorkLanes lanes;
  std::vector<std::string> ran;
  WorkLanes::Finished later;
  lanes.queue("a", [&](WorkLanes::Finished finished) {
    ran.push_back("a1");
    later = std::move(finished);
  });
  for (const char* name : {"a2", "a3"}) {
    lanes.queue("a", [&ran, name](WorkLanes::Finished finished) {
      ran.push_back(name);
      finished();
    });
  }
  lanes.queue("b", [&](WorkLanes::Finished finished) {
    ran.push_back("b1");
    finished();
  });
  EXPECT_THAT(ran, ElementsAre("a1", "b1"));
  later();
  EXPECT_THAT(ran, ElementsAre("a1", "b1", "a2", "a3"));
  // An emptied lane starts afresh.
  lanes.queue("a", [&](WorkLanes::Finished finished) {
    ran.push_back("a4");
    finished();
  });
  EXPECT_EQ(ran.back(), "a4");
}

// Thousands of pieces that each finish within their call run without the stack growing
// with them (a recursive lane would overflow long before).
TEST(InlineWorkLanesTest, ALongLaneOfQuickWorkRunsIteratively) {
  InlineWorkLanes lanes;
  int count = 0;
  WorkLanes::Finished first;
  lanes.queue("a", [&](WorkLanes::Finished finished) { first = std::move(finished); });
  for (int i = 0; i < 200'000; ++i) {
    lanes.queue("a", [&](WorkLanes::Finished finished) {
      ++count;
      finished();
    });
  }
  first();
  EXPECT_EQ(count, 200'000);
}

}  // namespace
}  // namespace vantry
