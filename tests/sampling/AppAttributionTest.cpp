/*
 * Checks how AppAttribution turns a pid into an AppKey, with a process table in memory in place of
 * the real one. The tests show the order of the answers: another login user's process first, when
 * a user scope is set, then the outermost bundle, then a launched application, then a bare proc:
 * key. runningApps groups pids by the same keys and drops cache entries of ended processes. Keys
 * found through a bundle are cached, so tests replace a pid's program between calls to see whether
 * a stale key comes back.
 */
#include "sampling/AppAttribution.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace vantry {
namespace {

// A process table in memory; counts bundle lookups so tests can see the cache working.
class FakeProcessInfoSource final : public ProcessInfoSource {
 public:
  // An empty field means the table knows the pid but cannot read that fact. Callers get the same
  // nullopt for a pid that is not in the table.
  struct Process {
    std::optional<std::string> path;
    std::optional<std::int32_t> responsible;
    std::optional<std::uint32_t> uid;
  };

  // Pids come back in the order they were added, which the expected list {30, 20, 50} further down
  // depends on.
  std::vector<std::int32_t> allPids() const override {
    std::lock_guard lock(mutex);
    return order;
  }
  std::optional<std::string> executablePath(std::int32_t pid) const override {
    std::lock_guard lock(mutex);
    auto it = processes.find(pid);
    return it == processes.end() ? std::nullopt : it->second.path;
  }
  std::optional<std::int32_t> responsiblePid(std::int32_t pid) const override {
    std::lock_guard lock(mutex);
    auto it = processes.find(pid);
    return it == processes.end() ? std::nullopt : it->second.responsible;
  }
  std::optional<std::uint32_t> ownerUid(std::int32_t pid) const override {
    std::lock_guard lock(mutex);
    auto it = processes.find(pid);
    return it == processes.end() ? std::nullopt : it->second.uid;
  }
  std::optional<BundleInfo> bundleInfo(const std::string& appPath) const override {
    ++bundleLookups;
    std::lock_guard lock(mutex);
    auto it = bundles.find(appPath);
    if (it == bundles.end()) return std::nullopt;
    return it->second;
  }

  std::optional<LaunchedApp> launchedApp(std::int32_t pid) const override {
    std::lock_guard lock(mutex);
    auto it = launched.find(pid);
    if (it == launched.end()) return std::nullopt;
    return it->second;
  }
  // Looked up by path alone, so it can answer for a pid that has already exited.
  std::optional<LaunchedApp> launchedAppInCgroup(const std::string& path) const override {
    std::lock_guard lock(mutex);
    auto it = launchedInCgroup.find(path);
    if (it == launchedInCgroup.end()) return std::nullopt;
    return it->second;
  }
  bool isSystemService(std::int32_t pid) const override {
    std::lock_guard lock(mutex);
    // Service is the default: a pid counts as a program of the user only once a test puts it in
    // userPrograms.
    return !userPrograms.contains(pid);
  }
  std::optional<std::string> userName(std::uint32_t uid) const override {
    if (uid == 1001) return "alice";
    return std::nullopt;
  }

  // A pid that is already listed would appear twice in order, so tests that reuse a pid remove it
  // first.
  void add(std::int32_t pid, Process process) {
    std::lock_guard lock(mutex);
    processes[pid] = std::move(process);
    order.push_back(pid);
  }
  // Removing an absent pid does nothing, which the first pass of the table tests relies on.
  // Entries in launched and userPrograms stay and have to be cleared by the test itself.
  void remove(std::int32_t pid) {
    std::lock_guard lock(mutex);
    processes.erase(pid);
    std::erase(order, pid);
  }

