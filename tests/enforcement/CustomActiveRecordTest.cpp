/*
 * Checks the saved list of applications whose custom step may need undoing: its JSON form, how it
 * follows changes on disk, and what recovery keeps. Each test works in its own temporary folder,
 * apart from the two that call encode and decode directly. The others pair the list in memory with
 * the file, because a change has to reach both or neither. Reopening the same path, or looking at
 * the file itself, shows what was really saved.
 */
#include "enforcement/CustomActiveRecord.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeStepRunning.hpp"
#include "TestSupport.hpp"

namespace vantry {
namespace {

using Entry = CustomActiveRecord::Entry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vantry::testing::fileText;
using vantry::testing::TempDir;
using vantry::testing::writeText;

TEST(CustomActiveRecordTest, FileFormatHasSortedKeysNoSpacesAndEscapedSlashes) {
  const std::vector<Entry> entries = {{"/Applications/Mail.app", Step::shell("/usr/bin/say \"bye\"")},
                                      {"com.example.b", std::nullopt}};
  const std::string text = CustomActiveRecord::encode(entries);
  EXPECT_EQ(text,
            R"([{"appID":"\/Applications\/Mail.app","leave":{"type":"shell","value":"\/usr\/bin\/say \"bye\""}},)"
            R"({"appID":"com.example.b","leave":null}])");
  EXPECT_EQ(CustomActiveRecord::decode(text), entries);
  // Decoding is looser than encoding: keys may come in another order and slashes may stand
  // unescaped, so only the output of encode has one fixed form.
  EXPECT_EQ(CustomActiveRecord::decode(
                R"([{"leave":{"value":"/x","type":"shortcut"},"appID":"a/b"}])"),
            (std::vector<Entry>{{"a/b", Step::shortcut("/x")}}));
}

TEST(CustomActiveRecordTest, DecodingRejectsOtherShapes) {
  for (const char* text : {"", "{}", "[1]", R"([{"leave":null}])", R"([{"appID":3,"leave":null}])",
                           R"([{"appID":"a","leave":{"type":"bogus","value":"x"}}])", "[{]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CustomActiveRecord::decode(text), std::nullopt);
  }
  // An empty array is a valid list with no entries, while the empty text above is an error. The
  // two results must stay distinct.
  EXPECT_EQ(CustomActiveRecord::decode("[]"), std::vector<Entry>{});
}

TEST(CustomActiveRecordTest, RecordReplacesInPlaceAndSurvivesReopening) {
  TempDir dir;
  const auto file = dir / "nested/custom.json";
  {
    CustomActiveRecord record(file);
    record.record("a", Step::shell("one"));
    record.record("b", std::nullopt);
    // The second call for "a" overwrites the first entry where it stands, so "a" still comes
    // before "b" and no duplicate appears.
    record.record("a", Step::shortcut("two"));
    EXPECT_THAT(record.entries(), ElementsAre(Entry{"a", Step::shortcut("two")}, Entry{"b", std::nullopt}));
  }
  CustomActiveRecord reopened(file);
  EXPECT_THAT(reopened.entries(), ElementsAre(Entry{"a", Step::shortcut("two")}, Entry{"b", std::nullopt}));
}

TEST(CustomActiveRecordTest, RemovingTheLastEntryDeletesTheFileAndAbsentAppsTouchNothing) {
  TempDir dir;
  const auto file = dir / "custom.json";
  CustomActiveRecord record(file);
  record.record("a", std::nullopt);
  writeText(file, "marker");  // any write by remove() would replace this
  record.remove("absent");
  EXPECT_EQ(fileText(file), "marker");
  record.remove("a");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_THAT(record.entries(), IsEmpty());
}

TEST(CustomActiveRecordTest, UndecodableFileIsDeletedAndUnreadableOneLeftAlone) {
  TempDir dir;
  writeText(dir / "bad.json", "not json");
  CustomActiveRecord bad(dir / "bad.json");
  EXPECT_THAT(bad.entries(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.json"));

  // A folder at the path cannot be read as a file. That says nothing about bad content, so it is
  // left in place, unlike the undecodable file above.
  std::filesystem::create_directories(dir / "folder.json");
  CustomActiveRecord unreadable(dir / "folder.json");
  EXPECT_THAT(unreadable.entries(), IsEmpty());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.json"));
}

TEST(CustomActiveRecordTest, FailedSaveLeavesTheListUnchangedAndRaises) {
  TempDir dir;
  writeText(dir / "blocker", "a file where a folder should be");
  CustomActiveRecord record(dir / "blocker/custom.json");
  // The parent of the path is a regular file, so nothing can be created below it. The entry must
  // not stay in memory when the save fails.
  EXPECT_THROW(record.record("a", std::nullopt), std::system_error);
  EXPECT_THAT(record.entries(), IsEmpty());
  // Text that is not UTF-8 cannot be encoded.
  CustomActiveRecord other(dir / "other.json");
  EXPECT_ANY_THROW(other.record("bad\xff", std::nullopt));
  EXPECT_THAT(other.entries(), IsEmpty());
}

TEST(CustomActiveRecordTest, RecoverKeepsOnlyTheEntriesWhoseLeaveStepFailed) {
  TempDir dir;
  const auto file = dir / "custom.json";
  CustomActiveRecord record(file);
  record.record("fails", Step::shell("bad"));
  record.record("none", std::nullopt);
  record.record("works", Step::shell("good"));
  testing::TableSteps steps;
  // Only "bad" is listed, so "good" gets the default success of TableSteps. The entry without a
  // leave step runs nothing and is dropped like a successful one.
  steps.outcomes = {{"bad", StepOutcome::failed("exit 1")}};
  auto failures = record.recover(steps);
  EXPECT_THAT(failures, ElementsAre(CustomActiveRecord::Failure{"fails", "exit 1"}));
  EXPECT_THAT(steps.runs(), ElementsAre("bad", "good"));
  // A second record reads the file afresh, which shows that the shortened list was saved and not
  // just held in memory.
  EXPECT_THAT(CustomActiveRecord(file).entries(), ElementsAre(Entry{"fails", Step::shell("bad")}));
}

}  // namespace
}  // namespace vantry
