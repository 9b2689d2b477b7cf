/*
 * Tests the usage store on real database files: bytes are added per application, hour and
 * restricted flag, then read back as totals or as the list of known applications. Raw connections
 * inspect the rows, hold locks, plant older schemas or add triggers, so the tests also cover
 * waiting, rollback, migration and files that cannot be written. Totals may be answered from sums
 * kept in the store, so one long randomised test compares them with a fresh query after each
 * change. Threaded tests share one store or open two on the same file.
 */
#include "store/UsageStore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "store/StoreTestSupport.hpp"
#include "support/Saturating.hpp"

namespace vantry {
namespace {

using testing::PermissionsEnforced;
using testing::RawConnection;
using testing::TempFolder;

// 14 March 2025 at the given UTC hour (fractional hours allowed).
Date march14(double hours) { return Calendar::utc().midnight(2025, 3, 14).value() + hours * 3600; }

AppKey app(std::string id, std::optional<std::string> path = std::nullopt, std::string name = "") {
  AppKey key;
  // The id may serve as the name, so it has to be read before it is moved into the key.
  key.displayName = name.empty() ? id : name;
  key.id = std::move(id);
  key.path = std::move(path);
  return key;
}

class UsageStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return folder.file("usage.sqlite"); }
  TempFolder folder;
};

// One second separates the first two blocks, yet they belong to different hours. In hour 11 the
// unrestricted blocks add up to 57 and 5, and the restricted block keeps a row of its own.
TEST_F(UsageStoreTest, BytesLandInTheHourOfTheirTimeAndAddUpPerHourAndFlag) {
  UsageStore store(path());
  store.add(app("com.a"), 100, 1, march14(10 + 3599.0 / 3600), false);  // 10:59:59
  store.add(app("com.a"), 50, 2, march14(11), false);                    // 11:00:00
  store.add(app("com.a"), 7, 3, march14(11.5), false);
  store.add(app("com.a"), 1000, 4, march14(11.25), true);

  RawConnection raw(path());
  auto rows = raw.rows("SELECT hour, restricted, bytes_in, bytes_out FROM usage ORDER BY hour, restricted");
  const auto hour10 = std::to_string(static_cast<long long>(march14(10).seconds));
  const auto hour11 = std::to_string(static_cast<long long>(march14(11).seconds));
  const std::vector<std::vector<std::string>> expected = {
      {hour10, "0", "100", "1"}, {hour11, "0", "57", "5"}, {hour11, "1", "1000", "4"}};
  EXPECT_EQ(rows, expected);
}

// A start at 10:30 is moved back to 10:00, so the block from 10:06 counts: 110 + 1000 = 1110. From
// midnight the 11 bytes of hour 9 join, giving 1121.
TEST_F(UsageStoreTest, TotalsStartAtTheHourContainingSinceAndCanBeLimitedToRestrictedTraffic) {
  UsageStore store(path());
  store.add({{app("com.a"), 10, 1}, {app("com.b"), 20, 2}}, march14(9.5), false);
  store.add({{app("com.a"), 100, 10}}, march14(10.1), false);
  store.add({{app("com.a"), 1000, 0}}, march14(10.9), true);

  EXPECT_EQ(store.totals(march14(10.5)), (std::map<std::string, std::uint64_t>{{"com.a", 1110}}));
  EXPECT_EQ(store.totals(march14(0)), (std::map<std::string, std::uint64_t>{{"com.a", 1121}, {"com.b", 22}}));
  EXPECT_EQ(store.totals(march14(0), TrafficScope::restrictedOnly),
            (std::map<std::string, std::uint64_t>{{"com.a", 1000}}));
  EXPECT_TRUE(store.totals(march14(12)).empty());
}

TEST_F(UsageStoreTest, PruneKeepsTheHourContainingTheCutoffAndNeverTheAppsTable) {
  UsageStore store(path());
  store.add(app("com.a"), 1, 0, march14(9.2), false);
  store.add(app("com.b"), 2, 0, march14(10.2), false);
  // The cutoff is 10:30, so hour 9 is removed and hour 10 stays whole, although its block was
  // recorded at 10:12.
  store.prune(march14(10.5));
  EXPECT_EQ(store.totals(march14(0)), (std::map<std::string, std::uint64_t>{{"com.b", 2}}));
  EXPECT_EQ(store.knownApps().size(), 2u);
}