  // Mutable because the const readers lock it; ConcurrentCallersAgree calls them from four threads
  // at once. Tests fill bundles and launched directly, without the lock, while no other thread
  // runs.
  mutable std::mutex mutex;
  std::map<std::int32_t, Process> processes;
  std::vector<std::int32_t> order;
  std::map<std::string, BundleInfo> bundles;
  std::map<std::int32_t, LaunchedApp> launched;
  std::map<std::string, LaunchedApp> launchedInCgroup;  // by cgroup path
  std::set<std::int32_t> userPrograms;  // every other pid is a system service
  mutable std::atomic<int> bundleLookups{0};
};

class AppAttributionTest : public ::testing::Test {
 protected:
  // source is declared before attribution and so is built first; with the two members swapped,
  // attribution would be handed a pointer not yet constructed.
  AppAttributionTest() : source(std::make_shared<FakeProcessInfoSource>()), attribution(source) {
    source->bundles["/Applications/Foo.app"] = {"com.example.foo", "Foo Pro"};
    // Only the inner bundle is registered. The outer Bar.app has no entry, which makes it a folder
    // without an identifier.
    source->bundles["/Applications/Bar.app/Contents/Helpers/Inner.app"] = {"com.example.inner", "Inner"};
  }

  std::shared_ptr<FakeProcessInfoSource> source;
  AppAttribution attribution;
};

TEST_F(AppAttributionTest, ProcessesAreKeyedByTheirOutermostBundle) {
  struct Case {
    const char* name;
    FakeProcessInfoSource::Process process;
    // The expected keys leave path empty and still compare equal to keys that have one, so
    // AppKey's equality does not cover path and the path needs its own check.
    AppKey expected;
    std::optional<std::string> expectedPath;
  } cases[] = {
      {"MainExecutable", {"/Applications/Foo.app/Contents/MacOS/Foo", std::nullopt, 501},
       {"com.example.foo", "Foo Pro", false, {}}, "/Applications/Foo.app"},
      {"NestedHelperBelongsToOuterApp",
       {"/Applications/Foo.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper", std::nullopt, 501},
       {"com.example.foo", "Foo Pro", false, {}}, "/Applications/Foo.app"},
      {"RepeatedSlashesCollapse", {"//Applications///Foo.app//Contents/MacOS/Foo", std::nullopt, 501},
       {"com.example.foo", "Foo Pro", false, {}}, "/Applications/Foo.app"},
      // The outer folder has no identifier: the inner bundle is not tried.
      {"OuterFolderWithoutIdentifier",
       {"/Applications/Bar.app/Contents/Helpers/Inner.app/Contents/MacOS/Inner", std::nullopt, 501},
       {"proc:Inner", "Inner", true, {}},
       "/Applications/Bar.app/Contents/Helpers/Inner.app/Contents/MacOS/Inner"},
      {"AgentWithResponsibleApp", {"/usr/libexec/agent", 100, 501},
       {"com.example.foo", "Foo Pro", false, {}}, "/Applications/Foo.app"},
      {"AgentResponsibleForItself", {"/usr/libexec/agent", 7, 501},
       {"proc:agent", "agent", true, {}}, "/usr/libexec/agent"},
      {"AgentWithoutResponsible", {"/usr/libexec/agent", std::nullopt, 501},
       {"proc:agent", "agent", true, {}}, "/usr/libexec/agent"},
      {"CaseMattersForTheBundleSuffix", {"/Applications/Foo.APP/Foo", std::nullopt, 501},
       {"proc:Foo", "Foo", true, {}}, "/Applications/Foo.APP/Foo"},
      {"UnreadablePathUsesFallbackName", {std::nullopt, std::nullopt, 0},
       {"proc:mds", "mds", true, {}}, std::nullopt},
  };
  source->add(100, {"/Applications/Foo.app/Contents/MacOS/Foo", std::nullopt, 501});
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // One attribution serves all rows while pid 7 keeps changing its program, so a key cached for
    // an earlier row could show up as a mismatch.
    source->remove(7);
    source->add(7, test.process);
    AppKey key = attribution.appKey(7, "mds");
    EXPECT_EQ(key, test.expected);
    EXPECT_EQ(key.path, test.expectedPath);
  }
}

