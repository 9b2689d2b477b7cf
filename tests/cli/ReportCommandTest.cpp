// `vantry report`, `replay` and the honesty of command results, driven through the built
// program.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "VantryProgram.hpp"
#include "plans/PlanDay.hpp"
#include "plans/PlanHistory.hpp"
#include "store/UsageStore.hpp"

namespace vantry::testing {
namespace {

// Runs `report`, `replay` and the editing commands as processes of their own on home_, and checks
// the exit status, both output streams and the files left behind. The tests that need traffic
// first replay one fixture log, and their expectations repeat its sums: 6200 bytes in, 1800 out,
// 8000 together. The tests about rights open the home to others for reading, or for entering only,
// and then run the program again under the uid kNobody. Each run is a new process, so state passes
// from one command to the next only through the files in the home.
constexpr uid_t kNobody = 65534;

class ReportCommandTest : public VantryHome {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it: the test goes on without
  // its traffic, and the message given here explains the failures that follow.
  void replayFixture() {
    const auto replay = vantry({"replay", std::string(VANTRY_FIXTURES) + "/usage-log.csv", "--json"});
    ASSERT_EQ(replay.status, 0) << replay.err;
  }
  // The home as another user sees a folder of someone else's: readable, not writable.
  void makeHomeReadOnlyForOthers() {
    runAsOthers();
    // Only the direct entries of the home are changed, to 0644. A subfolder would lose its search
    // bit this way, so the helper suits a home that holds plain files.
    for (const auto& entry : fs::directory_iterator(home_)) {
      fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
    }
    // With 0755 others can enter the folder and open its files but create, rename or remove
    // nothing in it, which is the case the callers want to meet.
    fs::permissions(home_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
};

TEST_F(ReportCommandTest, ReplayOfAFileWithoutBlocksFailsAndWritesNothing) {
  // The unnamed stream is destroyed at the end of the statement, so the text is on disk before the
  // program starts.
  std::ofstream(home_ / "notes.txt") << "root:x:0:0:root:/root:/bin/bash\n";
  // One file has text but no block, the other is empty. Both must end the same way, and since
  // neither may create the database, the second pass can check for its absence again.
  for (const auto& file : {(home_ / "notes.txt").string(), std::string("/dev/null")}) {
    SCOPED_TRACE(file);
    const auto result = vantry({"replay", file});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("holds no usage-tool blocks"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("replayed 0"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(home_ / "usage.sqlite"));
  }
}

TEST_F(ReportCommandTest, ReportsKeepReceivedSentAndLimitedApart) {
  replayFixture();
  struct Case {
    std::vector<std::string> args;
    std::string period;
    std::size_t periods;
  };
  // A number after `--daily` sets the count of days, and without one the report covers 30. The
  // figures are checked alike for each form, because the replayed traffic lies inside all these
  // ranges.
  const std::vector<Case> cases = {
      {{"report", "--json"}, "summary", 2},
      {{"report", "--json", "--hourly"}, "hourly", 0},  // 23 to 25 hours: checked below
      {{"report", "--json", "--daily"}, "daily", 30},
      {{"report", "--json", "--daily", "7"}, "daily", 7},
      {{"report", "--json", "--monthly"}, "monthly", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto result = vantry(c.args);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto report = nlohmann::json::parse(result.out);
    EXPECT_EQ(report["schemaVersion"], 1);
    EXPECT_EQ(report["period"], c.period);
    if (c.periods > 0) {
      EXPECT_EQ(report["periods"].size(), c.periods);
    } else {
      EXPECT_GE(report["periods"].size(), 23u);
      EXPECT_LE(report["periods"].size(), 25u);
    }
    // Comparing the whole object also fails when a key is added to the total or dropped from it.
    EXPECT_EQ(report["total"], (nlohmann::json{{"in", 6200}, {"out", 1800}, {"total", 8000},
                                               {"limitedIn", 0}, {"limitedOut", 0}, {"limited", 0}}));
    ASSERT_EQ(report["apps"].size(), 2u);
    // The application with more traffic comes first: firefox has 5500 + 1500 = 7000 of the 8000
    // bytes, which leaves the 1000 that the `--app proc:curl` report below must show.
    EXPECT_EQ(report["apps"][0]["id"], "proc:firefox");
    EXPECT_EQ(report["apps"][0]["in"], 5500);
    EXPECT_EQ(report["apps"][0]["out"], 1500);
    std::uint64_t summed = 0;
    for (const auto& period : report["periods"]) summed += period["total"].get<std::uint64_t>();
    // The summary's periods are not held to this sum. In the other forms the periods divide the
    // range, so a byte counted twice or lost at a border would show here.
    if (c.period != "summary") {
      EXPECT_EQ(summed, 8000u) << "every byte lies in exactly one period";
    }
  }

  // The fixture has two applications, so `--top 1` keeps one and must count the other in
  // appsLeftOut instead of dropping it silently.
  const auto top = nlohmann::json::parse(vantry({"report", "--json", "--daily", "--top", "1"}).out);
  EXPECT_EQ(top["apps"].size(), 1u);
  EXPECT_EQ(top["appsLeftOut"], 1);
  const auto curl = nlohmann::json::parse(vantry({"report", "--json", "--daily", "--app", "proc:curl"}).out);
  EXPECT_EQ(curl["total"]["total"], 1000);
  const auto limited = nlohmann::json::parse(vantry({"report", "--json", "--monthly", "--limited"}).out);
  EXPECT_EQ(limited["scope"], "limited");
  EXPECT_EQ(limited["total"]["total"], 0);

  const auto table = vantry({"report", "--daily", "2"});
  EXPECT_NE(table.out.find("Received"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("firefox"), std::string::npos) << table.out;
}

TEST_F(ReportCommandTest, MonthlyByPlanFollowsItsCyclesAndCarriesWhatThePlanCounted) {
  replayFixture();
  ASSERT_EQ(vantry({"plan", "add", "Phone", "--cap", "20", "--wifi", "Phone AP", "--reset-day", "5"}).status, 0);
  const std::string planID = nlohmann::json::parse(vantry({"plan", "list", "--json"}).out)["plans"][0]["id"];
  const Calendar calendar = Calendar::current();
  {
    // The inner block ends the store's life before the program opens the same database from
    // another process.
    UsageStore store(home_ / "usage.sqlite");
    // 5000 differs from the 8000 bytes of the applications on purpose, so the report cannot pass
    // by printing one figure in place of the other.
    PlanHistory(store).addPlanBytes(planID, PlanDay::key(SystemClock().now(), calendar), 0, 5000);
  }

  const auto result = vantry({"report", "--json", "--monthly", "--plan", "Phone"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto report = nlohmann::json::parse(result.out);
  ASSERT_EQ(report["periods"].size(), 1u) << "the history starts in the current cycle";
  const auto& cycle = report["periods"][0];
  EXPECT_TRUE(cycle["label"].get<std::string>().ends_with("-05")) << cycle;
  EXPECT_EQ(cycle["planCountedBytes"], 5000);
  EXPECT_EQ(cycle["total"], 8000);
  // Without a plan the key must be missing altogether; a null or a zero would fail here too.
  EXPECT_EQ(nlohmann::json::parse(vantry({"report", "--json", "--monthly"}).out)["periods"][0].contains("planCountedBytes"),
            false);
}

TEST_F(ReportCommandTest, ReportReadsADatabaseInAFolderItMayNotWrite) {
  replayFixture();
  const auto before = vantry({"report", "--json", "--daily"});
  ASSERT_EQ(before.status, 0) << before.err;
  // With the side files of the write-ahead log still there (a companion that runs, or ran
  // a reader last), and without them (a companion that ended cleanly): then nothing may
  // be created beside the database at all.
  for (const bool sideFiles : {true, false}) {
    SCOPED_TRACE(sideFiles ? "with side files" : "without side files");
    if (!sideFiles) {
      fs::permissions(home_, fs::perms::owner_all);
      // An empty write-ahead log holds no pages that the main file lacks, so the two files can be
      // removed without losing rows. If it were not empty, the test stops before it removes them.
      ASSERT_EQ(fs::file_size(home_ / "usage.sqlite-wal"), 0u) << "nothing would be lost";
      fs::remove(home_ / "usage.sqlite-wal");
      fs::remove(home_ / "usage.sqlite-shm");
    }
    makeHomeReadOnlyForOthers();
    for (const auto& args : std::vector<std::vector<std::string>>{{"report", "--json", "--daily"},
                                                                  {"report", "--json"}}) {
      SCOPED_TRACE(args.back());
      const auto result = vantry(args, kNobody);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(nlohmann::json::parse(result.out)["total"]["total"], 8000);
    }
    // The whole text is compared, not only the sums, so labels, order and names must also be the
    // same for both users.
    EXPECT_EQ(vantry({"report", "--json", "--daily"}, kNobody).out, before.out) << "same figures as the owner's";
  }
}

// A missing database is an empty history and no error: status 0 and one exact sentence. Reading
// must not leave a new database behind either.
TEST_F(ReportCommandTest, ReportWithoutADatabaseSaysThereIsNoTrafficAndCreatesNothing) {
  const auto result = vantry({"report", "--daily", "3"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "No traffic recorded in this range.\n");
  EXPECT_FALSE(fs::exists(home_ / "usage.sqlite"));
}

// Regression: a replay into a new home made its folders with the umask's 0755.
TEST_F(ReportCommandTest, AReplayMakesTheFoldersOfANewHomeTheUsersAlone) {
  // Neither of the two levels exists yet, so the program has to create both, and the loop below
  // checks the outer one as well as the home itself.
  const auto fresh = home_ / "new" / "home";
  // The first VANTRY_HOME of the environment is the one the program reads.
  extraEnvironment_.push_back("VANTRY_HOME=" + fresh.string());
  const auto replay = vantry({"replay", std::string(VANTRY_FIXTURES) + "/usage-log.csv"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  ASSERT_TRUE(fs::exists(fresh / "usage.sqlite")) << replay.err;
  for (const auto& folder : {home_ / "new", fresh}) {
    SCOPED_TRACE(folder.string());
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0700 and not
    // merely closed to others.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
}

TEST_F(ReportCommandTest, AFailedSaveIsReportedOnceAndNeverAsSuccess) {
  makeHomeReadOnlyForOthers();
  // Each of these edits is well formed, so saving is the one step that can fail, and the status is
  // 1 and not the 2 of a bad request.
  const std::vector<std::vector<std::string>> edits = {
      {"ignore-alerts", "proc:noisy"}, {"unignore-alerts", "proc:noisy"}, {"rule", "proc:x", "pause"},
      {"plan", "add", "Phone", "--cap", "20", "--wifi", "Phone"},
  };
  for (const auto& args : edits) {
    SCOPED_TRACE(args.front());
    const auto result = vantry(args, kNobody);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "") << "nothing claims success";
    EXPECT_NE(result.err.find("not saved"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Permission denied: Permission denied"), std::string::npos) << result.err;
    // One line break means one message: the failure is not reported a second time by an outer
    // layer.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

TEST_F(ReportCommandTest, AConfigurationFileThatMayNotBeReadIsNotReplacedByTheDefaults) {
  // Saved by the test's own user, so config.json holds a rule whose loss would be noticed at the
  // end.
  ASSERT_EQ(vantry({"rule", "proc:keep", "block"}).status, 0);
  runAsOthers();
  // Whoever may write a folder can rename over a file in it without being able to read that file.
  // The rights would therefore allow the replacement, and the rule survives only because the
  // program refuses.
  fs::permissions(home_, fs::perms::all);  // the folder is writable, the file is not readable
  const auto result = vantry({"ignore-alerts", "proc:noisy"}, kNobody);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("cannot read the configuration file"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(home_ / "config.json.bad"));
  EXPECT_NE(slurpFile(home_ / "config.json").find("proc:keep"), std::string::npos);
}

TEST_F(ReportCommandTest, BadReportRequestsExitWithStatusTwo) {
  // Among them are a day that does not exist, counts of zero, a range that ends before it starts,
  // two periods at once, a plan without `--monthly` and a plan that nobody added. Status 2 tells
  // such requests apart from the failures with status 1 above.
  const std::vector<std::vector<std::string>> cases = {
      {"report", "--hourly", "2025-02-30"}, {"report", "--daily", "0"},
      {"report", "--daily", "many"},        {"report", "--since", "2025-03-02", "--until", "2025-03-01"},
      {"report", "--hourly", "--daily"},    {"report", "--plan", "Phone"},
      {"report", "--monthly", "--plan", "Nothing"}, {"report", "--top", "0"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const auto result = vantry(args);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_TRUE(result.err.starts_with("vantry: ")) << result.err;
  }
}

}  // namespace
}  // namespace vantry::testing