TEST_F(UsageStoreTest, AppsKeepTheirPathAndTakeTheLatestNameAndSystemFlag) {
  UsageStore store(path());
  store.add(app("proc:zeta"), 1, 0, march14(1), false);
  store.add(app("com.a"), 1, 0, march14(1), false);
  store.add(app("com.a", "/Applications/A.app"), 1, 0, march14(2), false);
  // A later key without a path must not erase the known one, while name and system flag follow the
  // latest key.
  store.add(app("com.a"), 1, 0, march14(3), false);
  AppKey renamed = app("proc:zeta", std::nullopt, "Zeta 2");
  renamed.isSystem = true;
  store.add(renamed, 1, 0, march14(3), false);

  const auto apps = store.knownApps();
  ASSERT_EQ(apps.size(), 2u);
  // Applications come back ordered by id, not by insertion: proc:zeta was added first.
  EXPECT_EQ(apps[0].id, "com.a");
  EXPECT_EQ(apps[0].path, std::optional<std::string>("/Applications/A.app"));
  EXPECT_EQ(apps[1].id, "proc:zeta");
  EXPECT_EQ(apps[1].displayName, "Zeta 2");
  EXPECT_TRUE(apps[1].isSystem);
  EXPECT_EQ(apps[1].path, std::nullopt);
}

TEST_F(UsageStoreTest, CountersAboveTheSignedRangeAreClampedAndNegativeSumsReadAsZero) {
  UsageStore store(path());
  store.add(app("com.big"), kMaxBytes, 0, march14(1), false);
  RawConnection raw(path());
  EXPECT_EQ(raw.scalar("SELECT bytes_in FROM usage WHERE app_id = 'com.big'"), "9223372036854775807");
  // The row sums to -50 + 10 = -40, which has to read as 0 because totals are unsigned.
  raw.exec("INSERT INTO usage VALUES('com.neg', 0, 0, -50, 10)");
  EXPECT_EQ(store.totals(Date(0))["com.neg"], 0u);
}

TEST_F(UsageStoreTest, EmptyDeltaListTouchesNothingEvenWhenTheDatabaseIsLocked) {
  UsageStore store(path());
  RawConnection other(path());
  other.exec("BEGIN IMMEDIATE");
  // Touching the database would wait out the busy time-out and raise SQLITE_BUSY.
  EXPECT_NO_THROW(store.add({}, march14(1), false));
  other.exec("ROLLBACK");
}

// With an empty usage table there are no statistics to take, so opening writes nothing
// for them and never waits for another writer's lock; once there are rows, the next open
// takes them once.
TEST_F(UsageStoreTest, OpeningWritesStatisticsOnlyWhenThereAreRowsToDescribe) {
  { UsageStore first(path()); }
  RawConnection watcher(path());
  EXPECT_EQ(watcher.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), "0")
      << "statistics of an empty table were written";
  // For one connection this value changes when another connection commits a change to the file.
  // Equal values before and after an open therefore mean that opening wrote nothing.
  std::string version = watcher.scalar("PRAGMA data_version");
  watcher.exec("BEGIN IMMEDIATE");
  const auto started = std::chrono::steady_clock::now();
  { UsageStore again(path()); }
  // Waiting for the lock would take the whole busy timeout of two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  watcher.exec("ROLLBACK");
  EXPECT_EQ(watcher.scalar("PRAGMA data_version"), version);

  { UsageStore store(path()); store.add(app("com.a"), 1, 1, march14(1), false); }
  { UsageStore analysing(path()); }
  // SQLite's ANALYZE fills sqlite_stat1, so a row for the usage table shows that this open took
  // the statistics.
  EXPECT_NE(watcher.scalar("SELECT count(*) FROM sqlite_stat1 WHERE tbl = 'usage'"), "0");
  version = watcher.scalar("PRAGMA data_version");
  { UsageStore analysed(path()); }
  EXPECT_EQ(watcher.scalar("PRAGMA data_version"), version) << "statistics taken again";
}

