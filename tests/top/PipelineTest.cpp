// The pipeline end to end: a real usage store file, a real rule engine and pause ledger
// with a fake process control, attribution over a fake process table, and a manual clock
// in a fixed time zone.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "Pipeline.hpp"
#include "SmallFilesystem.hpp"
#include "enforcement/RuleEngine.hpp"
#include "filter/PolicyBuilder.hpp"
#include "sampling/AppAttribution.hpp"
#include "store/DestinationHistory.hpp"
#include "store/UsageStore.hpp"

namespace vantry {
namespace {

// A process table in memory that a test can edit while the attribution sharing it reads it. One
// mutex guards the three maps, and lookups return copies, so an answer stays usable after its
// entry is removed.
class FakeProcesses final : public ProcessInfoSource {
 public:
  // Adding a pid again replaces its entry. The default uid of 1000 matches the UserScope{1000}
  // used by the last test, so a process added without a uid belongs to that user.
  void add(std::int32_t pid, std::string path, std::uint32_t uid = 1000) {
    std::lock_guard lock(mutex_);
    processes_[pid] = {std::move(path), uid};
  }
  void remove(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    processes_.erase(pid);
  }
  void addBundle(std::string path, BundleInfo info) {
    std::lock_guard lock(mutex_);
    bundles_[std::move(path)] = std::move(info);
  }

  // The map hands the pids out in ascending order, whatever order a test added them in.
  std::vector<std::int32_t> allPids() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::int32_t> pids;
    for (const auto& [pid, process] : processes_) pids.push_back(pid);
    return pids;
  }
  std::optional<std::string> executablePath(std::int32_t pid) const override {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.path;
  }
  // Answers nothing for every pid, so attribution gets no help from a responsible process here.
  std::optional<std::int32_t> responsiblePid(std::int32_t) const override { return std::nullopt; }
  std::optional<std::uint32_t> ownerUid(std::int32_t pid) const override {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.uid;
  }
  // Matches the whole string: the entry for /Applications/Foo.app is not found under the path of
  // an executable inside it, so the caller has to ask with the bundle's own path.
  std::optional<BundleInfo> bundleInfo(const std::string& appPath) const override {
    std::lock_guard lock(mutex_);
    auto it = bundles_.find(appPath);
    if (it == bundles_.end()) return std::nullopt;
    return it->second;
  }
  void addUnit(std::string cgroup, LaunchedApp app) {
    std::lock_guard lock(mutex_);
    units_[std::move(cgroup)] = std::move(app);
  }
  // An exact match on the full cgroup path, so a sample has to carry the very string given to
  // addUnit.
  std::optional<LaunchedApp> launchedAppInCgroup(const std::string& path) const override {
    std::lock_guard lock(mutex_);
    auto it = units_.find(path);
    if (it == units_.end()) return std::nullopt;
    return it->second;
  }

 private:
  struct Process {
    std::string path;
    std::uint32_t uid;
  };
  std::map<std::string, LaunchedApp> units_;  // by cgroup path
  // Mutable because the const queries lock it too.
  mutable std::mutex mutex_;
  std::map<std::int32_t, Process> processes_;
  std::map<std::string, BundleInfo> bundles_;
};

// Records what the engine asks for; the processes themselves stay in the fake table.
class RecordingControl final : public ProcessControl {
 public:
  // Reports ok for any pid, in the table or not, so the engine sees every stop and resume succeed.
  SignalResult stop(pid_t pid) override {
    std::lock_guard lock(mutex_);
    stops.push_back(pid);
    return SignalResult::ok;
  }
  SignalResult resume(pid_t pid) override {
    std::lock_guard lock(mutex_);
    resumes.push_back(pid);
    return SignalResult::ok;
  }
  // Accepts the request without ending anything: the processes stay in FakeProcesses and isRunning
  // goes on answering true, so an application asked to quit still looks open.
  bool requestQuit(const std::string& appID) override {
    std::lock_guard lock(mutex_);
    quits.push_back(appID);
    return true;
  }
  bool isRunning(const std::string&) override { return true; }
  void launch(const std::string& appID) override {
    std::lock_guard lock(mutex_);
    launches.push_back(appID);
  }

