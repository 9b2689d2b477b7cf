#include "sampling/ProcessTable.hpp"

#include "sampling/AppAttribution.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <map>
#include <mutex>

namespace vantry {
namespace {

using Kind = ProcessChange::Kind;

// Processes by pid, counting how often the table reads them.
class CountingSource final : public ProcessInfoSource {
 public:
  std::vector<std::int32_t> allPids() const override {
    std::lock_guard lock(mutex);
    ++listReads;
    std::vector<std::int32_t> pids;
    for (const auto& [pid, path] : paths) pids.push_back(pid);
    return pids;
  }
  std::optional<std::string> executablePath(std::int32_t pid) const override {
    std::lock_guard lock(mutex);
    ++pathReads;
    auto it = paths.find(pid);
    return it == paths.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::int32_t> responsiblePid(std::int32_t) const override { return std::nullopt; }
  std::optional<std::uint32_t> ownerUid(std::int32_t pid) const override {
    std::lock_guard lock(mutex);
    auto it = uids.find(pid);
    return it == uids.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<BundleInfo> bundleInfo(const std::string&) const override { return std::nullopt; }
  // With `stamped`, the path and owner stand for the change stamp.
  std::optional<std::uint64_t> changeStamp(std::int32_t pid) const override {
    std::lock_guard lock(mutex);
    auto it = paths.find(pid);
    if (!stamped || it == paths.end()) return std::nullopt;
    return std::hash<std::string>{}(it->second) + uids.at(pid);
  }

  void set(std::int32_t pid, std::string path, std::uint32_t uid = 1000) {
    std::lock_guard lock(mutex);
    paths[pid] = std::move(path);
    uids[pid] = uid;
  }
  void end(std::int32_t pid) {
    std::lock_guard lock(mutex);
    paths.erase(pid);
    uids.erase(pid);
  }

  mutable std::mutex mutex;
  std::map<std::int32_t, std::string> paths;
  std::map<std::int32_t, std::uint32_t> uids;
  bool stamped = false;
  mutable int listReads = 0;
  mutable int pathReads = 0;
};

struct ProcessTableTest : testing::Test {
  ProcessTableTest() {
    source->set(10, "/usr/bin/editor");
    source->set(20, "/usr/bin/shell");
  }
  std::shared_ptr<CountingSource> source = std::make_shared<CountingSource>();
  ProcessTable table{source};
};

TEST_F(ProcessTableTest, WithoutChangesEveryCallReadsThrough) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(table.allPids(), (std::vector<std::int32_t>{10, 20}));
    EXPECT_EQ(table.executablePath(10), "/usr/bin/editor");
  }
  EXPECT_EQ(source->listReads, 3);
  EXPECT_EQ(source->pathReads, 3);
  EXPECT_FALSE(table.following());
}

TEST_F(ProcessTableTest, WhileChangesArriveEachProcessIsReadOnceUntilItChanges) {
  EXPECT_TRUE(table.apply({Kind::lost}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(table.allPids(), (std::vector<std::int32_t>{10, 20}));
    EXPECT_EQ(table.executablePath(10), "/usr/bin/editor");
  }
  EXPECT_EQ(source->listReads, 1);
  EXPECT_EQ(source->pathReads, 1);

  // A fork joins the list with nothing to judge; its program is read when asked for.
  source->set(30, "/usr/bin/shell");
  EXPECT_FALSE(table.apply({Kind::started, 30, 20}));
  EXPECT_EQ(table.allPids(), (std::vector<std::int32_t>{10, 20, 30}));
  EXPECT_EQ(table.executablePath(30), "/usr/bin/shell");

  // An exec makes its facts stale, and asks for the processes to be judged again.
  source->set(30, "/usr/bin/downloader");
  EXPECT_TRUE(table.apply({Kind::replaced, 30}));
  EXPECT_EQ(table.executablePath(30), "/usr/bin/downloader");

  // A change of user is read again too.
  EXPECT_EQ(table.ownerUid(10), 1000u);
  source->set(10, "/usr/bin/editor", 1001);
  EXPECT_EQ(table.ownerUid(10), 1000u);
  EXPECT_TRUE(table.apply({Kind::credentials, 10}));
  EXPECT_EQ(table.ownerUid(10), 1001u);

  source->end(30);
  EXPECT_FALSE(table.apply({Kind::ended, 30}));
  EXPECT_EQ(table.allPids(), (std::vector<std::int32_t>{10, 20}));
  EXPECT_EQ(source->listReads, 1);
}

TEST_F(ProcessTableTest, ALossOrARescanReadsTheListWholeAgain) {
  table.apply({Kind::lost});
  table.allPids();
  // The report missed a start and an end.
  source->set(40, "/usr/bin/player");
  source->end(20);
  EXPECT_EQ(table.allPids(), (std::vector<std::int32_t>{10, 20}));
  table.apply({Kind::lost});
  EXPECT_EQ(table.allPids(), (std::vector<std::int32_t>{10, 40}));
  source->end(40);
  table.rescan();
  EXPECT_EQ(table.allPids(), (std::vector<std::int32_t>{10}));
  EXPECT_EQ(source->listReads, 3);
}

TEST_F(ProcessTableTest, AProcessOutsideTheListIsNeverKept) {
  table.apply({Kind::lost});
  table.allPids();
  // Read before its start was reported: the pid could be another process by the time
  // the start comes, so nothing is kept of it.
  source->set(50, "/usr/bin/early");
  EXPECT_EQ(table.executablePath(50), "/usr/bin/early");
  source->set(50, "/usr/bin/later");
  EXPECT_EQ(table.executablePath(50), "/usr/bin/later");
}

TEST_F(ProcessTableTest, AfterTheReportStopsEveryCallReadsThroughAgain) {
  table.apply({Kind::lost});
  table.allPids();
  EXPECT_TRUE(table.apply({Kind::stopped}));
  EXPECT_FALSE(table.following());
  source->set(60, "/usr/bin/new");
  EXPECT_EQ(table.allPids(), (std::vector<std::int32_t>{10, 20, 60}));
  source->set(60, "/usr/bin/newer");
  EXPECT_EQ(table.executablePath(60), "/usr/bin/newer");
  // The next run's first change starts following again from a full read.
  EXPECT_TRUE(table.apply({Kind::started, 70, 60}));
  EXPECT_TRUE(table.following());
  EXPECT_EQ(table.allPids(), (std::vector<std::int32_t>{10, 20, 60}));
}

// The running applications kept from the changes are the ones a fresh read of every
// process gives, after every kind of change; and a call with nothing changed reads nothing.
TEST_F(ProcessTableTest, RunningAppsKeptFromTheChangesMatchAFreshReadAfterEachChange) {
  auto table = std::make_shared<ProcessTable>(source);
  AppAttribution kept(table);
  table->apply({Kind::lost});
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"nothing yet", [] {}},
      {"a fork", [&] { source->set(30, "/usr/bin/shell"); table->apply({Kind::started, 30, 20}); }},
      {"its exec", [&] { source->set(30, "/usr/bin/downloader"); table->apply({Kind::replaced, 30}); }},
      {"a second process of that program",
       [&] { source->set(25, "/usr/bin/downloader"); table->apply({Kind::started, 25, 20});
             table->apply({Kind::replaced, 25}); }},
      {"a change to root", [&] { source->set(10, "/usr/bin/editor", 0); table->apply({Kind::credentials, 10}); }},
      {"an end", [&] { source->end(30); table->apply({Kind::ended, 30}); }},
      {"the last of a program ends", [&] { source->end(25); table->apply({Kind::ended, 25}); }},
      {"a loss that missed a start", [&] { source->set(40, "/usr/bin/player"); table->apply({Kind::lost}); }},
      {"a rescan that missed an end", [&] { source->end(20); table->rescan(); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const RunningApps running = kept.runningApps();
    EXPECT_EQ(running, AppAttribution(source).runningApps());
    const int reads = source->pathReads;
    EXPECT_EQ(kept.runningApps(), running);
    EXPECT_EQ(source->pathReads, reads) << "a call with nothing changed read a process";
  }
}

// Callers on several threads while changes arrive: each answer is a list some moment
// had, and once the changes stop every caller gets what a fresh read gives.
TEST_F(ProcessTableTest, RunningAppsStayRightWithCallersOnSeveralThreadsWhileChangesArrive) {
  auto table = std::make_shared<ProcessTable>(source);
  AppAttribution kept(table);
  table->apply({Kind::lost});
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      while (!done.load()) kept.runningApps();
    });
  }
  for (int pid = 100; pid < 400; ++pid) {
    source->set(pid, pid % 2 ? "/usr/bin/odd" : "/usr/bin/even");
    table->apply({Kind::started, pid, 20});
    table->apply({Kind::replaced, pid});
    if (pid % 3 == 0) {
      source->end(pid - 1);
      table->apply({Kind::ended, pid - 1});
    }
  }
  done.store(true);
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(kept.runningApps(), AppAttribution(source).runningApps());
}

