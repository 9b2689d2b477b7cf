/*
 * Drives the plan tracker against a real SQLite file, while the dish, the Wi-Fi name and the clock
 * are objects the test controls. A case sets what the fakes will answer, triggers the tracker with
 * a poll, a network change, recorded bytes, a correction or a new plan list, and checks the
 * returned snapshot; some also read the stored rows through a second connection. The tracker
 * shares the fakes and the store with the fixture, so an answer must be set before the call that
 * reads it. Time moves only when the test moves the clock, which lets due times and cycle bounds
 * be compared exactly.
 */
#include "PlanTracker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "store/StoreTestSupport.hpp"

namespace vantry {
namespace {

using testing::RawConnection;
using testing::TempFolder;

// Decimal gigabytes, the unit in which the plans' caps are given: 600'000'000 bytes of a 1 GB cap
// are 60 %.
constexpr std::uint64_t GB = 1'000'000'000;

// A dish whose answers the test sets, and whose next status read can be held open until
// the test releases it.
class FakeDish final : public DishReading {
 public:
  // Counts the call before it can block or throw, so held and failed reads show up in
  // statusReads() too. The error and the id are looked at only after a hold ends, so what the test
  // sets during the hold is what this read answers.
  DishStatus readStatus() override {
    std::unique_lock lock(mutex_);
    ++statusReads_;
    if (holdNext_) {
      // The request is used up here, so one holdNextStatus() blocks one read and later reads pass
      // straight through.
      holdNext_ = false;
      held_ = true;
      changed_.notify_all();
      // Waiting gives up mutex_, which is what lets the test call release(), statusReads() or
      // answer() while this read is held.
      changed_.wait(lock, [&] { return !held_; });
    }
    // A copy is thrown and the error stays set, so every following read fails as well until
    // answer() clears it.
    if (statusError_) throw *statusError_;
    DishStatus status;
    status.id = id_;
    return status;
  }
  DishHistory readHistory() override {
    std::lock_guard lock(mutex_);
    ++historyReads_;
    if (historyError_) throw *historyError_;
    return history_;
  }

  void answer(std::string id) {
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
    statusError_.reset();
  }
  void failStatus(DishError error) {
    std::lock_guard lock(mutex_);
    statusError_ = std::move(error);
  }
  // A ring of 900 samples, every one `downBps` down and nothing up.
  void setHistory(std::uint64_t counter, float downBps) {
    std::lock_guard lock(mutex_);
    history_.current = counter;
    history_.downlinkBps.assign(DishHistory::ringSize, downBps);
    history_.uplinkBps.assign(DishHistory::ringSize, 0);
  }
  // Call this before starting the read that should block, and call release() only after
  // waitUntilHeld(). A release that comes too early clears held_ while holdNext_ is still set, and
  // the read would then block with nobody left to wake it.
  void holdNextStatus() {
    std::lock_guard lock(mutex_);
    holdNext_ = true;
  }
  // Works whether the read arrived before or after this call, because the predicate tests held_
  // and not just the wake-up. There is no timeout: without a held read it blocks for good.
  void waitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  int statusReads() {
    std::lock_guard lock(mutex_);
    return statusReads_;
  }
  int historyReads() {
    std::lock_guard lock(mutex_);
    return historyReads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string id_ = "dish-1";
  std::optional<DishError> statusError_;
  std::optional<DishError> historyError_;
  DishHistory history_;
  bool holdNext_ = false;
  bool held_ = false;
  int statusReads_ = 0;
  int historyReads_ = 0;
};

// Answers with no name until set() is called, so a test that never sets one has no network that a
// Wi-Fi plan could match.
class FakeWiFi final : public WiFiNameSource {
 public:
  std::optional<std::string> currentWiFiName() override {
    std::lock_guard lock(mutex_);
    ++reads;
    return name;
  }
  void set(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    name = std::move(value);
  }
  std::mutex mutex_;
  std::optional<std::string> name;
  int reads = 0;
};

const NetworkCondition kConnected{true, false, false, {}};
// Differs from kConnected only in the third flag. That flag marks the path on which the tracker
// must forget the dish and leave it unread.
const NetworkCondition kHotspot{true, false, true, {}};

// Members are initialised in the order of declaration, and several need an earlier one: start
// needs berlin, path needs folder, store opens path, and clock begins at start. Keep that order
// when adding or moving members.
class PlanTrackerTest : public ::testing::Test {
 protected:
  Calendar berlin = *Calendar::make("Europe/Berlin");
  // Noon on 18 March. With reset day 14 this lies in the cycle from 14 March to 14 April, 27
  // calendar days before the reset. Many expected values below rest on this date.
  Date start = *berlin.midnight(2025, 3, 18) + 12 * 3600;
  TempFolder folder;
  std::filesystem::path path = folder.file("usage.sqlite");
  std::shared_ptr<UsageStore> store = std::make_shared<UsageStore>(path);
  PlanHistory history() { return PlanHistory(*store); }
  std::shared_ptr<FakeDish> dish = std::make_shared<FakeDish>();
  std::shared_ptr<FakeWiFi> wifi = std::make_shared<FakeWiFi>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(start);

