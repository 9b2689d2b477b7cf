#include "usage/SocketCreditFile.hpp"

#include <gtest/gtest.h>

#include "TempFolder.hpp"
#include "support/AtomicFile.hpp"

namespace vantry::usage {
namespace {

const std::vector<SocketCredit> kAfterFirst = {{7, Owner{42, "web browser"}, 1000, 20}, {9, std::nullopt, 0, 0}};
const std::vector<SocketCredit> kAfterSecond = {{7, Owner{42, "web browser"}, 5000, 40}};

TEST(SocketCreditFile, CreditsComeBackOnlyFromThisBootAndARecentSave) {
  const SavedCredits saved{"a1", 97.25, {{4, kAfterFirst}, {5, kAfterSecond}, {6, {}}}};
  const std::string text = SocketCreditFile::format(saved, "boot-a", 100.5);
  struct Case {
    const char* name;
    std::string text;
    std::string boot;
    double now;
    bool loads;
  };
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
    if (parsed && c.loads) {
      EXPECT_EQ(*parsed, saved);
    }
  }
}

// A file written before blocks were numbered still resumes a run: its one set of credits
// is the point to resume from, whatever the reader says it stored.
TEST(SocketCreditFile, AFileOfTheFirstFormReadsAsOneBlock) {
  const std::string text =
      "vantry-usage socket credits 1\nboot-a\n100.5\n7 1000 20 42 web browser\n9 0 0 -\nend\n";
  auto parsed = SocketCreditFile::parse(text, "boot-a", 106);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, (SavedCredits{"", 0, {{0, kAfterFirst}}}));
  EXPECT_EQ(parsed->resumePoint(BlockReceipt{"a1", 9}), kAfterFirst);
}

// The successor of a run resumes after the last block its reader stored, so what the reader
// took but never stored is counted again and nothing stored is counted twice.
TEST(SocketCreditFile, ASuccessorResumesAfterTheLastStoredBlock) {
  const std::vector<SocketCredit> atStart = {{7, Owner{42, "web browser"}, 10, 2}};
  const SavedCredits saved{"a1", 90, {{3, atStart}, {4, kAfterFirst}, {5, kAfterSecond}}};
  struct Case {
    const char* name;
    std::optional<BlockReceipt> stored;
    std::vector<SocketCredit> resumesFrom;
  };
  const Case cases[] = {
      {"the latest block stored", BlockReceipt{"a1", 5}, kAfterSecond},
      {"the one before stored, the latest taken but lost", BlockReceipt{"a1", 4}, kAfterFirst},
      {"nothing of this run stored", BlockReceipt{"b2", 9}, atStart},
      {"no receipt at all", std::nullopt, atStart},
      {"an older block than any kept", BlockReceipt{"a1", 1}, atStart},
      {"a newer block than any saved", BlockReceipt{"a1", 8}, kAfterSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saved.resumePoint(c.stored), c.resumesFrom);
  }
  EXPECT_TRUE(SavedCredits{}.resumePoint(BlockReceipt{"a1", 1}).empty());
}

TEST(SocketCreditFile, SavedFileIsLoadedByTheNextRun) {
  TempFolder folder;
  SocketCreditFile file(folder.path() / "run" / "usage-sockets");
  const double now = SocketCreditFile::bootClock();
  EXPECT_EQ(file.load(now), std::nullopt);
  const SavedCredits saved{"c0ffee", now - 30, {{12, {{7, Owner{42, "curl"}, 1000, 20}}}}};
  EXPECT_EQ(file.save(saved, now), SocketCreditFile::SaveOutcome::saved);
  EXPECT_EQ(file.load(now + 5), saved);
}

// A run whose reader has gone lives on beside its successor until its guard ends it. Once
// the successor has saved, the older run leaves the file alone, or a third run would
// resume from the older counts and count twice what the successor's reader stored.
TEST(SocketCreditFile, ARunThatStartedEarlierNeverOverwritesALaterRunsFile) {
  TempFolder folder;
  SocketCreditFile file(folder.path() / "usage-sockets");
  const double now = SocketCreditFile::bootClock();
  const SavedCredits older{"a1", now - 10, {{7, kAfterFirst}}};
  const SavedCredits later{"b2", now - 2, {{0, kAfterFirst}, {1, kAfterSecond}}};
  EXPECT_EQ(file.save(older, now - 1), SocketCreditFile::SaveOutcome::saved);
  // The successor takes over the file of the run it resumed from.
  EXPECT_EQ(file.save(later, now - 1), SocketCreditFile::SaveOutcome::saved);
  SavedCredits olderAgain = older;
  olderAgain.byBlock[8] = kAfterSecond;
  EXPECT_EQ(file.save(olderAgain, now), SocketCreditFile::SaveOutcome::takenOver);
  EXPECT_EQ(file.load(now), later);
  // A file of another boot takes nothing over.
  writeFileAtomically(folder.path() / "usage-sockets", SocketCreditFile::format(later, "another-boot", 5));
  EXPECT_EQ(file.save(older, now), SocketCreditFile::SaveOutcome::saved);
}

}  // namespace
}  // namespace vantry::usage