// A helper an application ran inside its own unit (a curl it started) is the
// application's, also once the helper has exited and only its cgroup path is left.
TEST_F(AppAttributionTest, AnExitedHelperIsKeyedByTheApplicationOfItsCgroup) {
  const LaunchedApp viewer{"org.example.Viewer", "Viewer", "/usr/share/applications/org.example.Viewer.desktop"};
  const std::string scope = "/user.slice/app-org.example.Viewer-9.scope";
  source->launchedInCgroup[scope] = viewer;
  // Pid 8 is alive and belongs to the viewer; pid 77 is never added and so plays the exited
  // helper.
  source->add(8, {"/usr/bin/curl", std::nullopt, 1000});
  source->launched[8] = viewer;
  struct Case {
    const char* name;
    std::int32_t pid;
    std::optional<std::string> cgroup;
    std::string expectedID;
  } cases[] = {
      {"exited, in the application's unit", 77, scope, "org.example.Viewer"},
      {"exited, in a unit of no application", 77, "/user.slice/session-2.scope", "proc:curl"},
      {"exited, cgroup unknown", 77, std::nullopt, "proc:curl"},
      {"still running: its own cgroup decides", 8, "/user.slice/session-2.scope", "org.example.Viewer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For pid 8 the live process wins over the passed path, although that path leads to no
    // application. For pid 77 the path is all there is besides the name curl.
    EXPECT_EQ(attribution.appKey(c.pid, "curl", c.cgroup).id, c.expectedID);
  }
}

TEST_F(AppAttributionTest, LaunchedApplicationsComeAfterBundlesAndBeforeBareKeys) {
  const LaunchedApp viewer{"org.example.Viewer", "Viewer", "/usr/share/applications/org.example.Viewer.desktop"};
  struct Case {
    const char* name;
    std::string path;
    std::optional<LaunchedApp> launched;
    bool service;
    AppKey expected;
    std::optional<std::string> expectedPath;
  } cases[] = {
      {"LaunchedProcessIsItsApplication", "/usr/lib/viewer/viewer", viewer, false,
       {"org.example.Viewer", "Viewer", false, {}}, viewer.path},
      {"BundleStillWins", "/Applications/Foo.app/Contents/MacOS/Foo", viewer, false,
       {"com.example.foo", "Foo Pro", false, {}}, "/Applications/Foo.app"},
      {"UserProgramIsNoSystemItem", "/usr/bin/curl", std::nullopt, false, {"proc:curl", "curl", false, {}},
       "/usr/bin/curl"},
      {"ServiceIsASystemItem", "/usr/sbin/sshd", std::nullopt, true, {"proc:sshd", "sshd", true, {}},
       "/usr/sbin/sshd"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    source->remove(7);
    source->add(7, {test.path, std::nullopt, 1000});
    // remove leaves this entry behind, and the viewer of the second row would otherwise claim curl
    // in the third.
    source->launched.erase(7);
    if (test.launched) source->launched[7] = *test.launched;
    source->userPrograms.clear();
    if (!test.service) source->userPrograms.insert(7);
    AppKey key = attribution.appKey(7, "x");
    EXPECT_EQ(key, test.expected);
    EXPECT_EQ(key.path, test.expectedPath);
  }
}

// A process moved into an application's unit keeps its path; a cached key would hide the move.
TEST_F(AppAttributionTest, LaunchedApplicationsAreReadAfreshEveryTime) {
  source->add(7, {"/usr/lib/viewer/viewer", std::nullopt, 1000});
  EXPECT_EQ(attribution.appKey(7, "viewer").id, "proc:viewer");
  source->launched[7] = LaunchedApp{"org.example.Viewer", "Viewer", std::nullopt};
  EXPECT_EQ(attribution.appKey(7, "viewer").id, "org.example.Viewer");
  // Neither answer was cached. A cached proc:viewer would have hidden the application, since pid
  // and path are the same in both calls.
  EXPECT_EQ(attribution.cacheSize(), 0u);
}

TEST_F(AppAttributionTest, BundleKeysAreCachedUntilThePidChangesProgram) {
  source->add(7, {"/Applications/Foo.app/Contents/MacOS/Foo", std::nullopt, 501});
  attribution.appKey(7, "Foo");
  attribution.appKey(7, "Foo");
  EXPECT_EQ(source->bundleLookups, 1);
  EXPECT_EQ(attribution.cacheSize(), 1u);

  // The pid is reused by another program: the cached key must not be answered.
  source->bundles["/Applications/Baz.app"] = {"com.example.baz", "Baz"};
  source->remove(7);
  source->add(7, {"/Applications/Baz.app/Contents/MacOS/Baz", std::nullopt, 501});
  EXPECT_EQ(attribution.appKey(7, "Baz").id, "com.example.baz");

  // Same path, different responsible process: resolved afresh.
  int before = source->bundleLookups;
  source->remove(7);
  // Responsible pid 1 is not in the table and does not change the key, as the path already lies in
  // a bundle. The extra lookup shows that the cached entry is checked against the responsible pid
  // as well as the path.
  source->add(7, {"/Applications/Baz.app/Contents/MacOS/Baz", 1, 501});
  attribution.appKey(7, "Baz");
  EXPECT_EQ(source->bundleLookups, before + 1);
}

TEST_F(AppAttributionTest, BareProcessesAreNeverCached) {
  source->add(9, {"/usr/sbin/daemon", std::nullopt, 0});
  attribution.appKey(9, "daemon");
  attribution.appKey(9, "daemon");
  EXPECT_EQ(attribution.cacheSize(), 0u);
}

TEST_F(AppAttributionTest, RunningAppsGroupsPidsAndPrunesEndedProcesses) {
  source->add(30, {"/Applications/Foo.app/Contents/MacOS/Foo", std::nullopt, 501});
  source->add(10, {"/usr/sbin/daemon", std::nullopt, 0});
  source->add(20, {"/Applications/Foo.app/Contents/XPCServices/Render", std::nullopt, 501});
  source->add(40, {std::nullopt, std::nullopt, 0});  // root, but its path is unreadable
  // The agent lies outside the bundle and reaches it through its responsible pid 30. Its owner is
  // unknown, which does not count as root.
  source->add(50, {"/usr/libexec/agent", 30, std::nullopt});

  RunningApps running = attribution.runningApps();
  EXPECT_EQ(running.pidsByApp,
            (std::map<std::string, std::vector<std::int32_t>>{
                {"com.example.foo", {30, 20, 50}}, {"proc:daemon", {10}}}));
  // rootOwned goes by owner alone, so pid 40 is in it although its unreadable path keeps it out of
  // pidsByApp.
  EXPECT_EQ(running.rootOwned, (std::set<std::int32_t>{10, 40}));
  EXPECT_EQ(attribution.cacheSize(), 3u);

  source->remove(30);
  // Pid 50 goes together with 30, the process its key leaned on. The next runningApps drops both
  // entries, leaving only that of pid 20.
  source->remove(50);
  running = attribution.runningApps();
  EXPECT_EQ(running.pidsByApp.at("com.example.foo"), (std::vector<std::int32_t>{20}));
  EXPECT_EQ(attribution.cacheSize(), 1u);
}

// Another login user can run a program of any name or path; with a user scope its bytes
// and its processes are that user's, never this user's application of the same name.
TEST_F(AppAttributionTest, OtherLoginUsersAreKeptApartWhateverTheyRun) {
  auto scoped = std::make_shared<FakeProcessInfoSource>();
  scoped->bundles["/Applications/Foo.app"] = {"com.example.foo", "Foo Pro"};
  // The own uid is 1000, and login uids run up to and including 60000. So 60000 is another user,
  // while 0, 105 and 65534 lie outside the range and are keyed like own programs.
  AppAttribution users(scoped, UserScope{1000, 1000, 60000});
  struct Case {
    const char* name;
    std::optional<std::uint32_t> uid;
    std::string path;
    std::string expectedID;
    bool running;  // listed in runningApps, so rules reach it
  } cases[] = {
      {"OwnProgram", 1000, "/usr/bin/secvapp", "proc:secvapp", true},
      {"OtherUsersProgramOfTheSameName", 1001, "/home/alice/secvapp", "user:1001", false},
      {"OtherUsersBundle", 1002, "/Applications/Foo.app/Contents/MacOS/Foo", "user:1002", false},
      {"LastLoginUid", 60000, "/usr/bin/secvapp", "user:60000", false},
      {"Root", 0, "/usr/bin/secvapp", "proc:secvapp", true},
      {"ServiceAccount", 105, "/usr/bin/secvapp", "proc:secvapp", true},
      {"Nobody", 65534, "/usr/bin/secvapp", "proc:secvapp", true},
      {"OwnerUnreadable", std::nullopt, "/usr/bin/secvapp", "proc:secvapp", true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    scoped->remove(7);
    scoped->add(7, {test.path, std::nullopt, test.uid});
    EXPECT_EQ(users.appKey(7, "secvapp").id, test.expectedID);
    // Another user's process still gets a key from appKey, but runningApps leaves it out.
    EXPECT_EQ(users.runningApps().pidsByApp.contains(test.expectedID), test.running);
  }
  scoped->remove(7);
  scoped->add(8, {std::nullopt, std::nullopt, 1001});
  EXPECT_EQ(users.appKey(8, "secvapp"), (AppKey{"user:1001", "alice (another user)", true, {}}))
      << "an unreadable path of another user's process";
  scoped->add(9, {std::nullopt, std::nullopt, 1003});
  EXPECT_EQ(users.appKey(9, "x").displayName, "user 1003 (another user)");
  EXPECT_EQ(attribution.appKey(8, "secvapp").id, "proc:secvapp") << "without a scope nothing changes";

  // A process gone since is told by the user slice its sockets were made in, even when
  // that unit names an application this user has too.
  const LaunchedApp viewer{"org.example.Viewer", "Viewer", std::nullopt};
  for (const char* unit : {"/user.slice/user-1001.slice/user@1001.service/app.slice/app-org.example.Viewer-1.scope",
                           "/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.example.Viewer-1.scope"}) {
    scoped->launchedInCgroup[unit] = viewer;
  }
  // Pid 99 is not in the table and has no owner to ask; the slice user-1001 is compared with the
  // scope's own 1000 instead.
  EXPECT_EQ(users.appKey(99, "curl", "/user.slice/user-1001.slice/user@1001.service/app.slice/app-org.example.Viewer-1.scope").id,
            "user:1001");
  EXPECT_EQ(users.appKey(99, "curl", "/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.example.Viewer-1.scope").id,
            "org.example.Viewer");
}

TEST(UserScopeTest, OnlyIdsMadeForAUserNameOne) {
  struct Case {
    const char* id;
    std::optional<std::uint32_t> uid;
  } cases[] = {{"user:1001", 1001}, {"user:0", 0},          {"user:", std::nullopt},
               {"user:01", std::nullopt}, {"user:1x", std::nullopt}, {"proc:user:1", std::nullopt},
               {"user:99999999999", std::nullopt}, {"user:-1", std::nullopt}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.id);
    // Accepted is user: followed by a plain decimal number: 0 alone is fine, but a leading zero, a
    // sign, trailing letters or an empty number is refused, and so is 99999999999, which does not
    // fit in 32 bits.
    EXPECT_EQ(UserScope::otherUserOf(test.id), test.uid);
  }
  EXPECT_EQ(UserScope::otherUserOf(UserScope::otherUserID(4294967295u)), 4294967295u);
}

TEST_F(AppAttributionTest, ConcurrentCallersAgree) {
  for (std::int32_t pid = 1; pid <= 64; ++pid) {
    // Odd pids run Foo, even ones a bare tool, which gives 32 of each and explains the 32 cached
    // keys at the end.
    source->add(pid, {pid % 2 ? "/Applications/Foo.app/Contents/MacOS/Foo" : "/bin/tool", std::nullopt, 501});
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // The lambda captures locals by reference, so the threads have to be joined before the test
    // returns.
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (std::int32_t pid = 1; pid <= 64; ++pid) {
          if (attribution.appKey(pid, "x").id != (pid % 2 ? "com.example.foo" : "proc:tool")) ++wrong;
        }
        // This prunes the cache while other threads fill and read it. No pid ends during the test,
        // so pruning must not cost an entry.
        attribution.runningApps();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(attribution.cacheSize(), 32u);
}

}  // namespace
}  // namespace vantry