  std::mutex mutex_;
  // These lists grow in call order and are not cleared between steps, so an expectation on them
  // covers all calls since SetUp. The tests read them without the mutex, once the pipeline call
  // has returned.
  std::vector<pid_t> stops, resumes;
  std::vector<std::string> quits, launches;
};

// Every step succeeds at once, so what the engine does after a failed step plays no part in these
// tests.
class SucceedingSteps final : public StepRunning {
 public:
  StepOutcome run(const Step&) override { return StepOutcome::succeeded(); }
};

// Decimal, not 1,048,576: the notices expected below print 100 * MB as "100 MB" and 2'000 * MB as
// "2.0 GB".
constexpr std::uint64_t MB = 1'000'000;
// The two conditions differ in their second flag alone. With it set, a session starts with the
// reason lowDataMode; without it, the session runs out after the grace.
const NetworkCondition kConstrained{true, true, false, {}};
const NetworkCondition kFree{true, false, false, {}};

// Wires a Pipeline to real and fake parts that each test can also reach directly: it moves clock_,
// edits processes_, writes to store_ and reads control_. Time stands still unless a test moves the
// clock, so every age, rate and grace below is exact.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vantry-pipeline-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The folder name holds the pid and the test name, which keeps parallel runs apart. A pid can
    // come round again, so whatever an earlier run left under the same name goes first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Has to come before the clock is made, because at() reads calendar_. With the initial UTC
    // calendar the start would be 12:00 UTC, which is 13:00 in Berlin on that day.
    calendar_ = *Calendar::make("Europe/Berlin");
    clock_ = std::make_shared<ManualClock>(at(2026, 3, 10, 12, 0));
    processes_ = std::make_shared<FakeProcesses>();
    processes_->addBundle("/Applications/Foo.app", {"com.example.foo", "Foo"});
    // Pids 10 and 11 run from the same bundle and count as one application, com.example.foo. Pid
    // 20 has no bundle and becomes proc:bar, named after its executable.
    processes_->add(10, "/Applications/Foo.app/Contents/MacOS/Foo");
    processes_->add(11, "/Applications/Foo.app/Contents/MacOS/Helper");
    processes_->add(20, "/usr/bin/bar");
    attribution_ = std::make_shared<AppAttribution>(processes_);
    store_ = std::make_shared<UsageStore>(dir_ / "usage.sqlite");
    control_ = std::make_shared<RecordingControl>();
    // The ledger and the engine share control_, so stops and resumes asked for by either end up in
    // the same lists.
    ledger_ = std::make_shared<PauseLedger>(dir_ / "ledger", control_, getpid(), nullptr);
    engine_ = std::make_shared<RuleEngine>(control_, ledger_, std::make_shared<SucceedingSteps>(), 10,
                                           nullptr);
  }
  void TearDown() override {
    // The pipeline goes first because it shares the engine; after that engine_.reset() can drop
    // the last reference. Both are let go before the folder with the store and ledger files is
    // removed.
    pipeline_.reset();
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Adds elapsed seconds to local midnight: 13:10 is midnight plus 46,800 plus 600 seconds. On a
  // day when the clocks change, hours after the change would come out shifted by one, so pick
  // other days, as the tests here do.
  Date at(int y, int m, int d, int hour, int minute, int second = 0) const {
    return *calendar_.midnight(y, m, d) + hour * 3600.0 + minute * 60.0 + second;
  }

  // Takes the parts as they are at the time of the call, so a test that swaps store_ or
  // attribution_ has to do so first. A second call destroys the earlier pipeline and leaves
  // references to it dangling.
  Pipeline& pipeline(Config config = Config(), std::optional<std::string> own = std::nullopt) {
    // A local copy for the calendar callback to capture by value, so later changes to calendar_ do
    // not reach a pipeline already built.
    Calendar calendar = calendar_;
    pipeline_ = std::make_unique<Pipeline>(
        attribution_, store_, engine_, std::move(config), clock_,
        [this](const std::string& id) -> std::optional<std::string> {
          // Counts each lookup by id and finds no name, which lets a test see both the fallback
          // name and how often the pipeline asked.
          ++resolverCalls_[id];
          return std::nullopt;
        },
        std::move(own), [calendar] { return calendar; });
    return *pipeline_;
  }

  // Reads the store itself from the beginning of time, so usage the pipeline still holds unsaved
  // is not included. An application without records gives 0, the same as one recorded with no
  // bytes.
  std::uint64_t stored(const std::string& id, TrafficScope scope) {
    auto totals = store_->totals(Date(0), scope);
    return totals.contains(id) ? totals[id] : 0;
  }

  // The result points into snapshot.rows and lives no longer than the snapshot, so keep the
  // snapshot in a variable while using it. Null means the application has no row.
  static const AppRow* row(const PipelineSnapshot& snapshot, const std::string& id) {
    auto it = std::find_if(snapshot.rows.begin(), snapshot.rows.end(),
                           [&](const AppRow& r) { return r.id == id; });
    return it == snapshot.rows.end() ? nullptr : &*it;
  }

  // The cap is the daily one, as the DailyCap test shows with its notice "for today"; a per-cycle
  // cap is set on the rule's cycleCapBytes instead.
  static AppRule rule(LimitAction action, std::optional<std::uint64_t> cap = std::nullopt) {
    return AppRule(action, false, std::nullopt, std::nullopt, cap);
  }

  std::filesystem::path dir_;
  Calendar calendar_ = Calendar::utc();
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<FakeProcesses> processes_;
  std::shared_ptr<AppAttribution> attribution_;
  std::shared_ptr<UsageStore> store_;
  std::shared_ptr<RecordingControl> control_;
  std::shared_ptr<PauseLedger> ledger_;
  std::shared_ptr<RuleEngine> engine_;
  std::unique_ptr<Pipeline> pipeline_;
  std::map<std::string, int> resolverCalls_;
};

// A block is counted under the state in force before it arrived, not the one its own call ends in.
// The byte counts all differ, so the two sums at the end tell which blocks were counted as
// restricted.
TEST_F(PipelineTest, RestrictedFlagIsTheStateThePreviousOperationLeft) {
  Pipeline& p = pipeline();
  const std::string bar = "proc:bar";
  // Moves the clock before each block so that no two blocks share a time. This second also counts
  // towards the grace: the 300-byte block comes 31 seconds after the network turned free.
  auto block = [&](std::uint64_t bytes) {
    clock_->advance(1);
    return p.handle(std::vector<ProcessSample>{{20, "bar", bytes, 0}});
  };

  EXPECT_FALSE(block(100).enforcing);
  auto limited = p.handle(kConstrained);
  EXPECT_TRUE(limited.enforcing);
  EXPECT_EQ(limited.sessionID, 1);
  EXPECT_EQ(limited.reason, RestrictionReason::lowDataMode);
  block(200);  // restricted

  p.handle(kFree);
  clock_->advance(30);
  // The grace runs out inside this call, but the block happened while the session was on.
  EXPECT_FALSE(block(300).enforcing);
  block(400);  // unrestricted

  // The network is still constrained here, so it is the manual switch alone that suspends the
  // limits.
  p.handle(kConstrained);
  EXPECT_FALSE(p.setManual(false).enforcing) << "suspended";
  block(500);  // unrestricted

  EXPECT_TRUE(p.setManual(true).enforcing);
  EXPECT_FALSE(p.shutdown().enforcing);
  EXPECT_FALSE(p.handle(kConstrained).enforcing) << "shutdown is for good";
  auto after = block(600);
  EXPECT_FALSE(after.enforcing);
  EXPECT_EQ(after.sessionID, std::nullopt);

  // Restricted are the blocks of 200 and 300 bytes, together 500. The total takes in all six
  // blocks, 100 + 200 + 300 + 400 + 500 + 600 = 2100, so usage is still recorded after shutdown.
  EXPECT_EQ(stored(bar, TrafficScope::restrictedOnly), 500u);
  EXPECT_EQ(stored(bar, TrafficScope::all), 2100u);
}

