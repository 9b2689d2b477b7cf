// The dashboard's history over a real SQLite file: day and hour buckets, directions and
// limited networks apart, and hours that grow while the dashboard has them in memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "dashboard/MetricsText.hpp"
#include "dashboard/UsageHistory.hpp"
#include "store/UsageStore.hpp"

namespace vantry {
namespace {

// Traffic is written through store_ and read back through history_, two objects on the same
// database file, so the tests see what a reader gets while another part keeps writing.
class UsageHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("vantry-history-" + std::to_string(getpid()));
    // A run that crashed may have left a folder under the same process id, and its rows would add
    // to this test's sums.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    store_ = std::make_unique<UsageStore>(folder_ / "usage.sqlite");
    history_ = std::make_unique<UsageHistory>(folder_ / "usage.sqlite", Calendar::utc());
  }
  void TearDown() override {
    // Both objects are released by hand because members outlive TearDown, and the database should
    // be closed before its folder is deleted.
    history_.reset();
    store_.reset();
    std::filesystem::remove_all(folder_);
  }
  // A moment in March 2026 in UTC, so at(8, 23, 59) is one minute before 9 March begins. Plain
  // hour arithmetic works because UTC has no clock changes.
  static Date at(int day, int hour, int minute = 0) {
    return *Calendar::utc().midnight(2026, 3, day) + hour * 3600.0 + minute * 60.0;
  }
  // The name is the id without its first five characters, so "proc:firefox" is stored as
  // "firefox". An id shorter than that makes substr throw.
  void add(const std::string& id, std::uint64_t in, std::uint64_t out, Date when, bool limited = false) {
    store_->add(AppKey{id, id.substr(5), true, std::nullopt}, in, out, when, limited);
  }

  std::filesystem::path folder_;
  std::unique_ptr<UsageStore> store_;
  std::unique_ptr<UsageHistory> history_;
};

TEST_F(UsageHistoryTest, DailyTotalsKeepDirectionsAndLimitedNetworksApart) {
  add("proc:firefox", 1000, 100, at(8, 9));
  add("proc:firefox", 500, 50, at(8, 23, 59), true);
  add("proc:curl", 7, 3, at(10, 1));
  add("proc:curl", 1, 1, at(1, 12));  // outside a 3-day range

  // Three days ending on 10 March are the 8th, 9th and 10th, so the traffic of 1 March must not
  // appear.
  const auto answer = history_->daily(at(10, 12), 3, std::nullopt);
  ASSERT_EQ(answer["series"].size(), 3u);
  EXPECT_EQ(answer["series"][0]["label"], "2026-03-08");
  // The limited bytes are part of the total, not beside it: 1000 + 500 = 1500, of which 500 are
  // limited.
  EXPECT_EQ(answer["series"][0]["rx"], 1500);
  EXPECT_EQ(answer["series"][0]["tx"], 150);
  EXPECT_EQ(answer["series"][0]["rxLimited"], 500);
  EXPECT_EQ(answer["series"][0]["txLimited"], 50);
  // A day without traffic still has its entry, with zeros, so the series has no gaps.
  EXPECT_EQ(answer["series"][1]["rx"], 0);
  EXPECT_EQ(answer["series"][2]["rx"], 7);
  EXPECT_EQ(answer["sum"]["rx"], 1507);

  ASSERT_EQ(answer["apps"].size(), 2u);
  EXPECT_EQ(answer["apps"][0]["id"], "proc:firefox");
  EXPECT_EQ(answer["apps"][0]["name"], "firefox");
  EXPECT_EQ(answer["apps"][1]["id"], "proc:curl");
  EXPECT_EQ(answer["apps"][1]["rx"], 7);  // the day before the range is left out

  // With an application given, the sums cover it alone and the answer has no list of applications.
  const auto one = history_->daily(at(10, 12), 3, "proc:curl");
  EXPECT_EQ(one["sum"]["rx"], 7);
  EXPECT_FALSE(one.contains("apps"));
}

TEST_F(UsageHistoryTest, HourlyAnswerCoversEveryHourOfTheChosenDay) {
  add("proc:firefox", 10, 1, at(9, 0, 30));
  add("proc:curl", 20, 2, at(9, 0, 45), true);
  add("proc:curl", 40, 4, at(9, 23, 10));
  // Ten minutes past the next midnight, so these 80 bytes belong to another day and to neither sum
  // below.
  add("proc:curl", 80, 8, at(10, 0, 10));

  for (const std::optional<std::string>& app : {std::optional<std::string>(), std::optional<std::string>("proc:curl")}) {
    SCOPED_TRACE(app.value_or("total"));
    // The day is chosen by a moment inside it: 15:00 on the 9th still gives all 24 hours from
    // midnight.
    const auto answer = history_->hourly(at(10, 12), at(9, 15), app);
    ASSERT_EQ(answer["series"].size(), 24u);
    // Both applications share the first hour: 10 + 20 = 30 together, 20 for curl alone.
    EXPECT_EQ(answer["series"][0]["rx"], app ? 20 : 30);
    EXPECT_EQ(answer["series"][0]["rxLimited"], 20);
    EXPECT_EQ(answer["series"][23]["rx"], 40);
    EXPECT_EQ(answer["sum"]["rx"], app ? 60 : 70);
  }
}

