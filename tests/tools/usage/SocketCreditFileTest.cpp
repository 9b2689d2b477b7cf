/*
 * Checks that socket credits come back unchanged through the text form and through a real file,
 * and that text which is stale, foreign or incomplete gives no credits at all rather than some of
 * them.
 */
#include "usage/SocketCreditFile.hpp"

#include <gtest/gtest.h>

#include "TempFolder.hpp"

namespace vantry::usage {
namespace {

TEST(SocketCreditFile, CreditsComeBackOnlyFromThisBootAndARecentSave) {
  // A name with a space and an absent owner are both shapes the text has to carry and give back
  // unchanged.
  const std::vector<SocketCredit> credits = {{7, Owner{42, "web browser"}, 1000, 20}, {9, std::nullopt, 0, 0}};
  const std::string text = SocketCreditFile::format(credits, "boot-a", 100.5);
  struct Case {
    const char* name;
    std::string text;
    std::string boot;
    double now;
    bool loads;
  };
  // The save is stamped 100.5, so 106 is 5.5 seconds later and 90 lies before it.
  const Case cases[] = {
      {"a save of this boot moments ago", text, "boot-a", 106, true},
      {"another boot", text, "boot-b", 106, false},
      {"older than a relaunch takes", text, "boot-a", 100.5 + SocketCreditFile::kMaxAgeSeconds + 1, false},
      {"from the future", text, "boot-a", 90, false},
      {"cut short", text.substr(0, text.size() - 6), "boot-a", 106, false},
      {"not ours", "something else\n", "boot-a", 106, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = SocketCreditFile::parse(c.text, c.boot, c.now);
    EXPECT_EQ(parsed.has_value(), c.loads);
    // EXPECT_EQ does not end the test on failure, so the dereference needs its own check.
    if (parsed && c.loads) {
      EXPECT_EQ(*parsed, credits);
    }
  }
}

TEST(SocketCreditFile, SavedFileIsLoadedByTheNextRun) {
  TempFolder folder;
  SocketCreditFile file(folder.path() / "run" / "usage-sockets");
  const double now = SocketCreditFile::bootClock();
  EXPECT_EQ(file.load(now), std::nullopt);
  file.save({{7, Owner{42, "curl"}, 1000, 20}}, now);
  EXPECT_EQ(file.load(now + 5), (std::vector<SocketCredit>{{7, Owner{42, "curl"}, 1000, 20}}));
}

}  // namespace
}  // namespace vantry::usage
