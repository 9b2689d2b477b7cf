/*
 * Checks how loginUserScope turns a login.defs file into the range of login uids. Each case
 * overwrites the same file in a temporary folder and compares the whole scope, so the uid passed
 * in has to come back unchanged as well.
 */
#include "platform/process/LoginUsers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "TempFolder.hpp"

namespace vantry {
namespace {

TEST(LoginUsersTest, TheLoginRangeComesFromLoginDefsWithTheShadowDefaultsOtherwise) {
  struct Case {
    const char* name;
    const char* text;
    std::uint32_t first, last;
  } cases[] = {
      {"Set", "# comment\nUID_MIN\t\t 500\nUID_MAX 29999\nGID_MIN 500\n", 500, 29999},
      {"CommentedOut", "#UID_MIN 500\n", 1000, 60000},
      {"TrailingComment", "UID_MIN 2000 # people\n", 2000, 60000},
      {"NotANumber", "UID_MIN many\nUID_MAX -5\n", 1000, 60000},
      {"UpsideDownKeepsTheDefaults", "UID_MIN 70000\n", 1000, 60000},
  };
  TempFolder folder;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::ofstream(folder.path() / "login.defs") << test.text;
    const UserScope scope = loginUserScope(1234, folder.path() / "login.defs");
    // With UID_MIN 70000 the default last uid, 60000, would lie below the first, so both ends
    // return to 1000 and 60000.
    EXPECT_EQ(scope, (UserScope{1234, test.first, test.last}));
  }
  EXPECT_EQ(loginUserScope(7, folder.path() / "missing"), (UserScope{7, 1000, 60000}));
}

}  // namespace
}  // namespace vantry