  static DataPlan dishPlan(double capGB = 100) {
    return DataPlan("sat", "Satellite", capGB, 14, PlanAttachment::dish("dish-1"));
  }
  static DataPlan wifiPlan(double capGB = 10, int resetDay = 14) {
    return DataPlan("home", "Home", capGB, resetDay, PlanAttachment::wifi("HomeNet"));
  }
  // Each tracker made here works on the fixture's one store, so a second tracker in the same test
  // finds the rows the first one wrote.
  std::unique_ptr<PlanTracker> tracker(std::vector<DataPlan> plans) {
    return std::make_unique<PlanTracker>(store, dish, wifi, std::move(plans), clock, berlin);
  }
  static const PlanUsage* usageOf(const PlanSnapshot& snapshot, const std::string& id) {
    for (const PlanUsage& usage : snapshot.plans) {
      if (usage.plan.id == id) return &usage;
    }
    return nullptr;
  }
};

TEST_F(PlanTrackerTest, WithoutPlansAPollReadsNothing) {
  auto t = tracker({});
  const PlanSnapshot snapshot = t->poll();
  EXPECT_TRUE(snapshot.plans.empty());
  EXPECT_EQ(dish->statusReads(), 0);
  EXPECT_EQ(wifi->reads, 0);
}

TEST_F(PlanTrackerTest, DishPassCountsTheDishHistoryFromTheSecondReadOn) {
  auto t = tracker({dishPlan()});
  // 8e6 bits per second are 1'000'000 bytes per second, so each sample stands for one megabyte.
  dish->setHistory(5000, 8e6f);
  PlanSnapshot first = t->setCondition(kConnected);
  EXPECT_EQ(first.visibleDishID, std::optional<std::string>("dish-1"));
  ASSERT_TRUE(first.current);
  EXPECT_EQ(first.current->usedBytes, 0u);  // the first read only fixes the starting point
  EXPECT_EQ(first.lastDishRead, start);

  // The clock and the dish's counter move by the same 60. That gives 60 new samples of 1'000'000
  // bytes, or 60'000'000 in total, and no unexplained time to report as a gap. Sixty is well
  // within the ring of 900, so the new samples are all still there to be read.
  clock->advance(60);
  dish->setHistory(5060, 8e6f);
  const PlanSnapshot second = t->poll();
  ASSERT_TRUE(second.current);
  EXPECT_EQ(second.current->usedBytes, 60'000'000u);
  EXPECT_EQ(second.current->otherBytes, 60'000'000u);
  EXPECT_TRUE(second.current->gaps.empty());
  EXPECT_EQ(dish->historyReads(), 2);

  // The machine's own bytes on a dish plan count towards its share, not the total.
  const PlanSnapshot mac = t->recordMacBytes(1000);
  EXPECT_EQ(mac.current->usedBytes, 60'000'000u);
  EXPECT_EQ(mac.current->macBytes, 1000u);
  EXPECT_EQ(mac.current->otherBytes, 60'000'000u - 1000);
}

TEST_F(PlanTrackerTest, ExpensivePathForgetsTheDishAndReadsNothing) {
  auto t = tracker({dishPlan()});
  dish->setHistory(1, 0);
  ASSERT_TRUE(t->setCondition(kConnected).visibleDishID);
  dish->failStatus(DishError::transport("HTTP 500"));
  t->poll();  // first failure: the dish stays visible, dishError is set
  // Taken after the failed poll, so the comparison below covers the network change alone.
  const int reads = dish->statusReads();
  const PlanSnapshot snapshot = t->setCondition(kHotspot);
  EXPECT_EQ(dish->statusReads(), reads);
  EXPECT_EQ(snapshot.visibleDishID, std::nullopt);
  EXPECT_EQ(snapshot.dishError, std::nullopt);
  EXPECT_EQ(snapshot.current, std::nullopt);
}

TEST_F(PlanTrackerTest, FirstStatusFailureSchedulesARetryAndTheSecondForgetsTheDish) {
  auto t = tracker({dishPlan()});
  dish->setHistory(1, 0);
  t->setCondition(kConnected);
  dish->failStatus(DishError::transport("HTTP 500"));
  // The failure happens at start + 10 and the retry is due 60 seconds later, hence start + 70. The
  // last successful dish read stays at start.
  clock->advance(10);
  const PlanSnapshot first = t->poll();
  EXPECT_EQ(first.nextAutomaticReadDue, start + 70);
  EXPECT_EQ(first.visibleDishID, std::optional<std::string>("dish-1"));
  EXPECT_EQ(first.dishError, std::optional<std::string>("transport(\"HTTP 500\")"));
  EXPECT_EQ(first.lastDishRead, start);

  clock->advance(60);
  const PlanSnapshot second = t->poll();
  EXPECT_EQ(second.visibleDishID, std::nullopt);
  EXPECT_EQ(second.nextAutomaticReadDue, std::nullopt);  // cleared when the pass began

  dish->answer("dish-1");
  // The clock has not moved since the failed poll: a poll asks the dish at once and does not wait
  // out the 60 seconds that hold back a network change.
  const PlanSnapshot back = t->poll();
  EXPECT_EQ(back.visibleDishID, std::optional<std::string>("dish-1"));
  EXPECT_EQ(back.dishError, std::nullopt);
}

TEST_F(PlanTrackerTest, TwoPollsAtOnceReadTheDishOnce) {
  auto t = tracker({dishPlan(), wifiPlan(1)});
  // The bytes go in behind the tracker's back, dated inside the running cycle, so the first pass
  // to finish finds an alert that is due.
  history().addPlanBytes("home", "2025-03-15", 0, 600'000'000);  // 60 %, not yet alerted
  dish->setHistory(1, 0);
  dish->holdNextStatus();
  // The async policy is needed for a real second thread. A deferred call would not run until
  // get(), and waitUntilHeld() would block forever.
  auto first = std::async(std::launch::async, [&] { return t->poll(); });
  dish->waitUntilHeld();
  auto second = std::async(std::launch::async, [&] { return t->poll(); });
  while (t->pollWaits() == 0) std::this_thread::yield();
  // Release only once the second poll is known to be waiting. Otherwise it could arrive after the
  // first had finished and start a status read of its own.
  dish->release();

  const PlanSnapshot a = first.get();
  const PlanSnapshot b = second.get();
  EXPECT_EQ(dish->statusReads(), 1);
  EXPECT_EQ(t->pollWaits(), 1);
  ASSERT_EQ(a.alerts.size(), 1u);
  // 600 MB of 1 GB is 60 %, past the 50 % mark but short of 75 %, with 27 days left. Only the poll
  // that did the work reports the alert; the one that waited gets none, so a user would not be
  // notified twice.
  EXPECT_EQ(a.alerts[0], PlanAlert(wifiPlan(1), PlanAlertKind::percent50, 600'000'000, 27));
  EXPECT_TRUE(b.alerts.empty());
  EXPECT_EQ(b.visibleDishID, std::optional<std::string>("dish-1"));
}

TEST_F(PlanTrackerTest, NetworkChangeDuringAStatusReadDropsItsAnswer) {
  auto t = tracker({dishPlan(), wifiPlan()});
  wifi->set("HomeNet");
  dish->setHistory(1, 0);
  dish->holdNextStatus();
  auto pass = std::async(std::launch::async, [&] { return t->setCondition(kConnected); });
  dish->waitUntilHeld();

  // The tracker's lock is free while the dish is asked: other calls go through.
  const PlanSnapshot recorded = t->recordMacBytes(5000);
  ASSERT_TRUE(recorded.current);
  EXPECT_EQ(recorded.current->plan.id, "home");
  EXPECT_EQ(recorded.current->usedBytes, 5000u);

  // The change has to wait for the running pass, yet it must still make that pass worthless: the
  // dish's answer belongs to the network that was left. Neither caller may see a dish, the history
  // is not read, and the hotspot causes no second status read.
  auto change = std::async(std::launch::async, [&] { return t->setCondition(kHotspot); });
  while (t->pollWaits() == 0) std::this_thread::yield();
  dish->release();

  const PlanSnapshot dropped = pass.get();
  const PlanSnapshot changed = change.get();
  EXPECT_EQ(dropped.visibleDishID, std::nullopt);
  EXPECT_EQ(dropped.lastDishRead, std::nullopt);
  EXPECT_EQ(changed.visibleDishID, std::nullopt);
  EXPECT_EQ(t->snapshot().visibleDishID, std::nullopt);
  EXPECT_EQ(dish->statusReads(), 1);
  EXPECT_EQ(dish->historyReads(), 0);
}

TEST_F(PlanTrackerTest, UnchangedConditionReadsNothingButANewWiFiNameIsAChange) {
  auto t = tracker({dishPlan(), wifiPlan()});
  dish->setHistory(1, 0);
  t->setCondition(kConnected);
  EXPECT_EQ(dish->statusReads(), 1);

  // Two minutes is more than the 60 seconds kept between automatic reads. The missing read below
  // is therefore due to the unchanged condition, and the read after the new Wi-Fi name is not
  // deferred.
  clock->advance(120);
  const PlanSnapshot same = t->setCondition(kConnected);
  EXPECT_EQ(dish->statusReads(), 1);
  EXPECT_EQ(same.visibleDishID, std::optional<std::string>("dish-1"));

  wifi->set("HomeNet");
  const PlanSnapshot moved = t->setCondition(kConnected);
  EXPECT_EQ(dish->statusReads(), 2);
  EXPECT_EQ(moved.wifiName, std::optional<std::string>("HomeNet"));
}

TEST_F(PlanTrackerTest, NetworkChangeSoonAfterAnAutomaticReadIsDeferred) {
  auto t = tracker({dishPlan()});
  dish->setHistory(1, 0);
  t->poll();
  // Only 20 of the 60 seconds since the poll's read have passed, so the read is put off to start +
  // 60. The dish is still forgotten right away, since it may not be on the new network.
  clock->advance(20);
  const PlanSnapshot snapshot = t->setCondition(kConnected);
  EXPECT_EQ(dish->statusReads(), 1);
  EXPECT_EQ(snapshot.nextAutomaticReadDue, start + 60);
  EXPECT_EQ(snapshot.visibleDishID, std::nullopt);  // forgotten by the change
}

TEST_F(PlanTrackerTest, MacBytesGoToTodaysRowOfTheCurrentPlan) {
  auto t = tracker({wifiPlan()});
  EXPECT_EQ(t->recordMacBytes(1000).plans[0].usedBytes, 0u);  // no current plan yet
  wifi->set("HomeNet");
  t->setCondition(kConnected);
  // Zero bytes must not create an empty row for the day, as the count below shows.
  t->recordMacBytes(0);
  RawConnection raw(path);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM plan_days"), "0");
  const PlanSnapshot snapshot = t->recordMacBytes(1000);
  EXPECT_EQ(raw.rows("SELECT day, mac_bytes, total_bytes FROM plan_days"),
            (std::vector<std::vector<std::string>>{{"2025-03-18", "1000", "1000"}}));
  EXPECT_EQ(snapshot.current->todayBytes, 1000u);
}

TEST_F(PlanTrackerTest, CorrectionMarksPassedThresholdsWithoutNotifying) {
  auto t = tracker({wifiPlan(100)});
  wifi->set("HomeNet");
  t->setCondition(kConnected);
  // 80 of 100 GB passes the 50 and 75 % marks. Both are stored as fired under the cycle's start
  // day, 14 March, so they cannot go off later for usage the user typed in.
  const PlanSnapshot corrected = t->correct("home", 80 * GB);
  EXPECT_TRUE(corrected.alerts.empty());
  EXPECT_EQ(corrected.current->usedBytes, 80 * GB);
  EXPECT_EQ(history().firedPlanAlerts("home", "2025-03-14"),
            (std::set<PlanAlertKind>{PlanAlertKind::percent50, PlanAlertKind::percent75}));

  // 80 + 11 GB makes 91 %, which passes the one mark still open.
  const PlanSnapshot more = t->recordMacBytes(11 * GB);
  ASSERT_EQ(more.alerts.size(), 1u);
  EXPECT_EQ(more.alerts[0].kind, PlanAlertKind::percent90);
  EXPECT_EQ(more.alerts[0].usedBytes, 91 * GB);
  // With every percent fired, the pace rule comes next (91 % four days in), then nothing.
  const PlanSnapshot paced = t->recordMacBytes(1);
  ASSERT_EQ(paced.alerts.size(), 1u);
  EXPECT_EQ(paced.alerts[0].kind, PlanAlertKind::pace);
  EXPECT_TRUE(t->recordMacBytes(1).alerts.empty());

  // A correction for an id that is in no plan is ignored and leaves nothing in the store.
  t->correct("gone", 5);
  EXPECT_EQ(history().latestCorrection("gone"), std::nullopt);
}

TEST_F(PlanTrackerTest, PaceAlertOnceTheProjectionPassesTheCap) {
  clock->set(*berlin.midnight(2025, 3, 24));  // ten days into the cycle
  auto t = tracker({wifiPlan(10)});
  wifi->set("HomeNet");
  t->setCondition(kConnected);
  // 4 GB in 10 days of a 31-day cycle projects to about 12.4 GB, above the cap of 10. At 40 % no
  // percent mark has been passed, so the pace alert stands alone, and it fires once per cycle.
  const PlanSnapshot snapshot = t->recordMacBytes(4 * GB);  // 40 % after a third of the cycle
  ASSERT_EQ(snapshot.alerts.size(), 1u);
  EXPECT_EQ(snapshot.alerts[0].kind, PlanAlertKind::pace);
  EXPECT_TRUE(t->recordMacBytes(1).alerts.empty());
  EXPECT_TRUE(t->poll().alerts.empty());
}

TEST_F(PlanTrackerTest, CorrectingADishPlanReadsTheDishFirst) {
  auto t = tracker({dishPlan()});
  dish->setHistory(1, 0);
  t->setCondition(kConnected);
  const int reads = dish->statusReads();
  // The extra status read brings the count up to date before the correction is stored, so that
  // bytes used before it are not added on top of it later.
  t->correct("sat", 5 * GB);
  EXPECT_EQ(dish->statusReads(), reads + 1);
  EXPECT_EQ(history().latestCorrection("sat")->usedBytes, 5 * GB);
}

TEST_F(PlanTrackerTest, NewDishPlanStartsAPassButAnEditedOneDoesNot) {
  auto t = tracker({wifiPlan()});
  dish->setHistory(1, 0);
  // The added plan is the first one tied to a dish, so the tracker looks for the dish at once.
  t->replacePlans({wifiPlan(), dishPlan()});
  EXPECT_EQ(dish->statusReads(), 1);
  // Same id and same dish, with only the name and the cap changed, so there is nothing new to find
  // out from the dish.
  DataPlan renamed = dishPlan(50);
  renamed.name = "Dish";
  t->replacePlans({renamed});
  EXPECT_EQ(dish->statusReads(), 1);
}

TEST_F(PlanTrackerTest, LookingForTheDishReadsOnlyItsStatus) {
  auto t = tracker({dishPlan()});
  const PlanSnapshot found = t->lookForDish();
  EXPECT_EQ(found.visibleDishID, std::optional<std::string>("dish-1"));
  EXPECT_EQ(dish->historyReads(), 0);
  dish->failStatus(DishError::noMessage());
  // One failure is tolerated here as in a poll, and the second loses the dish. Unlike a failed
  // poll, a failed look leaves no automatic retry scheduled.
  EXPECT_TRUE(t->lookForDish().visibleDishID);
  const PlanSnapshot lost = t->lookForDish();
  EXPECT_EQ(lost.visibleDishID, std::nullopt);
  EXPECT_EQ(lost.dishError, std::optional<std::string>("noMessage"));
  EXPECT_EQ(lost.nextAutomaticReadDue, std::nullopt);
}

TEST_F(PlanTrackerTest, ResetDayChangeCarriesTheCorrectedFigureWithoutAlerts) {
  auto t = tracker({wifiPlan(80, 14)});
  wifi->set("HomeNet");
  t->setCondition(kConnected);
  history().addPlanBytes("home", "2025-03-15", 0, 12 * GB);
  t->correct("home", 40 * GB);  // counted 12 GB at that moment
  // These 2 GB come after the correction and add to it: 40 + 2 = 42. The 12 GB counted before it
  // are already part of the 40 and must not be added again.
  history().addPlanBytes("home", "2025-03-16", 0, 2 * GB);
  clock->advance(86400);

  // On 19 March, reset day 20 puts the plan in the cycle from 20 February to 20 March. The
  // corrected figure has to move into that cycle, and 42 of 80 GB is 52.5 %, so the 50 % mark must
  // move with it or it would fire again.
  const PlanSnapshot snapshot = t->setPlans({wifiPlan(80, 20)});
  ASSERT_TRUE(snapshot.current);
  EXPECT_EQ(snapshot.current->cycle, PlanCycle(*berlin.midnight(2025, 2, 20), *berlin.midnight(2025, 3, 20)));
  EXPECT_EQ(snapshot.current->usedBytes, 42 * GB);
  EXPECT_TRUE(t->recordMacBytes(1).alerts.empty());  // 50 % was passed before the change
}

TEST_F(PlanTrackerTest, TimeZoneChangeMidCycleContinuesWithoutGapOrOverlap) {
  auto t = tracker({wifiPlan()});
  wifi->set("HomeNet");
  t->setCondition(kConnected);
  const PlanCycle berlinCycle = t->snapshot().plans.at(0).cycle;
  t->setCalendar(*Calendar::make("America/New_York"));
  EXPECT_EQ(t->snapshot().plans.at(0).cycle, berlinCycle);  // the cached cycle keeps its zone

  // Midnight of 14 April in Berlin is 18:00 on 13 April in New York, so at this moment the new
  // zone still has the day before the reset. The next cycle must start where the old one ended all
  // the same, and take only its end from the new zone.
  clock->set(berlinCycle.end + 1800);
  const PlanCycle next = t->snapshot().plans.at(0).cycle;
  EXPECT_EQ(next.start, berlinCycle.end);
  EXPECT_EQ(next.end, *Calendar::make("America/New_York")->midnight(2025, 5, 14));
}

TEST_F(PlanTrackerTest, ReadOnlyStoreReportsItsErrorAndDropsFiguresOnlyOnceTheCycleEnds) {
  {
    auto writer = tracker({wifiPlan()});
    wifi->set("HomeNet");
    writer->setCondition(kConnected);
    writer->recordMacBytes(3000);
  }
  // The writer is gone at the end of its block, so this drops the last hold on the store before
  // the file's permissions change. The store opened afterwards then meets a read-only file from
  // the start.
  store.reset();
  testing::makeReadOnly(path);
  testing::PermissionsEnforced enforced;
  store = std::make_shared<UsageStore>(path);
  auto t = tracker({wifiPlan()});
  t->setCondition(kConnected);

  const PlanSnapshot failed = t->recordMacBytes(1000);
  EXPECT_EQ(failed.storeError, std::optional<std::string>("UsageStore SQLite error 8: attempt to write a readonly database"));
  ASSERT_EQ(failed.plans.size(), 1u);
  EXPECT_EQ(failed.plans[0].usedBytes, 3000u);  // reading still works

  // A new cycle must be written before it can be shown: the old figures no longer apply.
  clock->set(failed.plans[0].cycle.end + 60);
  const PlanSnapshot later = t->snapshot();
  EXPECT_TRUE(later.plans.empty());
  EXPECT_EQ(later.storeError, failed.storeError);
}

TEST_F(PlanTrackerTest, FailingStoreShowsLastGoodFiguresOrAPlaceholderForANewCycle) {
  auto t = tracker({wifiPlan()});
  wifi->set("HomeNet");
  t->setCondition(kConnected);
  t->recordMacBytes(3000);
  RawConnection raw(path);
  // Renaming the table makes reads and writes of the daily figures fail while the table of cycles
  // keeps working. The file itself stays writable, so the change can be undone below.
  raw.exec("ALTER TABLE plan_days RENAME TO plan_days_away");

  clock->advance(86400);
  const PlanSnapshot sameCycle = t->snapshot();
  EXPECT_EQ(sameCycle.storeError, std::optional<std::string>("UsageStore SQLite error 1: no such table: plan_days"));
  ASSERT_EQ(sameCycle.plans.size(), 1u);
  EXPECT_EQ(sameCycle.plans[0].usedBytes, 3000u);
  // One day on, 26 days are left and not 27: the countdown follows the clock even though the byte
  // figures are the last good ones.
  EXPECT_EQ(sameCycle.plans[0].daysUntilReset, 26);
  EXPECT_TRUE(sameCycle.plans[0].isCurrent);

  // Next cycle: it resolves (plan_cycles works) but its figures cannot be read.
  clock->set(*berlin.midnight(2025, 4, 15));
  const PlanSnapshot nextCycle = t->snapshot();
  ASSERT_EQ(nextCycle.plans.size(), 1u);
  EXPECT_EQ(nextCycle.plans[0].cycle.start, *berlin.midnight(2025, 4, 14));
  // The previous cycle's 3000 bytes must not be carried into the new one, so the placeholder shows
  // zero and no correction.
  EXPECT_EQ(nextCycle.plans[0].usedBytes, 0u);
  EXPECT_EQ(nextCycle.plans[0].lastCorrection, std::nullopt);
  EXPECT_EQ(nextCycle.plans[0].daysUntilReset, 29);

  raw.exec("ALTER TABLE plan_days_away RENAME TO plan_days");
  // The error is not sticky: the next snapshot that reads well clears it.
  EXPECT_EQ(t->snapshot().storeError, std::nullopt);
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// Builds a connected, otherwise plain network. An empty optional leaves that part of the identity
// unknown, so no plan can match on it.
NetworkCondition connectedBy(std::optional<std::string> name, std::optional<std::string> uuid,
                             std::optional<NetworkDeviceType> type) {
  NetworkCondition condition{true, false, false, {}};
  condition.identity.connectionName = std::move(name);
  condition.identity.connectionUUID = std::move(uuid);
  condition.identity.deviceType = type;
  return condition;
}

// Which plan is current follows the most particular attachment the network answers to:
// its connection (uuid or name), then its Wi-Fi name, then its kind of device.
TEST_F(PlanTrackerTest, TheCurrentPlanFollowsTheConnectionThenTheWiFiNameThenTheDevice) {
  const DataPlan byUUID("uuid", "Office", 10, 14, PlanAttachment::connection("77c2-e1"));
  const DataPlan byName("name", "Van", 10, 14, PlanAttachment::connection("Van modem"));
  const DataPlan byDevice("usb", "Phone", 10, 14, PlanAttachment::device(NetworkDeviceType::usbEthernet));
  const DataPlan byModem("wwan", "Modem", 10, 14, PlanAttachment::device(NetworkDeviceType::mobileBroadband));
  // The plans are listed roughly from the weakest kind of match to the strongest, so taking the
  // first match in the list would give wrong answers below.
  auto t = tracker({byDevice, byModem, wifiPlan(), byName, byUUID});
  // The first two rows match two plans each: the uuid row also answers to HomeNet, and the Van
  // modem is also a mobile broadband device. The last row keeps a matching uuid but is not
  // connected, which rules out any plan.
  const struct {
    const char* name;
    std::optional<std::string> wifiName;
    NetworkCondition condition;
    std::optional<std::string> current;
  } cases[] = {
      {"uuid", "HomeNet", connectedBy("Office", "77c2-e1", NetworkDeviceType::wifi), "uuid"},
      {"connection name", std::nullopt, connectedBy("Van modem", "x", NetworkDeviceType::mobileBroadband), "name"},
      {"Wi-Fi name before device", "HomeNet", connectedBy("Other", "y", NetworkDeviceType::wifi), "home"},
      {"tethered phone", std::nullopt, connectedBy("Wired 2", "z", NetworkDeviceType::usbEthernet), "usb"},
      {"any modem", std::nullopt, connectedBy("Telco", "w", NetworkDeviceType::mobileBroadband), "wwan"},
      {"plain cable", std::nullopt, connectedBy("Wired 1", "v", NetworkDeviceType::ethernet), std::nullopt},
      {"disconnected", std::nullopt, NetworkCondition{false, false, false, connectedBy("Office", "77c2-e1", {}).identity},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name has to be in place first, because setCondition() is what makes the tracker ask for
    // it.
    wifi->set(c.wifiName);
    const PlanSnapshot snapshot = t->setCondition(c.condition);
    EXPECT_EQ(snapshot.current ? std::optional<std::string>(snapshot.current->plan.id) : std::nullopt, c.current);
  }

  // A connection plan counts this machine's bytes as its whole total, as a Wi-Fi plan does.
  t->setCondition(connectedBy("Van modem", "x", NetworkDeviceType::mobileBroadband));
  t->recordMacBytes(2000);
  RawConnection raw(path);
  EXPECT_EQ(raw.rows("SELECT plan_id, mac_bytes, total_bytes FROM plan_days"),
            (std::vector<std::vector<std::string>>{{"name", "2000", "2000"}}));
}

// The limit rides on the snapshot only for the plan in use, and follows its figures: a
// correction below the percent lifts it, a later byte past it brings it back.
TEST_F(PlanTrackerTest, TheCurrentPlansLimitFollowsItsFiguresAndItsOwnThresholds) {
  DataPlan home = wifiPlan(10);
  home.limitAtPercent = 90;
  // The plan's own list takes the place of the 50, 75 and 90 % marks seen in the other tests. It
  // is independent of the limit, so 80 % alerts without limiting and 90 % limits without a percent
  // alert.
  home.alertPercents = {80};
  auto t = tracker({home});
  wifi->set("HomeNet");
  t->setCondition(kConnected);
  const PlanSnapshot at80 = t->recordMacBytes(8 * GB);
  ASSERT_EQ(at80.alerts.size(), 1u);
  EXPECT_EQ(at80.alerts[0].kind, *PlanAlertKind::percent(80));
  EXPECT_EQ(at80.limit, std::nullopt);

  // 8 + 1 GB is exactly 90 %, and reaching the percent is enough. A pace alert is allowed here, as
  // 9 of 10 GB on the fifth day is far ahead of the cycle.
  const PlanSnapshot at90 = t->recordMacBytes(1 * GB);
  for (const PlanAlert& alert : at90.alerts) EXPECT_TRUE(alert.kind.isPace()) << "90 % is not one of its alerts";
  ASSERT_TRUE(at90.limit.has_value());
  EXPECT_EQ(*at90.limit, (PlanLimit{"home", "Home", PlanLimit::Cause::atPercent, 90}));

  EXPECT_EQ(t->correct("home", 5 * GB).limit, std::nullopt);
  // 5 + 4 GB is 90 % again, so the limit is worked out from the current figures and not remembered
  // as lifted.
  EXPECT_TRUE(t->recordMacBytes(4 * GB).limit.has_value());

  wifi->set("Cafe");
  EXPECT_EQ(t->setCondition(kHotspot).limit, std::nullopt) << "another network: the plan is not in use";

  wifi->set("HomeNet");
  t->setCondition(kConnected);
  home.limitLiftedUntil = *berlin.midnight(2025, 4, 14);  // lifted until the cycle's reset
  EXPECT_EQ(t->setPlans({home}).limit, std::nullopt);
  // The lift ran out a minute ago, so it no longer explains a missing limit; the new cycle's empty
  // count does.
  clock->set(*berlin.midnight(2025, 4, 14) + 60);
  EXPECT_EQ(t->snapshot().limit, std::nullopt) << "a new cycle starts from nothing";
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// Each application's bytes go to the plan in use and come back as its cycle's sums.
TEST_F(PlanTrackerTest, ApplicationBytesCountOnTheCurrentPlanOnly) {
  auto t = tracker({wifiPlan()});
  // Bytes recorded while no plan is in use are not kept for later: the 500 do not appear in the
  // sums below.
  EXPECT_TRUE(t->recordBytes(500, {{"proc:a", 500}}).currentCycleAppBytes.empty()) << "no plan in use";
  wifi->set("HomeNet");
  t->setCondition(kConnected);
  t->recordBytes(300, {{"proc:a", 100}, {"proc:b", 200}});
  // The sums build up over calls: proc:a has 100 + 50 = 150, and the plan's total is 300 + 50 =
  // 350.
  const PlanSnapshot snapshot = t->recordBytes(50, {{"proc:a", 50}});
  EXPECT_EQ(snapshot.currentCycleAppBytes, (std::map<std::string, std::uint64_t>{{"proc:a", 150}, {"proc:b", 200}}));
  EXPECT_EQ(snapshot.current->usedBytes, 350u);
  clock->set(*berlin.midnight(2025, 4, 14) + 1);
  EXPECT_TRUE(t->snapshot().currentCycleAppBytes.empty()) << "a new cycle starts from nothing";
}

}  // namespace
}  // namespace vantry