// A rescan checks each process by its stamp: what changed without a report is read
// again, what did not is left alone, and what it missed starting or ending is mended.
TEST_F(ProcessTableTest, ARescanRereadsOnlyTheProcessesWhoseStampChanged) {
  source->stamped = true;
  auto table = std::make_shared<ProcessTable>(source);
  AppAttribution kept(table);
  table->apply({Kind::lost});
  kept.runningApps();
  const int reads = source->pathReads;

  // The stamps were taken with the list: the first rescan already compares.
  table->rescan();
  const RunningApps running = kept.runningApps();
  EXPECT_EQ(source->pathReads, reads) << "nothing changed, yet a process was read";
  EXPECT_EQ(running, AppAttribution(source).runningApps());

  // Unreported: 10 replaced its program, 20 changed its user, 30 started, 40 never ended.
  source->set(10, "/usr/bin/other");
  source->set(20, "/usr/bin/shell", 0);
  source->set(30, "/usr/bin/new");
  table->rescan();
  EXPECT_EQ(kept.runningApps(), AppAttribution(source).runningApps());
  EXPECT_EQ(table->executablePath(10), "/usr/bin/other");
  EXPECT_EQ(table->ownerUid(20), 0u);
  source->end(30);
  table->rescan();
  EXPECT_EQ(kept.runningApps(), AppAttribution(source).runningApps());
  EXPECT_EQ(table->allPids(), (std::vector<std::int32_t>{10, 20}));
}