TEST_F(UsageStoreTest, WriterHoldingTheLockPastTheBusyTimeoutFailsWithBusy) {
  UsageStore store(path());
  RawConnection other(path());
  other.exec("BEGIN IMMEDIATE");
  const auto started = std::chrono::steady_clock::now();
  try {
    store.add(app("com.a"), 1, 1, march14(1), false);
    FAIL() << "add succeeded under a foreign write lock";
  } catch (const UsageStoreError& error) {
    EXPECT_EQ(error.code(), SQLITE_BUSY);
    EXPECT_EQ(error.description(), "UsageStore SQLite error 5: database is locked");
    EXPECT_STREQ(error.what(), "UsageStore SQLite error 5: database is locked");
  }
  // The store waits for the busy timeout of two seconds before it gives up; the bound leaves a
  // little room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  other.exec("ROLLBACK");
  // The store stays usable once the other writer is gone.
  store.add(app("com.a"), 1, 1, march14(1), false);
  // Only the second add counts, 1 + 1 = 2; the one that failed with busy left nothing behind.
  EXPECT_EQ(store.totals(Date(0))["com.a"], 2u);
}

TEST_F(UsageStoreTest, FailureInsideAMultiDeltaAddLeavesNothingOfThatCall) {
  UsageStore store(path());
  store.add(app("com.kept"), 5, 5, march14(1), false);
  RawConnection raw(path());
  // The refused application comes last in the list, so the two deltas before it have already been
  // written when the failure strikes and must be undone.
  raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON usage WHEN NEW.app_id = 'com.bad' "
           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  try {
    store.add({{app("com.first"), 1, 1}, {app("com.kept"), 9, 9}, {app("com.bad"), 1, 1}}, march14(1), false);
    FAIL() << "the trigger did not fire";
  } catch (const UsageStoreError& error) {
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT);
    EXPECT_EQ(error.message(), "refused by test");
  }
  EXPECT_EQ(store.totals(Date(0)), (std::map<std::string, std::uint64_t>{{"com.kept", 10}}));
  // Applications are recorded in the same transaction as their bytes, so com.first is not listed
  // either.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM apps"), "1");
  // The reused statements recover from the failed run.
  store.add({{app("com.first"), 1, 1}, {app("com.kept"), 1, 0}}, march14(1), false);
  EXPECT_EQ(store.totals(Date(0)), (std::map<std::string, std::uint64_t>{{"com.first", 2}, {"com.kept", 11}}));
}

TEST_F(UsageStoreTest, ReadOnlyDatabaseRefusesWritesWithSqliteReadOnly) {
  { UsageStore create(path()); create.add(app("com.a"), 1, 1, march14(1), false); }
  // The creating store is closed by now. That order matters because file permissions are checked
  // when a file is opened; a connection opened earlier could go on writing.
  testing::makeReadOnly(path());
  PermissionsEnforced enforced;
  try {
    UsageStore store(path());
    store.add(app("com.a"), 1, 1, march14(1), false);
    FAIL() << "a write to a read-only database succeeded";
  } catch (const UsageStoreError& error) {
    // SQLite may refuse while opening (setting up the journal) or at the first write.
    EXPECT_EQ(error.code() & 0xff, SQLITE_READONLY) << error.description();
    EXPECT_EQ(error.message(), "attempt to write a readonly database");
  }
}

TEST_F(UsageStoreTest, OpeningAPathThatCannotExistRaisesTheOpenCode) {
  try {
    // SQLite creates a missing file but not missing folders.
    UsageStore store(folder.file("missing/folder/usage.sqlite"));
    FAIL();
  } catch (const UsageStoreError& error) {
    EXPECT_EQ(error.code(), SQLITE_CANTOPEN);
    EXPECT_EQ(error.message(), "unable to open database file");
  }
}

TEST_F(UsageStoreTest, OlderAppsTableGainsThePathColumnOnceAndKeepsItsRows) {
  {
    RawConnection raw(path());
    raw.exec("CREATE TABLE apps(app_id TEXT PRIMARY KEY, name TEXT NOT NULL, is_system INTEGER NOT NULL)");
    raw.exec("INSERT INTO apps VALUES('com.old', 'Old', 0)");
    raw.exec("CREATE TABLE usage(app_id TEXT NOT NULL, hour INTEGER NOT NULL, restricted INTEGER NOT NULL, "
             "bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, PRIMARY KEY(app_id, hour, restricted))");
    raw.exec("INSERT INTO usage VALUES('com.old', 3600, 0, 4, 6)");
  }
  int alters = 0;
  {
    // The callback runs when the store has found the path column missing and is about to add it,
    // so the counter shows how often the migration happened.
    UsageStore store(path(), [&] { ++alters; });
    EXPECT_EQ(alters, 1);
    const auto apps = store.knownApps();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].displayName, "Old");
    EXPECT_EQ(apps[0].path, std::nullopt);
    EXPECT_EQ(store.totals(Date(0))["com.old"], 10u);
    // Even a delta of zero bytes records the key, which fills in the path of the migrated row.
    store.add(app("com.old", "/Old.app", "Old"), 0, 0, Date(7200), false);
    EXPECT_EQ(store.knownApps()[0].path, std::optional<std::string>("/Old.app"));
  }
  // The column exists now, so this open skips the step and the counter stays at 1.
  UsageStore again(path(), [&] { ++alters; });
  EXPECT_EQ(alters, 1);
}

