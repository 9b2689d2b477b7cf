/*
 * Checks the two decisions about updates: whether the updater runs at all, and whether a single
 * check may go ahead.
 */
#include "support/UpdatePolicy.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

// VANTRY_HOME turns the updater off just as VANTRY_NO_UPDATES does, while an unrelated variable
// such as HOME has no effect.
TEST(UpdatePolicyTest, UpdaterRunsOnlyWithARealKeyAndNoOptOut) {
  const std::string key = "MCowBQYDK2VwAyEAk1Y4";
  const struct {
    std::map<std::string, std::string> environment;
    std::optional<std::string> key;
    bool runs;
  } cases[] = {
      {{}, key, true},
      {{{"HOME", "/home/a"}}, key, true},
      {{{"VANTRY_NO_UPDATES", ""}}, key, false},
      {{{"VANTRY_HOME", "/tmp/v"}}, key, false},
      {{}, std::nullopt, false},
      {{}, std::string(), false},
      {{}, std::string("xxPLACEHOLDERxx"), false},
      {{}, std::string("placeholder"), true},  // the marker is matched as written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("<absent>"));
    EXPECT_EQ(UpdatePolicy::runsUpdater(c.environment, c.key), c.runs);
  }
}

// Only one of the four combinations is refused: first argument false and second true.
TEST(UpdatePolicyTest, AutomaticChecksNeverRunOnALimitedNetwork) {
  EXPECT_FALSE(UpdatePolicy::allowsCheck(false, true));
  EXPECT_TRUE(UpdatePolicy::allowsCheck(true, true));
  EXPECT_TRUE(UpdatePolicy::allowsCheck(false, false));
  EXPECT_TRUE(UpdatePolicy::allowsCheck(true, false));
}

}  // namespace
}  // namespace vantry