TEST_F(UsageHistoryTest, HoursThatGrowAfterAnAnswerAreCountedOnce) {
  add("proc:curl", 100, 10, at(10, 11, 50));
  add("proc:curl", 100, 10, at(10, 12, 5));
  EXPECT_EQ(history_->daily(at(10, 12, 6), 1, std::nullopt)["sum"]["rx"], 200);

  // The companion keeps adding to the current hour, then the next one begins.
  add("proc:curl", 5, 0, at(10, 12, 30));
  // The 12 o'clock hour was already in the last answer with 100 bytes. It now holds 105 and has to
  // replace that figure: 100 + 105 = 205.
  EXPECT_EQ(history_->daily(at(10, 12, 31), 1, std::nullopt)["sum"]["rx"], 205);
  add("proc:curl", 5, 0, at(10, 12, 59));
  add("proc:curl", 1, 0, at(10, 13, 1));
  // The last 5 bytes of the 12 o'clock hour came after the previous answer, and a new hour has
  // begun since. An hour kept as finished too early would lose them: 205 + 5 + 1 = 211.
  EXPECT_EQ(history_->daily(at(10, 13, 2), 1, std::nullopt)["sum"]["rx"], 211);
  add("proc:curl", 1, 0, at(10, 15, 0));
  // Nothing was added between 14:00 and 15:00, and the empty hour must not upset the count.
  EXPECT_EQ(history_->daily(at(10, 15, 1), 1, std::nullopt)["sum"]["rx"], 212);

  // The totals by application come from the same history object after its daily answers, and must
  // agree with them.
  const auto totals = history_->appTotals(at(10, 15, 2));
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].bytes.rx, 212u);
  EXPECT_EQ(totals[0].bytes.tx, 20u);
}

TEST(MetricsTextTest, CountersSplitByDirectionAndLimitedAddUpToTheTraffic) {
  MetricsInputs inputs;
  TrafficCell bytes;
  bytes.add(1000, 100, false);
  bytes.add(300, 30, true);
  inputs.apps.push_back({"proc:we\"ird", "line\nbreak\\", bytes});
  inputs.plans.push_back(PlanUsage(DataPlan("P1", "Home", 100, 1, PlanAttachment::wifi("Home")),
                                   PlanCycle(Date(0), Date(86400)), 42, 42, 0, {}, std::nullopt, true, 3, 0));
  inputs.enforcing = true;
  inputs.reason = RestrictionReason::hotspot;
  inputs.countingDegraded = true;
  const std::string text = metricsText(inputs);

  // Inside a label value a quote gets a backslash before it, a line break becomes a backslash and
  // an n, and a backslash is doubled.
  const std::string labels = "app_id=\"proc:we\\\"ird\",name=\"line\\nbreak\\\\\"";
  // The explicit strings give the list's elements one type, which the loop needs to deduce it. The
  // line break ending each sample keeps 30 from matching 300.
  for (const auto& line : {
           "vantry_app_bytes_total{" + labels + ",direction=\"rx\",limited=\"true\"} 300\n",
           "vantry_app_bytes_total{" + labels + ",direction=\"rx\",limited=\"false\"} 1000\n",
           "vantry_app_bytes_total{" + labels + ",direction=\"tx\",limited=\"true\"} 30\n",
           "vantry_app_bytes_total{" + labels + ",direction=\"tx\",limited=\"false\"} 100\n",
           std::string("vantry_plan_used_bytes{plan_id=\"P1\",name=\"Home\",counted_by=\"machine\"} 42\n"),
           std::string("vantry_plan_cap_bytes{plan_id=\"P1\",name=\"Home\",counted_by=\"machine\"} 100000000000\n"),
           std::string("vantry_limits_on 1\n"),
           std::string("vantry_limits_reason{reason=\"hotspot\"} 1\n"),
           std::string("vantry_limits_reason{reason=\"manual\"} 0\n"),
           std::string("vantry_filter_running 0\n"),
           std::string("vantry_counting_degraded 1\n"),
           std::string("# TYPE vantry_app_bytes_total counter\n"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vantry