// A rate needs two blocks: it is the bytes of the newer block divided by the seconds since the one
// before. The manual clock makes that gap exact.
TEST_F(PipelineTest, OneDeltaPerApplicationAndRatesOverTheGapBetweenBlocks) {
  Config config;
  config.rules["proc:bar"] = AppRule();
  Pipeline& p = pipeline(config);

  // Both processes of Foo go into one delta, 100 + 50 + 30 + 20 = 200 bytes. bar is listed with
  // zero bytes, which must not create a record in the store.
  auto first = p.handle(std::vector<ProcessSample>{
      {10, "Foo", 100, 50}, {11, "Helper", 30, 20}, {20, "bar", 0, 0}});
  EXPECT_EQ(first.sampleBytes, 200u);
  auto known = store_->knownApps();
  ASSERT_EQ(known.size(), 1u) << "an application that moved nothing is not recorded";
  EXPECT_EQ(known[0], (AppKey{"com.example.foo", "Foo", false, "/Applications/Foo.app"}));
  EXPECT_EQ(stored("com.example.foo", TrafficScope::all), 200u);
  ASSERT_NE(row(first, "com.example.foo"), nullptr);
  EXPECT_EQ(row(first, "com.example.foo")->rate, 0) << "one block gives no rate";

  // Foo moves 1000 bytes over a gap of 2 seconds, hence the rate of 500, and today is 200 + 1000 =
  // 1200.
  clock_->advance(2);
  auto second = p.handle(std::vector<ProcessSample>{{10, "Foo", 1000, 0}, {20, "bar", 0, 0}});
  EXPECT_EQ(second.sampleBytes, 1000u);
  EXPECT_FALSE(second.samplingStalled);
  ASSERT_EQ(second.rows.size(), 2u);
  EXPECT_EQ(second.rows[0].id, "com.example.foo");
  EXPECT_EQ(second.rows[0].rate, 500);
  EXPECT_EQ(second.rows[0].today, 1200u);
  EXPECT_TRUE(second.rows[0].isRunning);
  EXPECT_EQ(second.rows[1].id, "proc:bar");
  EXPECT_EQ(second.rows[1].rate, 0);

  // A gap of 21 seconds without a block counts as stalled, while the 2 seconds above did not. The
  // tick brings no block of its own, hence the 0 sample bytes.
  clock_->advance(21);
  auto stalled = p.tick();
  EXPECT_TRUE(stalled.samplingStalled);
  EXPECT_EQ(stalled.sampleBytes, 0u);
  EXPECT_EQ(row(stalled, "com.example.foo")->rate, 0) << "a stalled source shows no rate";
}

TEST_F(PipelineTest, DestinationsAreKeptPerApplicationUntilRecordingIsTurnedOff) {
  Config config;
  // Room for one named host per application and hour; Foo and bar each get to keep one, so the
  // bound is not shared between them.
  config.destinationsPerHour = 1;
  Pipeline& p = pipeline(config);
  // Sums the destinations into the sample's own byte counts, so that usage and destination history
  // describe the same traffic.
  auto sample = [](std::int32_t pid, const char* name, std::vector<DestinationBytes> destinations) {
    std::uint64_t in = 0, out = 0;
    for (const auto& destination : destinations) {
      in += destination.bytesIn;
      out += destination.bytesOut;
    }
    ProcessSample result(pid, name, in, out);
    result.destinations = std::move(destinations);
    return result;
  };
  // Two processes of one application to one host are summed; an unnamed address is its own
  // host; beyond the bound the rest is "other".
  auto snapshot = p.handle(std::vector<ProcessSample>{
      sample(10, "Foo", {{"192.0.2.7", "video.test", 100, 10}}), sample(11, "Helper", {{"192.0.2.8", "video.test", 50, 0}}),
      sample(20, "bar", {{"192.0.2.9", "", 7, 1}, {"192.0.2.10", "", 1, 0}})});
  EXPECT_EQ(snapshot.storeError, std::nullopt);
  DestinationHistory history(*store_);
  // History is kept by the hour, so the expected time is rounded down to a full one. Berlin is a
  // whole number of hours from UTC, which makes this a local full hour too.
  const Date hour(std::floor(clock_->now().seconds / 3600) * 3600);
  EXPECT_EQ(history.destinations(Date(0), clock_->now() + 1, std::nullopt),
            (std::vector<DestinationRecord>{{"com.example.foo", hour, false, "video.test", 150, 10},
                                            {"proc:bar", hour, false, "", 1, 0},
                                            {"proc:bar", hour, false, "192.0.2.9", 7, 1}}));

  // The pipeline has its own copy of the configuration, so the change takes effect through
  // setConfig. History is checked after one more block, which proves both that the old entries are
  // gone and that no new ones were added.
  config.recordDestinations = false;
  p.setConfig(config);
  p.handle(std::vector<ProcessSample>{sample(10, "Foo", {{"192.0.2.7", "video.test", 5, 5}})});
  EXPECT_TRUE(history.destinations(Date(0), clock_->now() + 1, std::nullopt).empty());
  // The first block gave Foo 100 + 10 + 50 = 160 bytes and the second 5 + 5, which makes 170.
  EXPECT_EQ(stored("com.example.foo", TrafficScope::all), 170u) << "usage itself is kept as ever";
}

