/*
 * Checks which texts AppIDs accepts as application ids, and which known ids it offers as the
 * closest to a given text.
 */
#include "sampling/AppIDs.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

TEST(AppIDsTest, OnlyTextsThatCanNameAnApplicationAreUsable) {
  // Spaces are fine inside an id but not at its start, also right after "proc:", and a control
  // character anywhere makes it unusable.
  struct Case {
    const char* id;
    bool usable;
  } cases[] = {
      {"org.mozilla.firefox", true}, {"proc:curl", true},  {"proc:My Tool", true},
      {"/Applications/My App.app", true}, {"has spaces", true}, {"curl", true},
      {"", false}, {"proc:", false}, {"proc: x", false}, {" x", false}, {"x\n", false},
      {"a\tb", false}, {"a\x7f" "b", false}, {"a\x01", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.id);
    EXPECT_EQ(!AppIDs::whyUnusable(test.id).has_value(), test.usable);
  }
}

TEST(AppIDsTest, ClosestKnownIdsAreNearOrContainTheText) {
  const std::vector<std::string> known = {"org.mozilla.firefox", "proc:curl", "proc:curlie", "proc:tail",
                                          "com.example.Viewer", "proc:bash"};
  EXPECT_EQ(AppIDs::closest("curl", known), (std::vector<std::string>{"proc:curl", "proc:curlie"}));
  EXPECT_EQ(AppIDs::closest("firefox", known), (std::vector<std::string>{"org.mozilla.firefox"}));
  EXPECT_EQ(AppIDs::closest("com.example.viewer", known), (std::vector<std::string>{"com.example.Viewer"}));
  // No known id contains this text; it matches by nearness, as two swapped letters separate it
  // from "proc:bash".
  EXPECT_EQ(AppIDs::closest("proc:bahs", known), (std::vector<std::string>{"proc:bash"}));
  EXPECT_EQ(AppIDs::closest("zzz", known), (std::vector<std::string>{}));
  // An exact match is left out, so the single place goes to "proc:curlie".
  EXPECT_EQ(AppIDs::closest("proc:curl", known, 1), (std::vector<std::string>{"proc:curlie"}));
}

}  // namespace
}  // namespace vantry