TEST_F(UsageStoreTest, PathColumnAddedByAnotherProcessDuringMigrationCountsAsDone) {
  {
    RawConnection raw(path());
    raw.exec("CREATE TABLE apps(app_id TEXT PRIMARY KEY, name TEXT NOT NULL, is_system INTEGER NOT NULL)");
  }
  // The callback plays another process that adds the column between the store's check and its own
  // ALTER TABLE. The store's statement then fails on a duplicate column, which must be taken as
  // success.
  UsageStore store(path(), [&] {
    RawConnection other(path());
    other.exec("ALTER TABLE apps ADD COLUMN path TEXT");
  });
  store.add(app("com.a", "/A.app"), 1, 1, march14(1), false);
  EXPECT_EQ(store.knownApps()[0].path, std::optional<std::string>("/A.app"));
}

TEST_F(UsageStoreTest, FailingMigrationFailsTheOpen) {
  {
    RawConnection raw(path());
    raw.exec("CREATE TABLE apps(app_id TEXT PRIMARY KEY, name TEXT NOT NULL, is_system INTEGER NOT NULL)");
  }
  // Created outside the callback so that its lock is still held when the store tries to alter the
  // table. The lock lasts until the ROLLBACK below, so the wait ends in an error and the
  // constructor throws.
  RawConnection other(path());
  EXPECT_THROW(UsageStore(path(), [&] { other.exec("BEGIN EXCLUSIVE"); }), UsageStoreError);
  other.exec("ROLLBACK");
}

// What the totals query gives on the file right now, read on a connection of its own.
std::map<std::string, std::uint64_t> queriedTotals(RawConnection& raw, std::int64_t fromHour, TrafficScope scope) {
  std::string sql = "SELECT app_id, SUM(bytes_in + bytes_out) FROM usage WHERE hour >= ?1";
  if (scope == TrafficScope::restrictedOnly) sql += " AND restricted = 1";
  sql += " GROUP BY app_id";
  sqlite3_stmt* query = nullptr;
  // An EXPECT and not an ASSERT, because GoogleTest allows ASSERT only in functions that return
  // void.
  EXPECT_EQ(sqlite3_prepare_v2(raw.handle(), sql.c_str(), -1, &query, nullptr), SQLITE_OK);
  sqlite3_bind_int64(query, 1, fromHour);
  std::map<std::string, std::uint64_t> sums;
  while (sqlite3_step(query) == SQLITE_ROW) {
    // Applies the store's rule for negative sums. For the row at the top of the range, bytes_in +
    // bytes_out leaves the 64-bit range; SQLite then calculates in floating point, and the value
    // is read back as the largest integer.
    const std::int64_t sum = sqlite3_column_int64(query, 1);
    sums[reinterpret_cast<const char*>(sqlite3_column_text(query, 0))] = sum < 0 ? 0 : static_cast<std::uint64_t>(sum);
  }
  sqlite3_finalize(query);
  return sums;
}