TEST_F(PipelineTest, AnExitedHelpersBytesGoToTheApplicationOfTheCgroupItRanIn) {
  const std::string unit = "/user.slice/app-org.example.Viewer-3.scope";
  processes_->addUnit(unit, {"org.example.Viewer", "Viewer", std::nullopt});
  Pipeline& p = pipeline(Config());
  // Neither 77 nor 78 is in the process table, as if both had exited before the sample came in.
  // The cgroup carried by the sample is what leads 77 to the Viewer; 78 has none and falls back to
  // its name.
  auto snapshot = p.handle(std::vector<ProcessSample>{{77, "curl", 500, 20, unit}, {78, "curl", 1, 2}});
  EXPECT_EQ(stored("org.example.Viewer", TrafficScope::all), 520u);
  EXPECT_EQ(stored("proc:curl", TrafficScope::all), 3u) << "a helper of no application keeps its own id";
  EXPECT_NE(row(snapshot, "org.example.Viewer"), nullptr);
}

// Three things make the pipeline read its totals again: their age, an operation other than tick,
// and a change of day. Each is tried with usage the pipeline could not have learned of in any
// other way.
TEST_F(PipelineTest, TotalsAreRefreshedWhenStaleForcedOrOnANewDay) {
  const AppKey other{"com.example.other", "Other", false, std::nullopt};
  Pipeline& p = pipeline();
  // A missing row counts as 0, since the application has none until the totals first include it.
  auto todayOf = [&](const PipelineSnapshot& s) { return row(s, other.id) ? row(s, other.id)->today : 0; };

  p.tick();
  store_->add(other, 100, 0, clock_->now(), false);  // written behind the pipeline's back
  clock_->advance(59);
  EXPECT_EQ(todayOf(p.tick()), 0u) << "totals younger than 60 s are reused";
  clock_->advance(1);
  EXPECT_EQ(todayOf(p.tick()), 100u);
  store_->add(other, 50, 0, clock_->now(), false);
  clock_->advance(1);
  EXPECT_EQ(todayOf(p.setManual(false)), 150u) << "operations other than tick force a refresh";

  // Far more than 60 seconds have passed, so this tick refreshes the totals and starts their age
  // anew at 23:59:30.
  clock_->set(at(2026, 3, 10, 23, 59, 30));
  p.tick();
  store_->add(other, 25, 0, clock_->now(), false);
  clock_->set(at(2026, 3, 10, 23, 59, 50));
  EXPECT_EQ(todayOf(p.tick()), 150u);
  // The totals are 40 seconds old here and would be reused on the same day, so it is the date that
  // forces the refresh. The bytes of 10 March leave today but stay in the week: 100 + 50 + 25 =
  // 175.
  clock_->set(at(2026, 3, 11, 0, 0, 10));
  auto nextDay = p.tick();
  ASSERT_NE(row(nextDay, other.id), nullptr);
  EXPECT_EQ(row(nextDay, other.id)->today, 0u) << "the first tick after midnight recomputes";
  EXPECT_EQ(row(nextDay, other.id)->week, 175u);
}

// A quit rule with a daily cap is hidden from the engine until the cap is reached, while the rows
// go on showing the rule as the user set it. bar's cap of 1 byte sits on a block rule and must
// change nothing.
TEST_F(PipelineTest, DailyCapHoldsTheQuitBackUntilReachedAndForgetsItNextDay) {
  Config config;
  config.rules["com.example.foo"] = rule(LimitAction::quit, 100 * MB);
  config.rules["proc:bar"] = rule(LimitAction::block, 1);
  Pipeline& p = pipeline(config);
  p.handle(kConstrained);

  clock_->advance(2);
  auto below = p.handle(std::vector<ProcessSample>{{10, "Foo", 99 * MB, 0}, {20, "bar", 5, 0}});
  EXPECT_TRUE(below.cappedApps.empty()) << "a block rule's cap is not a daily cap";
  EXPECT_TRUE(below.capReached.empty());
  EXPECT_EQ(row(below, "com.example.foo")->action, LimitAction::quit) << "rows keep the configured action";
  EXPECT_TRUE(control_->quits.empty()) << "below its cap the engine sees no quit rule";

  // 99 MB and 1 MB make exactly 100 MB, so meeting the cap is enough; it need not be exceeded.
  clock_->advance(2);
  auto reached = p.handle(std::vector<ProcessSample>{{10, "Foo", 1 * MB, 0}});
  EXPECT_EQ(reached.cappedApps, (std::set<std::string>{"com.example.foo"}));
  EXPECT_EQ(reached.capReached, (std::vector<std::string>{"com.example.foo"}));
  ASSERT_EQ(reached.capNotices.size(), 1u);
  EXPECT_EQ(reached.capNotices[0].body,
            "Foo reached its 100 MB for today on limited networks. Vantry asked it to quit.");
  EXPECT_EQ(reached.capNoticed, (std::set<std::string>{"com.example.foo"}));
  EXPECT_EQ(control_->quits, (std::vector<std::string>{"com.example.foo"}));
  ASSERT_TRUE(engine_->quitState("com.example.foo").has_value());

  // capReached reports the crossing in one snapshot, whereas capNoticed remembers it for the
  // following ones.
  clock_->advance(1);
  auto again = p.tick();
  EXPECT_TRUE(again.capReached.empty()) << "each crossing is reached once";
  EXPECT_EQ(again.capNoticed, (std::set<std::string>{"com.example.foo"}));

  // Today's usage starts from zero at midnight, which puts Foo below its cap again. The engine
  // then has to drop its quit state, or the old quit would carry over into the new day.
  clock_->set(at(2026, 3, 11, 0, 0, 5));
  auto nextDay = p.tick();
  EXPECT_TRUE(nextDay.cappedApps.empty());
  EXPECT_FALSE(engine_->quitState("com.example.foo").has_value()) << "the earlier quit is forgotten";
}

