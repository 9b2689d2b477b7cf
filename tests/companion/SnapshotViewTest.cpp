// The live table cut to the terminal, and the notice log behind its notices area.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/NoticeLog.hpp"
#include "companion/SnapshotView.hpp"
#include "support/Utf8.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;

// Builds `count` rows whose rates fall while today's totals rise: with 5 rows the rates run from
// 5000 down to 1000 and the totals from 0 up to 4'000'000. An order by rate is therefore the
// reverse of an order by today's use.
PipelineSnapshot snapshotWithRows(int count, bool enforcing, std::optional<RestrictionReason> reason) {
  PipelineSnapshot snapshot;
  snapshot.enforcing = enforcing;
  snapshot.reason = reason;
  for (int i = 0; i < count; ++i) {
    AppRow row;
    row.id = "proc:a-rather-long-process-name-that-never-fits-" + std::to_string(i);
    // Drops the five characters of "proc:", so the name begins with "a-rather", the prefix by
    // which the table test counts application rows.
    row.name = row.id.substr(5);
    row.rate = 1000.0 * (count - i);
    row.today = 1'000'000u * static_cast<std::uint64_t>(i);
    snapshot.rows.push_back(row);
  }
  return snapshot;
}

TEST(SnapshotViewTest, TheTableFitsTheTerminalWithTheHeaderOnTopAndTheRestSummedUp) {
  struct Case {
    int columns, rows, apps;
    std::size_t notices;
  };
  // 80x14 with 5 apps: every row fits once the notices are gone, so they go.
  const Case cases[] = {{80, 24, 40, 3}, {200, 50, 40, 3}, {200, 50, 5, 3}, {40, 12, 40, 5}, {20, 4, 40, 2},
                        {80, 14, 5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows) + " apps " + std::to_string(c.apps));
    ViewContext context;
    context.terminal = TerminalSize{c.columns, c.rows};
    context.limitsNote = "l: Turn off limits   q: quit";
    context.planLines = {"Phone: 7.5 of 20 GB, resets in 15 days"};
    for (std::size_t i = 0; i < c.notices; ++i) context.notices.push_back("08:1" + std::to_string(i) + "  notice " + std::to_string(i));
    SnapshotView view;
    const auto lines = view.table(snapshotWithRows(c.apps, true, RestrictionReason::manual), context);
    ASSERT_LE(lines.size(), static_cast<std::size_t>(c.rows));
    // The header is cut, not wrapped, on a narrow terminal: at 20 columns it must read
    // "Restricted: turned o".
    EXPECT_EQ(lines.front(), std::string("Restricted: turned on by hand").substr(0, static_cast<std::size_t>(c.columns)));
    // Width is counted in characters, not bytes, so a character of several UTF-8 bytes does not
    // make a fitting line look too long.
    for (const auto& line : lines) EXPECT_LE(utf8::characterCount(line), static_cast<std::size_t>(c.columns)) << line;

    // Every application is either shown or counted in the "+N more" line.
    std::size_t shown = 0, more = 0;
    for (const auto& line : lines) {
      if (line.starts_with("a-rather")) ++shown;
      // For "+35 more" the text after the plus sign is parsed, and stoul stops at the space,
      // giving 35. Without such a line `more` stays 0, meaning that nothing was left out.
      if (line.starts_with("+") && line.ends_with(" more")) more = std::stoul(line.substr(1));
    }
    // The 20x4 case is held only to the size limits, the header and the absence of notices; its
    // rows and last line are not checked.
    if (c.rows >= 12) {
      EXPECT_EQ(shown + more, static_cast<std::size_t>(c.apps));
      EXPECT_EQ(lines.back(), context.limitsNote->substr(0, static_cast<std::size_t>(c.columns)));
    }
    const bool noticesShown = std::find(lines.begin(), lines.end(), "Notices") != lines.end();
    // In these cases the notices appear at 24 and 50 rows and are gone at 14, 12 and 4. With
    // 200x50 and 5 apps there is room for both, so the notices stay although every row fits.
    EXPECT_EQ(noticesShown, c.rows >= 24) << "notices stay beside a few rows, and give way to rows that all fit";
    if (c.apps == 5) {
      EXPECT_EQ(more, 0u);
    }
  }
}

// The damaged-configuration notice and the rules whose steps cannot run last: they stand
// under the header however many rows and notices compete for a small terminal, and the
// JSON form carries them.
TEST(SnapshotViewTest, AConfigurationProblemStaysUnderTheHeaderOnAnyTerminal) {
  for (const int rows : {8, 14, 50}) {
    SCOPED_TRACE(rows);
    ViewContext context;
    // At 200 columns the problem lines are not cut, so they can be compared whole; only the height
    // varies between the cases.
    context.terminal = TerminalSize{200, rows};
    context.configProblem = "The configuration file config.json could not be read (line 3, column 9: ...)";
    context.ruleProblems = {"The custom rule for com.a cannot run: its enter step: ...",
                            "The custom rule for com.b cannot run: its leave step: ..."};
    for (int i = 0; i < 5; ++i) context.notices.push_back("08:1" + std::to_string(i) + "  notice");
    SnapshotView view;
    const auto snapshot = snapshotWithRows(40, false, std::nullopt);
    const auto lines = view.table(snapshot, context);
    // Stops the test before the fixed indexes 1 to 3 below could read past the end of a shorter
    // table.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], *context.configProblem);
    EXPECT_EQ(lines[2], context.ruleProblems[0]);
    EXPECT_EQ(lines[3], context.ruleProblems[1]);
    EXPECT_EQ(SnapshotView::json(snapshot, context)["configProblem"], *context.configProblem);
    EXPECT_EQ(SnapshotView::json(snapshot, context)["ruleProblems"], context.ruleProblems);
  }
  // With nothing to report both keys are still meaningful to a reader of the JSON: the single
  // problem is null, while the list of rule problems is an empty array.
  EXPECT_TRUE(SnapshotView::json(PipelineSnapshot(), ViewContext())["configProblem"].is_null());
  EXPECT_EQ(SnapshotView::json(PipelineSnapshot(), ViewContext())["ruleProblems"], nlohmann::json::array());
}