TEST_F(ProcessTableTest, PidsSinceNamesWhatChangedAndTheWholeListAfterARestart) {
  EXPECT_FALSE(table.pidsSince(std::nullopt)) << "not following: no list to vouch for";
  table.apply({Kind::lost});
  auto first = table.pidsSince(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->whole);
  EXPECT_EQ(first->present, (std::vector<std::int32_t>{10, 20}));

  source->set(30, "/usr/bin/shell");
  table.apply({Kind::started, 30, 20});
  source->end(10);
  table.apply({Kind::ended, 10});
  auto next = table.pidsSince(first->version);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->whole);
  EXPECT_EQ(next->present, (std::vector<std::int32_t>{30}));
  EXPECT_EQ(next->gone, (std::vector<std::int32_t>{10}));
  auto none = table.pidsSince(next->version);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->present.empty() && none->gone.empty() && !none->whole);

  table.apply({Kind::lost});
  auto whole = table.pidsSince(next->version);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->whole);
  EXPECT_EQ(whole->present, (std::vector<std::int32_t>{20, 30}));
}

TEST(ProcessTableExclusion, AProcessTheChangesNameIsAskedAboutOnceUnlessAListedOneForkedIt) {
  auto source = std::make_shared<CountingSource>();
  source->set(1, "/sbin/init");
  std::vector<std::int32_t> asked;
  // 5 is one of ours, so the source leaves it out of its list.
  ProcessTable table(source, [&](std::int32_t pid) {
    asked.push_back(pid);
    return pid == 90;
  });
  table.apply({ProcessChange::Kind::lost});
  table.allPids();
  table.apply({ProcessChange::Kind::started, 90, 5});
  table.apply({ProcessChange::Kind::started, 91, 5});
  table.apply({ProcessChange::Kind::replaced, 91});
  // Forked by a listed process: listed without asking, also after it replaces its program.
  table.apply({ProcessChange::Kind::started, 93, 1});
  table.apply({ProcessChange::Kind::replaced, 93});
  // Started and ended before anyone asked: never listed, never asked about.
  table.apply({ProcessChange::Kind::started, 92, 5});
  table.apply({ProcessChange::Kind::ended, 92});
  EXPECT_EQ(table.allPids(), (std::vector<std::int32_t>{1, 91, 93}));
  EXPECT_EQ(table.allPids(), (std::vector<std::int32_t>{1, 91, 93}));
  EXPECT_EQ(asked, (std::vector<std::int32_t>{90, 91}));
}

}  // namespace
}  // namespace vantry
