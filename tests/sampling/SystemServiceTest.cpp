/*
 * Runs one table of user ids and cgroup texts through isSystemService and compares each answer
 * with the expected one. The cases fix three rules: a whole path piece named system.slice is
 * enough for any owner, a nonzero uid up to 999 is enough wherever the process sits, and uid 0
 * without that slice is not.
 */
#include "sampling/SystemService.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

TEST(SystemService, IsTheSystemSliceOrASystemUserAndNeverALoginSession) {
  struct Case {
    const char* name;
    // An empty optional stands for an owner that could not be found; with no cgroup text either,
    // the answer must be false.
    std::optional<std::uint32_t> uid;
    const char* cgroups;
    bool expected;
  } cases[] = {
      {"root daemon", 0, "0::/system.slice/ssh.service\n", true},
      {"cgroup v1 hierarchy", 0, "2:cpu:/\n1:name=systemd:/system.slice/cron.service\n", true},
      {"system user in a session", 100, "0::/user.slice/user-1000.slice/session-2.scope\n", true},
      {"system user without systemd", 33, "0::/\n", true},
      {"highest system uid", 999, "0::/\n", true},
      {"root login session", 0, "0::/user.slice/user-0.slice/session-3.scope\n", false},
      {"user login session", 1000, "0::/user.slice/user-1000.slice/session-2.scope\n", false},
      {"user application", 1000,
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.example.Viewer-9.scope\n", false},
      {"lowest regular uid", 1000, "0::/\n", false},
      {"nobody", 65534, "0::/\n", false},
      {"root without systemd", 0, "0::/\n", false},
      {"slice name inside another piece", 1000, "0::/user.slice/not-system.slice/x.scope\n", false},
      {"slice-like name", 1000, "0::/user.slice/system.slice-ish/x.scope\n", false},
      {"colons in the path", 1000, "0::/user.slice/a:b/system.slice\n", true},
      {"no hierarchy fields", 1000, "system.slice\n", false},
      {"unknown owner and cgroup", std::nullopt, "", false},
  };
  for (const auto& test : cases) {
    // Names the failing row, since every case fails at the same line.
    SCOPED_TRACE(test.name);
    EXPECT_EQ(isSystemService(test.uid, test.cgroups), test.expected);
  }
}

}  // namespace
}  // namespace vantry