TEST_F(PipelineTest, PruningDropsUsageOlderThan90DaysAtMostOncePerDay) {
  const AppKey old{"com.example.old", "Old", false, std::nullopt};
  const double day = 86400;
  // One record on each side of the 90 days: the 100 bytes are 91 days old and go, the 7 bytes are
  // 80 days old and stay.
  store_->add(old, 100, 0, clock_->now() - 91 * day, false);
  store_->add(old, 7, 0, clock_->now() - 80 * day, false);
  Pipeline& p = pipeline();
  p.tick();
  EXPECT_EQ(stored(old.id, TrafficScope::all), 7u) << "the first operation prunes";

  store_->add(old, 100, 0, clock_->now() - 91 * day, false);
  // One second short of a day since the last pruning, so the old record just written survives: 7 +
  // 100 = 107. The next second completes the day, and the kept record, now 81 days old, is still
  // within bounds.
  clock_->advance(day - 1);
  p.tick();
  EXPECT_EQ(stored(old.id, TrafficScope::all), 107u) << "not again within a day";
  clock_->advance(1);
  p.tick();
  EXPECT_EQ(stored(old.id, TrafficScope::all), 7u);
}

TEST_F(PipelineTest, WithoutAnyTotalsCapsStillDecideButNothingIsReached) {
  Config config;
  config.rules["com.example.foo"] = rule(LimitAction::quit);
  config.rules["com.example.foo"].dailyCapBytes = 0;  // a cap of 0 caps at once
  Pipeline& p = pipeline(config);
  // Every totals computation fails from the start.
  sqlite3* other = nullptr;
  // A second connection removes the table behind the store's back. The store opened in SetUp stays
  // open, and its later queries fail.
  ASSERT_EQ(sqlite3_open((dir_ / "usage.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "DROP TABLE usage", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  // A cap of 0 is reached whatever the usage, so it can be decided without totals. A crossing
  // needs a usage figure, so capReached stays empty.
  const auto snapshot = p.setManual(true);
  EXPECT_TRUE(snapshot.storeError.has_value());
  EXPECT_EQ(snapshot.cappedApps, (std::set<std::string>{"com.example.foo"}));
  EXPECT_EQ(control_->quits, (std::vector<std::string>{"com.example.foo"})) << "the engine sees the quit rule";
  clock_->advance(1);
  EXPECT_TRUE(p.tick().capReached.empty()) << "no crossing is known without totals";
}

TEST_F(PipelineTest, StoreFailureWhileRecordingStillAnswersAFullSnapshot) {
  Pipeline& p = pipeline();
  p.handle(std::vector<ProcessSample>{{10, "Foo", 100, 0}});

  // A second connection holds the write lock, so recording waits out the busy timeout.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "usage.sqlite").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock but lets other connections read, so recording fails
  // while stored totals stay readable. The wait for the lock passes in real time and does not move
  // the manual clock.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  clock_->advance(2);
  auto failed = p.handle(std::vector<ProcessSample>{{10, "Foo", 700, 0}});
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_EQ(failed.storeError, "UsageStore SQLite error 5: database is locked");
  EXPECT_EQ(failed.sampleBytes, 700u);
  EXPECT_EQ(failed.unsavedBytes, 700u);
  ASSERT_NE(row(failed, "com.example.foo"), nullptr);
  // The rows add unsaved usage to stored usage, 100 + 700 = 800, and the rate is 700 bytes over 2
  // seconds.
  EXPECT_EQ(row(failed, "com.example.foo")->today, 800u);
  EXPECT_EQ(row(failed, "com.example.foo")->rate, 350);

  clock_->advance(2);
  auto recovered = p.handle(std::vector<ProcessSample>{{10, "Foo", 1, 0}});
  EXPECT_EQ(recovered.storeError, std::nullopt);
  EXPECT_EQ(row(recovered, "com.example.foo")->today, 801u);
  // The block that succeeds also writes the 700 bytes kept from the failed one: 100 + 700 + 1 =
  // 801, now in the store itself and not just in the row.
  EXPECT_EQ(stored("com.example.foo", TrafficScope::all), 801u);
}

TEST_F(PipelineTest, UsageRefusedByAFullDiskIsKeptAndWrittenInItsHoursOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
  std::filesystem::create_directories(dir_ / "data");
  testing::SmallFilesystem disk(dir_ / "data", 512 * 1024);
  // Replaces the store from SetUp with one on the small disk. This has to happen before
  // pipeline(), which takes store_ as it finds it.
  store_ = std::make_shared<UsageStore>(disk.path() / "usage.sqlite");
  Pipeline& p = pipeline();
  const std::string foo = "com.example.foo";
  clock_->set(at(2026, 3, 10, 12, 0));
  ASSERT_EQ(p.handle(std::vector<ProcessSample>{{10, "Foo", 100, 0}}).storeError, std::nullopt);

  disk.fill();
  clock_->set(at(2026, 3, 10, 12, 30));
  // Unsaved are Foo's 1000 and bar's 50 bytes, 1050 in all. Foo's row adds the 100 stored earlier
  // to its 1000.
  auto first = p.handle(std::vector<ProcessSample>{{10, "Foo", 1000, 0}, {20, "bar", 0, 50}});
  ASSERT_TRUE(first.storeError.has_value());
  EXPECT_NE(first.storeError->find("full"), std::string::npos) << *first.storeError;
  EXPECT_EQ(first.recordingError, first.storeError);
  EXPECT_EQ(first.unsavedBytes, 1050u);
  ASSERT_NE(row(first, foo), nullptr);
  EXPECT_EQ(row(first, foo)->today, 1100u) << "kept usage counts in the rows";

  // Crosses into the next hour while the disk is still full, so the kept usage now spans two
  // hours: 1050 + 2000 = 3050 bytes.
  clock_->set(at(2026, 3, 10, 13, 10));
  EXPECT_EQ(p.handle(std::vector<ProcessSample>{{10, "Foo", 2000, 0}}).unsavedBytes, 3050u);
  // The failure stays reported by snapshots that did not write anything themselves.
  clock_->advance(5);
  // storeError speaks of the current call, which wrote nothing and so did not fail. recordingError
  // lasts until recording works again.
  auto ticked = p.tick();
  EXPECT_EQ(ticked.storeError, std::nullopt);
  EXPECT_EQ(ticked.recordingError, first.storeError);
  EXPECT_EQ(ticked.unsavedBytes, 3050u);

  disk.drain();
  clock_->set(at(2026, 3, 10, 13, 20));
  auto recovered = p.handle(std::vector<ProcessSample>{{10, "Foo", 1, 0}});
  EXPECT_EQ(recovered.storeError, std::nullopt);
  EXPECT_EQ(recovered.recordingError, std::nullopt);
  EXPECT_EQ(recovered.unsavedBytes, 0u);
  EXPECT_EQ(row(recovered, foo)->today, 3101u);

  // Each block's bytes sit in the hour they were used in.
  const auto fromOne = store_->totals(at(2026, 3, 10, 13, 0));
  // The 2000 bytes of 13:10 and the 1 byte of 13:20 count from one o'clock. The 1050 bytes of
  // 12:30 must not, although they too were written at 13:20.
  EXPECT_EQ(fromOne.at(foo), 2001u);
  EXPECT_FALSE(fromOne.contains("proc:bar"));
  EXPECT_EQ(stored(foo, TrafficScope::all), 3101u);
  EXPECT_EQ(stored("proc:bar", TrafficScope::all), 50u);
  // Written once: another block does not write the kept usage again.
  clock_->advance(1);
  p.handle(std::vector<ProcessSample>{{10, "Foo", 1, 0}});
  EXPECT_EQ(stored(foo, TrafficScope::all), 3102u);
  // Shut down and let go while disk is still in scope: as a local it is destroyed before TearDown
  // runs, and open files keep a mounted filesystem busy.
  p.shutdown();
  pipeline_.reset();
  store_.reset();
}

TEST_F(PipelineTest, ShutdownContinuesPausedProcessesAndTellsTheEngineEveryTime) {
  Config config;
  config.rules["com.example.foo"] = rule(LimitAction::pause);
  Pipeline& p = pipeline(config);
  auto paused = p.handle(kConstrained);
  ASSERT_EQ(row(paused, "com.example.foo")->status, AppStatus::paused());
  // Foo has two processes and the rule stops both, yet the snapshot reports one event for the
  // application. Shutdown has to resume the same two pids.
  EXPECT_EQ(control_->stops, (std::vector<pid_t>{10, 11}));
  ASSERT_EQ(paused.events.size(), 1u);
  EXPECT_EQ(paused.events[0], EngineEvent::limited("com.example.foo", LimitAction::pause));

  auto stopped = p.shutdown();
  EXPECT_FALSE(stopped.enforcing);
  EXPECT_EQ(control_->resumes, (std::vector<pid_t>{10, 11}));
  EXPECT_EQ(row(stopped, "com.example.foo")->status, AppStatus::unlimited());
  EXPECT_FALSE(engine_->inSession());

  // With nothing running at all the pipeline still reconciles after shutdown: an engine
  // found in a session (as if a stray enforcing call had come in) is told limiting ended.
  processes_->remove(10);
  processes_->remove(11);
  processes_->remove(20);
  // Goes to the engine directly, past the pipeline, which has been shut down and would not start a
  // session itself.
  engine_->reconcile(true, 1, config, {}, {}, clock_->now());
  ASSERT_TRUE(engine_->inSession());
  p.tick();
  EXPECT_FALSE(engine_->inSession()) << "not reconciled after shutdown with nothing running";
}

TEST_F(PipelineTest, OwnApplicationIsLeftOutOfTheEngineButCountsAsRunning) {
  // Leaves the own application as the sole process in the table, so any effect on the engine
  // cannot come from Foo or bar.
  processes_->remove(10);
  processes_->remove(11);
  processes_->remove(20);
  processes_->addBundle("/Applications/Self.app", {"com.example.self", "Self"});
  processes_->add(30, "/Applications/Self.app/Contents/MacOS/Self");
  Config config;
  config.rules["com.example.self"] = rule(LimitAction::pause);
  Pipeline& p = pipeline(config, "com.example.self");

  auto snapshot = p.setManual(true);
  EXPECT_TRUE(engine_->inSession()) << "the engine was reconciled";
  EXPECT_TRUE(control_->stops.empty());
  // The user's pause rule for the own id does not reach the row either: it shows no action, no
  // rule and not running.
  const AppRow* self = row(snapshot, "com.example.self");
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->action, LimitAction::none);
  EXPECT_FALSE(self->hasRule);
  EXPECT_FALSE(self->isRunning);

  clock_->advance(2);
  // 900 MB is well above the 200 MB at which another application raises a burst alert in the next
  // test.
  auto block = p.handle(std::vector<ProcessSample>{{30, "Self", 900 * MB, 0}});
  EXPECT_TRUE(block.alerts.empty()) << "no usage alerts about ourselves";
}

TEST_F(PipelineTest, UnknownNamesAreResolvedOncePerApplication) {
  Config config;
  config.rules["com.example.ghost"] = AppRule();
  Pipeline& p = pipeline(config);
  // Each tick builds the row again and falls back to the id as the name. The failed lookup must be
  // remembered as well, or the resolver would be asked three times.
  for (int i = 0; i < 3; ++i) {
    clock_->advance(1);
    auto snapshot = p.tick();
    ASSERT_NE(row(snapshot, "com.example.ghost"), nullptr);
    EXPECT_EQ(row(snapshot, "com.example.ghost")->name, "com.example.ghost");
  }
  EXPECT_EQ(resolverCalls_["com.example.ghost"], 1);
}

TEST_F(PipelineTest, UsageAlertsOnlyWhileEnforcingAndNotForIgnoredOrCappedApps) {
  processes_->add(40, "/usr/bin/quiet");
  processes_->add(50, "/usr/bin/capped");
  Config config;
  config.ignoreAlerts("proc:quiet");
  // The cap of 10,000 MB is far above the 500 MB used here, so it is having a cap, not reaching
  // it, that keeps the alert away.
  config.rules["proc:capped"] = rule(LimitAction::pause, 10'000 * MB);
  Pipeline& p = pipeline(config);
  // Each entry exceeds the 200 MB burst threshold by itself, so an absent alert is due to the
  // session, the ignore list or the cap.
  const std::vector<ProcessSample> burst = {
      {20, "bar", 250 * MB, 0}, {40, "quiet", 250 * MB, 0}, {50, "capped", 250 * MB, 0}};

  clock_->advance(2);
  EXPECT_TRUE(p.handle(burst).alerts.empty()) << "no alerts outside a session";
  p.handle(kConstrained);
  clock_->advance(2);
  auto limited = p.handle(burst);
  ASSERT_EQ(limited.alerts.size(), 1u);
  EXPECT_EQ(limited.alerts[0], (UsageAlert{"proc:bar", AlertKind::burst, 200 * MB, 600}));
}

TEST_F(PipelineTest, SessionBoundMemoriesStartOverWithEachSession) {
  Config config;
  config.rules["com.example.foo"] = rule(LimitAction::pause, 1 * MB);
  Pipeline& p = pipeline(config);
  const std::vector<ProcessSample> burst = {{20, "bar", 250 * MB, 0}};

  p.setManual(true);
  clock_->advance(2);
  // The single alert is for bar. Foo passes its 1 MB cap with 2 MB and is remembered in capNoticed
  // instead.
  auto first = p.handle(std::vector<ProcessSample>{{10, "Foo", 2 * MB, 0}, {20, "bar", 250 * MB, 0}});
  EXPECT_EQ(first.alerts.size(), 1u);
  clock_->advance(2);
  EXPECT_EQ(p.tick().capNoticed, (std::set<std::string>{"com.example.foo"}));
  clock_->advance(700);
  EXPECT_TRUE(p.handle(burst).alerts.empty()) << "the second burst of a session needs the escalated threshold";

  // Ending the session empties capNoticed at once and drops the raised alert threshold. The same
  // 250 MB that stayed silent a moment ago alerts again in session 2.
  auto ended = p.setManual(false);
  EXPECT_FALSE(ended.enforcing);
  EXPECT_TRUE(ended.capNoticed.empty());
  auto second = p.setManual(true);
  EXPECT_EQ(second.sessionID, 2);
  clock_->advance(700);
  auto again = p.handle(burst);
  ASSERT_EQ(again.alerts.size(), 1u) << "a new session starts from the configured threshold";
  EXPECT_EQ(again.alerts[0].thresholdBytes, 200 * MB);
}

// The filter's policy is built from what a snapshot's rows say: rules, the applications
// allowed for the session, and the bundle path of every recorded application.
TEST_F(PipelineTest, FilterPolicyFromTheSnapshotRowsBlocksAllowsAndMapsPaths) {
  Config config;
  config.rules["proc:bar"] = rule(LimitAction::block);
  config.rules["com.example.foo"] = rule(LimitAction::pause);
  Pipeline& p = pipeline(config, "com.example.self");
  p.setManual(true);
  clock_->advance(2);
  // The policy needs Foo's bundle path, so Foo has to be recorded first; this block does that and
  // also makes the allow below overrule a pause already carried out.
  p.handle(std::vector<ProcessSample>{{10, "Foo", 4000, 100}, {20, "bar", 10, 0}});
  EXPECT_FALSE(control_->stops.empty()) << "the pause rule stopped Foo";
  auto snapshot = p.allow("com.example.foo");
  ASSERT_TRUE(snapshot.enforcing);

  // The snapshot supplies the rows and whether limits are on; the front application and the own id
  // and path come in as arguments. That is how the own application gets its allow entry without a
  // rule or a process.
  const FilterPolicy policy = makeFilterPolicy(config, snapshot.enforcing, snapshot.rows, std::string("proc:bar"),
                                               "com.example.self", "/Applications/Self.app");
  EXPECT_TRUE(policy.active);
  EXPECT_EQ(policy.choices.at("proc:bar"), AppChoice::block);
  EXPECT_EQ(policy.choices.at("com.example.foo"), AppChoice::allow) << "allowed for this session";
  EXPECT_EQ(policy.choices.at("com.example.self"), AppChoice::allow);
  EXPECT_EQ(policy.idsByPath.at("/Applications/Foo.app"), "com.example.foo");
  EXPECT_EQ(policy.idsByPath.at("/Applications/Self.app"), "com.example.self");
  EXPECT_EQ(policy.frontAppID, "proc:bar");

  // Leaving the session makes the same rows build an inactive policy.
  auto idle = p.setManual(false);
  EXPECT_FALSE(makeFilterPolicy(config, idle.enforcing, idle.rows, std::nullopt, std::nullopt, std::nullopt).active);
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// Marks and rules are looked up by the Wi-Fi name. configInForce() is the configuration with the
// current network's rules laid over it, while config() stays as the user wrote it.
TEST_F(PipelineTest, OnANetworkTheUserMarkedItsOwnRulesApplyAndNowhereElse) {
  Config config;
  config.networkMarks.mark("Phone", NetworkMark::limited);
  config.networkRules["Phone"]["proc:bar"] = rule(LimitAction::quit);
  Pipeline& p = pipeline(config);
  const NetworkCondition phone{true, false, false, {.wifiName = "Phone", .connectionName = {}, .connectionUUID = {}}};
  // The second flag limits this network on its own, and it is neither marked nor given rules yet,
  // so bar falls back to no action.
  const NetworkCondition satellite{true, true, false, {.wifiName = "Satellite", .connectionName = {}, .connectionUUID = {}}};

  const auto onPhone = p.handle(phone);
  EXPECT_TRUE(onPhone.enforcing) << "the network's own flags say free";
  EXPECT_EQ(onPhone.reason, RestrictionReason::userMarked);
  EXPECT_EQ(p.configInForce().rule("proc:bar").action, LimitAction::quit);
  EXPECT_EQ(control_->quits, std::vector<std::string>{"proc:bar"});

  const auto elsewhere = p.handle(satellite);
  EXPECT_EQ(elsewhere.reason, RestrictionReason::lowDataMode);
  EXPECT_EQ(p.configInForce().rule("proc:bar").action, LimitAction::none);
  EXPECT_EQ(p.config(), config) << "the user's configuration itself is untouched";

  // The mark wins over the network's own flag, which is still set. The session does not end with
  // the change itself, hence the 30 seconds before the tick.
  config.networkMarks.mark("Satellite", NetworkMark::unlimited);
  p.setConfig(config);
  clock_->advance(30);
  EXPECT_FALSE(p.tick().enforcing) << "marked never limited: the session ends after the grace";
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// The plan's limit turns limits on with the plan's own reason and details; traffic after it
// counts as restricted; a block application is held back once it is in force.
TEST_F(PipelineTest, APlanLimitStartsASessionThatNamesThePlan) {
  Config config;
  config.rules["proc:bar"] = rule(LimitAction::block);
  Pipeline& p = pipeline(config);
  p.handle(kFree);
  // The same value has to come back in the snapshot, so that whoever shows the reason can name the
  // plan and its 90 percent.
  const PlanLimit limit{"home", "Home", PlanLimit::Cause::atPercent, 90};

  const PipelineSnapshot on = p.setPlanLimit(limit);
  EXPECT_TRUE(on.enforcing);
  EXPECT_EQ(on.reason, RestrictionReason::planLimit);
  EXPECT_EQ(on.planLimit, limit);
  clock_->advance(1);
  p.handle(std::vector<ProcessSample>{{20, "bar", 700, 0}});
  EXPECT_EQ(stored("proc:bar", TrafficScope::restrictedOnly), 700u);

  const PipelineSnapshot lifted = p.setPlanLimit(std::nullopt);
  // The plan's details go at once, but the session may last through the grace, so its end is
  // checked 31 seconds later.
  EXPECT_EQ(lifted.planLimit, std::nullopt) << "the plan no longer says why";
  clock_->advance(31);
  EXPECT_FALSE(p.tick().enforcing);
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// A per-cycle allowance is held against the bytes the current plan counted for the
// application; off every plan it is never reached, and the notice names the plan.
TEST_F(PipelineTest, ACycleAllowanceHoldsTheQuitBackUntilThePlansCountPassesIt) {
  Config config;
  config.rules["com.example.foo"] = rule(LimitAction::quit);
  config.rules["com.example.foo"].cycleCapBytes = 2'000 * MB;
  Pipeline& p = pipeline(config);
  p.handle(kConstrained);
  clock_->advance(2);
  // These 5 MB are used before any plan is set. They must not be added to the plan's count below:
  // 1,999 + 5 would already pass the allowance of 2,000 MB.
  p.handle(std::vector<ProcessSample>{{10, "Foo", 5 * MB, 0}});
  EXPECT_TRUE(control_->quits.empty()) << "off every plan nothing is counted against it";

  const auto below = p.setCycleUsage(CycleAppUsage{"home", "Home", {{"com.example.foo", 1'999 * MB}}});
  EXPECT_TRUE(below.cappedApps.empty());
  EXPECT_TRUE(control_->quits.empty());

  // Meeting the allowance exactly reaches it, as with the daily cap. The count arrives through
  // setCycleUsage, so no new block is needed for the quit to go out.
  const auto reached = p.setCycleUsage(CycleAppUsage{"home", "Home", {{"com.example.foo", 2'000 * MB}}});
  EXPECT_EQ(reached.cappedApps, (std::set<std::string>{"com.example.foo"}));
  EXPECT_EQ(reached.capReached, (std::vector<std::string>{"com.example.foo"}));
  ASSERT_EQ(reached.capNotices.size(), 1u);
  EXPECT_EQ(reached.capNotices[0].body, "Foo reached its 2.0 GB for this cycle of Home. Vantry asked it to quit.");
  EXPECT_EQ(control_->quits, (std::vector<std::string>{"com.example.foo"}));
  EXPECT_EQ(row(reached, "com.example.foo")->cycleCapBytes, 2'000 * MB);

  const auto offPlan = p.setCycleUsage(std::nullopt);
  EXPECT_TRUE(offPlan.cappedApps.empty()) << "a new network without the plan drops the count";
}

// Regression: with none of this user's programs running (only another user's), the
// engine never heard that the session began, so an allow made then was dropped and the
// program was paused as soon as it started.
TEST_F(PipelineTest, AnAllowMadeBeforeTheApplicationRunsHoldsWhenItStarts) {
  auto others = std::make_shared<FakeProcesses>();
  others->addBundle("/Applications/Foo.app", {"com.example.foo", "Foo"});
  // Owned by uid 1001 and so outside UserScope{1000}: the attribution has a process to look at,
  // but none that belongs to this user.
  others->add(30, "/usr/bin/their-shell", 1001);
  // Swapped in before pipeline() is called, since the pipeline keeps the attribution it is built
  // with.
  attribution_ = std::make_shared<AppAttribution>(others, UserScope{1000});
  Config config;
  config.rules["com.example.foo"] = rule(LimitAction::pause);
  Pipeline& p = pipeline(config);
  ASSERT_TRUE(p.setManual(true).enforcing);
  p.allow("com.example.foo");

  // Foo starts as the default uid 1000, inside the scope. The pipeline shares this table and finds
  // the process with the next block, where the pause rule would stop it if the allow had been
  // lost.
  others->add(10, "/Applications/Foo.app/Contents/MacOS/Foo");
  clock_->advance(2);
  const PipelineSnapshot started = p.handle(std::vector<ProcessSample>{{10, "Foo", 4000, 100}});
  const AppRow* foo = row(started, "com.example.foo");
  ASSERT_NE(foo, nullptr);
  EXPECT_EQ(foo->status.kind, AppStatus::Kind::allowed);
  EXPECT_TRUE(control_->stops.empty()) << "allowed for the session before it ran";
}

}  // namespace
}  // namespace vantry