// Totals are asked for the same windows block after block and answered from kept sums;
// whatever happens to the file in between, the answer must be the query's.
TEST_F(UsageStoreTest, RepeatedTotalsFollowOwnWritesOtherWritersPruningAndHugeCounts) {
  UsageStore store(path());
  // The file changes in three ways: through the store under test, through a second store and
  // through plain SQL. The last two bypass the first store, so it has to notice that its kept sums
  // are out of date.
  UsageStore otherStore(path());
  RawConnection raw(path());
  const std::vector<AppKey> apps = {app("com.a"), app("com.b"), app("com.c"), app("com.huge")};
  // The start at 20.5 checks rounding down to the hour. The one at 40 lies after the huge row at
  // hour 30, so its sums stay exact for the whole run.
  const std::vector<double> windowStarts = {0, 20.5, 40};
  // A fixed seed makes each run take the same steps, so a failing step number can be reproduced.
  std::mt19937 random(20261221);
  auto below = [&](unsigned limit) { return static_cast<unsigned>(random() % limit); };

  for (int step = 0; step < 300; ++step) {
    // Picks among the first three applications; com.huge is written in case 3 alone.
    const AppKey& key = apps[below(3)];
    const Date at = march14(below(48) + 0.5);
    const bool restricted = below(2) == 1;
    switch (below(12)) {
      case 0:
        otherStore.add(key, below(1000), below(1000), at, restricted);
        break;
      case 1:
        // Changes the bytes of existing rows without adding any, so a check based on the number of
        // rows would miss it.
        raw.exec("UPDATE usage SET bytes_out = bytes_out + 7 WHERE app_id = '" + key.id + "'");
        break;
      case 2:
        // The cutoff is hour 29 at most, so pruning removes ordinary rows but not the huge one at
        // hour 30.
        if (below(4) == 0) store.prune(march14(below(30)));
        break;
      case 3:
        // One row only: two rows near the top of the range would overflow the query's SUM.
        if (below(8) == 0) store.add(apps[3], kMaxBytes, 1, march14(30.5), true);
        break;
      case 4:
        store.add({{key, 0, 0}}, at, restricted);  // a zero delta still creates the row
        break;
      default:
        // The second application may be the same as the first, in which case both deltas of one
        // call must be added to the same row.
        store.add({{key, below(5000), below(5000)}, {apps[below(3)], 1, 2}}, at, restricted);
    }
    for (double start : windowStarts) {
      for (TrafficScope scope : {TrafficScope::all, TrafficScope::restrictedOnly}) {
        // Integer division drops the part after the full hour, so 20:30 becomes 20:00 as the store
        // is expected to do itself.
        const auto fromHour = static_cast<std::int64_t>(march14(start).seconds) / 3600 * 3600;
        ASSERT_EQ(store.totals(march14(start), scope), queriedTotals(raw, fromHour, scope))
            << "step " << step << ", window from hour " << start;
      }
    }
  }
}

TEST_F(UsageStoreTest, ConcurrentWritersOnOneStoreLoseNoBytes) {
  UsageStore store(path());
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The number is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&store, w] {
      for (int i = 0; i < 50; ++i) store.add(app("com.w" + std::to_string(w)), 1, 1, march14(1), i % 2 == 0);
    });
  }
  for (auto& writer : writers) writer.join();
  const auto totals = store.totals(Date(0));
  // Each thread adds 50 times 1 + 1 bytes, alternating the restricted flag; totals without a scope
  // take both flags, giving 100.
  for (int w = 0; w < 4; ++w) EXPECT_EQ(totals.at("com.w" + std::to_string(w)), 100u);
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// Each store has its own connection, so a lock inside one store cannot order the two writers;
// SQLite's file lock and the busy timeout must do it. An exception escaping a thread would end the
// whole test program, so no add may fail here.
TEST(UsageStoreSharingTest, StoresOfTheSameFileWaitForEachOtherAndLoseNothing) {
  testing::TempFolder folder;
  const auto path = folder.file("shared.sqlite");
  UsageStore first(path);
  UsageStore second(path);
  AppKey key;
  key.id = "com.shared";
  key.displayName = "Shared";
  auto write = [&](UsageStore& store) {
    // The key appears twice in each call, giving 2 + 1 = 3 bytes per call. The hours cycle through
    // 0, 1 and 2, so both stores keep updating the same few rows.
    for (int i = 0; i < 100; ++i) store.add({{key, 1, 1}, {key, 1, 0}}, Date(3600 * (i % 3)), i % 2 == 0);
  };
  std::thread a(write, std::ref(first));
  std::thread b(write, std::ref(second));
  a.join();
  b.join();
  EXPECT_EQ(first.totals(Date(0)).at("com.shared"), 2u * 100 * 3);
  // Both stores recorded the same id, which must remain a single application.
  EXPECT_EQ(second.knownApps().size(), 1u);
}

}  // namespace
}  // namespace vantry