TEST(SnapshotViewTest, HeaderLinesNeverRepeatEachOther) {
  const std::vector<std::pair<bool, std::optional<RestrictionReason>>> states = {
      {false, std::nullopt},
      {true, RestrictionReason::manual},
      {true, RestrictionReason::lowDataMode},
      {true, RestrictionReason::hotspot},
  };
  for (const auto& [enforcing, reason] : states) {
    SnapshotView view;
    const auto lines = view.table(snapshotWithRows(1, enforcing, reason), ViewContext{});
    SCOPED_TRACE(lines.front());
    // Each header line, lower case, without the "restricted: " that starts the first.
    std::vector<std::string> header;
    for (const auto& line : lines) {
      // The header ends at the first empty line; the application rows after it are not compared.
      if (line.empty()) break;
      std::string text;
      // The cast to unsigned char matters for UTF-8 text: tolower is undefined for a negative char
      // other than EOF.
      for (char ch : line) text += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The prefix is 12 characters long. Without it "Restricted: turned on by hand" becomes
      // "turned on by hand", which would then be found inside a later line saying "Turned on by
      // hand".
      if (text.starts_with("restricted: ")) text = text.substr(12);
      header.push_back(text);
    }
    for (std::size_t i = 0; i < header.size(); ++i) {
      // Each pair is tried in both directions, because a short line may be contained in a long one
      // but not the reverse. Two equal lines fail as well.
      for (std::size_t j = 0; j < header.size(); ++j) {
        if (i != j) {
          EXPECT_EQ(header[i].find(header[j]), std::string::npos) << header[i] << " / " << header[j];
        }
      }
    }
  }
}

class NoticeLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the folders of tests running at the same time apart.
    folder_ = fs::temp_directory_path() / ("vantry-notices-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers but does not create the folder, so a log given a path in it starts without
    // a parent folder unless the test makes one.
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(NoticeLogTest, KeepsTheNewestNoticesOwnerOnlyAcrossRestarts) {
  const fs::path file = folder_ / "notices.jsonl";
  {
    // The inner scope destroys this log before the file is examined, so what is read afterwards
    // comes from the disk and not from its memory.
    NoticeLog log(file);
    for (std::size_t i = 0; i < NoticeLog::kKept + 5; ++i) {
      EXPECT_EQ(log.add({Date(1000.0 + static_cast<double>(i)), "alert", "proc:x", "notice " + std::to_string(i)}),
                std::nullopt);
    }
    EXPECT_EQ(log.latest(2).back().body, "notice " + std::to_string(NoticeLog::kKept + 4));
  }
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // The mask leaves out the file type bits of st_mode, so only the permissions are compared.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Two kinds of bad line follow the good ones: one that is not JSON at all, and one that is valid
  // JSON but has text for its time. Neither may count towards the kept notices or push a good one
  // out.
  std::ofstream(file, std::ios::app) << "not json\n{\"at\": \"later\", \"body\": \"x\"}\n";
  const auto stored = NoticeLog::read(file);
  ASSERT_EQ(stored.size(), NoticeLog::kKept) << "bounded, and unreadable lines are skipped";
  // Notices 0 to kKept + 4 were added, five more than are kept, so 0 to 4 are dropped and "notice
  // 5" is the oldest left.
  EXPECT_EQ(stored.front().body, "notice 5");
  NoticeLog again(file);
  EXPECT_EQ(again.latest(1).front().body, "notice " + std::to_string(NoticeLog::kKept + 4));
  // Asking for more notices than there are returns those that exist.
  EXPECT_EQ(again.latest(1000).size(), NoticeLog::kKept);
}

TEST_F(NoticeLogTest, AFileThatCannotBeWrittenIsReportedAndTheNoticeKept) {
  fs::create_directories(folder_);
  // A plain file stands where the log needs a folder, so the write fails even for root, whom
  // permission bits would not stop.
  std::ofstream(folder_ / "blocker") << "a file where the folder should be";
  NoticeLog log(folder_ / "blocker" / "notices.jsonl");
  const auto failure = log.add({Date(1), "alert", "proc:x", "kept in memory"});
  ASSERT_TRUE(failure.has_value());
  // The system's message may appear in the error, but not twice in a row.
  EXPECT_EQ(failure->find("Not a directory: Not a directory"), std::string::npos) << *failure;
  // The failed write must not lose the notice: it can still be read from the same log object.
  EXPECT_EQ(log.latest(1).front().body, "kept in memory");
}

}  // namespace
}  // namespace vantry
