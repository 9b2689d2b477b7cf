#include "platform/contentfilter/LinuxFlowDescriber.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "TempFolder.hpp"
#include "filter/FilterFlows.hpp"
#include "platform/codesigning/AuditToken.hpp"

namespace vantry {
namespace {

class FakeProcesses final : public ProcessInfoSource {
 public:
  struct Process {
    std::string path;
    std::optional<std::uint32_t> uid;
  };
  std::map<std::int32_t, Process> processes;
  std::map<std::string, BundleInfo> bundles;
  std::map<std::int32_t, LaunchedApp> launched;

  std::vector<std::int32_t> allPids() const override {
    std::vector<std::int32_t> pids;
    for (const auto& [pid, process] : processes) pids.push_back(pid);
    return pids;
  }
  std::optional<std::string> executablePath(std::int32_t pid) const override {
    auto it = processes.find(pid);
    if (it == processes.end()) return std::nullopt;
    return it->second.path;
  }
  std::optional<std::int32_t> responsiblePid(std::int32_t) const override { return std::nullopt; }
  std::optional<std::uint32_t> ownerUid(std::int32_t pid) const override {
    auto it = processes.find(pid);
    if (it == processes.end()) return std::nullopt;
    return it->second.uid;
  }
  std::optional<BundleInfo> bundleInfo(const std::string& appPath) const override {
    auto it = bundles.find(appPath);
    if (it == bundles.end()) return std::nullopt;
    return it->second;
  }
  std::optional<LaunchedApp> launchedApp(std::int32_t pid) const override {
    auto it = launched.find(pid);
    if (it == launched.end()) return std::nullopt;
    return it->second;
  }
};

TEST(LinuxFlowDescriberTest, SystemServicesAreSystemSliceOrSystemUsers) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> uid;
    const char* cgroups;
    bool service;
  };
  const Case cases[] = {
      {"root login session", 0, "0::/user.slice/user-0.slice/session-3.scope\n", false},
      {"user login session", 1000, "0::/user.slice/user-1000.slice/session-2.scope\n", false},
      {"user's own service manager", 1000,
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-firefox.scope\n", false},
      {"root daemon", 0, "0::/system.slice/ssh.service\n", true},
      {"cgroup v1 hierarchy", 0, "2:cpu:/\n1:name=systemd:/system.slice/cron.service\n", true},
      {"system user without systemd", 33, "0::/\n", true},
      {"highest system uid", 999, "0::/\n", true},
      {"lowest regular uid", 1000, "0::/\n", false},
      {"nobody", 65534, "0::/\n", false},
      {"root without systemd", 0, "0::/\n", false},
      {"slice-like name", 1000, "0::/user.slice/system.slice-ish/x.scope\n", false},
      {"unknown owner and cgroup", std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinuxFlowDescriber::isSystemService(c.uid, c.cgroups), c.service);
  }
}

class LinuxFlowDescriberFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    add(100, "/usr/bin/curl", 0, "0::/user.slice/user-0.slice/session-1.scope\n");
    add(101, "/usr/sbin/chronyd", 0, "0::/system.slice/chrony.service\n");
    add(102, "/opt/tools/worker", 1000, "0::/user.slice/user-1000.slice/session-2.scope\n");
    add(103, "/opt/Apps/Editor.app/Contents/MacOS/Editor", 1000, "0::/\n");
    add(104, "/usr/lib/apt/methods/http", 42, "0::/\n");
    processes->bundles["/opt/Apps/Editor.app"] = {"com.example.editor", "Editor"};
  }

  void add(std::int32_t pid, std::string path, std::uint32_t uid, const std::string& cgroups) {
    processes->processes[pid] = {std::move(path), uid};
    std::filesystem::create_directories(proc.path() / std::to_string(pid));
    std::ofstream(proc.path() / std::to_string(pid) / "cgroup") << cgroups;
  }

  static FilterFlow flowOf(std::optional<std::int32_t> pid, std::array<std::uint8_t, 4> remote,
                           int protocol = IPPROTO_TCP, std::uint16_t port = 443) {
    FilterFlow flow;
    flow.isSocketFlow = true;
    flow.socketProtocol = protocol;
    flow.remoteFlowEndpoint = IPv4Endpoint{remote, port};
    if (pid) flow.sourceAppAuditToken = AuditToken::make(*pid);
    return flow;
  }

  TempFolder proc;
  std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>();
};

// Another login user's curl is that user's application: neither the companion's path
// override for curl nor its rules for proc:curl reach it, under this policy or a later one.
TEST_F(LinuxFlowDescriberFlows, AnotherLoginUsersFlowsAreThatUsersApplication) {
  add(200, "/usr/bin/curl", 1001, "0::/user.slice/user-1001.slice/session-4.scope\n");
  add(201, "/usr/bin/curl", 1000, "0::/user.slice/user-1000.slice/session-2.scope\n");
  LinuxFlowDescriber describer(processes, proc.path().string(), UserScope{1000, 1000, 60000});
  const AppIDsByPath overrides{{"/usr/bin/curl", "proc:curl"}};
  struct Case {
    std::int32_t pid;
    std::string appID;
    bool identity;
  } cases[] = {{200, "user:1001", false}, {201, "proc:curl", true}, {100, "proc:curl", true}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.pid);
    const auto description = describer.describeFlow(flowOf(test.pid, {203, 0, 113, 9}), overrides);
    EXPECT_EQ(description.facts.appID, test.appID);
    EXPECT_EQ(description.identity.has_value(), test.identity);
    EXPECT_FALSE(description.facts.isAppleService);
  }
  LinuxFlowDescriber unscoped(processes, proc.path().string());
  EXPECT_EQ(unscoped.describeFlow(flowOf(200, {203, 0, 113, 9}), overrides).facts.appID, "proc:curl")
      << "without the companion's user nothing is set apart";
}

TEST_F(LinuxFlowDescriberFlows, AppIDsAreTheCompanionsAttributionOfTheProcess) {
  LinuxFlowDescriber describer(processes, proc.path().string());
  AppAttribution attribution(processes);
  for (std::int32_t pid : {100, 101, 102, 103, 104}) {
    SCOPED_TRACE(pid);
    auto description = describer.describeFlow(flowOf(pid, {203, 0, 113, 9}), {});
    ASSERT_TRUE(description.facts.appID);
    EXPECT_EQ(*description.facts.appID, attribution.appKey(pid, "?").id);
    ASSERT_TRUE(description.identity);
    EXPECT_EQ(description.identity->executablePath, processes->processes[pid].path);
  }
  auto editor = describer.describeFlow(flowOf(103, {203, 0, 113, 9}), {});
  EXPECT_EQ(editor.facts.appID, "com.example.editor");
  EXPECT_EQ(editor.identity->bundleID, "com.example.editor");
  EXPECT_EQ(describer.describeFlow(flowOf(100, {203, 0, 113, 9}), {}).facts.appID, "proc:curl");
}

// A flow is opened under the attributed id; its pieces must be judged under the same id,
// or a choice for that id never reaches them (they were judged under the ".app" folder's
// path, or under "proc:" and the executable's name).
TEST_F(LinuxFlowDescriberFlows, DataPiecesAreJudgedUnderTheIdTheFlowWasOpenedWith) {
  add(105, "/opt/Apps/Plain.app/Contents/MacOS/Plain", 1000, "0::/\n");
  add(106, "/usr/lib/viewer/viewer", 1000, "0::/\n");
  processes->launched[106] = {"org.example.Viewer", "Viewer", std::nullopt};
  struct Case {
    std::int32_t pid;
    const char* appID;
    const char* root;
  } cases[] = {{105, "proc:Plain", "/opt/Apps/Plain.app"},
               {106, "org.example.Viewer", "/usr/lib/viewer/viewer"},
               {103, "com.example.editor", "/opt/Apps/Editor.app"},
               {102, "proc:worker", "/opt/tools/worker"}};
  LinuxFlowDescriber describer(processes, proc.path().string());
  for (const auto& test : cases) {
    SCOPED_TRACE(test.appID);
    FilterPolicy slowed;
    slowed.active = true;
    slowed.burstBytes = 1000;
    slowed.slowBytesPerSecond = 100;
    FilterFlows flows;
    flows.setPolicy(slowed, 0);
    auto description = describer.describeFlow(flowOf(test.pid, {203, 0, 113, 9}), {});
    ASSERT_EQ(description.facts.appID, test.appID);
    FlowID id{};
    ASSERT_EQ(flows.newFlow(id, description.facts, description.identity, 0), NewFlowDecision::gate);

    FilterPolicy allowed = slowed;
    allowed.choices[test.appID] = AppChoice::allow;
    flows.setPolicy(allowed, 1);
    EXPECT_EQ(flows.data(id, 100'000, true, false, 1), PieceVerdict::pass());
    // A newer policy's override for the flow's path still applies.
    allowed.idsByPath[test.root] = "blocked";
    allowed.choices["blocked"] = AppChoice::block;
    flows.setPolicy(allowed, 2);
    EXPECT_EQ(flows.data(id, 1, true, false, 2), PieceVerdict::drop());
  }
}

TEST_F(LinuxFlowDescriberFlows, ServicesAreMarkedAndSessionToolsInSystemFoldersAreNot) {
  LinuxFlowDescriber describer(processes, proc.path().string());
  EXPECT_FALSE(describer.describeFlow(flowOf(100, {203, 0, 113, 9}), {}).facts.isAppleService);
  EXPECT_TRUE(describer.describeFlow(flowOf(101, {203, 0, 113, 9}), {}).facts.isAppleService);
  EXPECT_FALSE(describer.describeFlow(flowOf(102, {203, 0, 113, 9}), {}).facts.isAppleService);
  EXPECT_TRUE(describer.describeFlow(flowOf(104, {203, 0, 113, 9}), {}).facts.isAppleService);
}

TEST_F(LinuxFlowDescriberFlows, OverridesByPathWinForBundlesAndExecutables) {
  LinuxFlowDescriber describer(processes, proc.path().string());
  AppIDsByPath ids{{"/opt/tools/worker", "tools"}, {"/opt/Apps/Editor.app", "editor"}};
  EXPECT_EQ(describer.describeFlow(flowOf(102, {203, 0, 113, 9}), ids).facts.appID, "tools");
  EXPECT_EQ(describer.describeFlow(flowOf(103, {203, 0, 113, 9}), ids).facts.appID, "editor");
  EXPECT_EQ(describer.describeFlow(flowOf(100, {203, 0, 113, 9}), ids).facts.appID, "proc:curl");
}

TEST_F(LinuxFlowDescriberFlows, FlowsWithoutAKnownProcessHaveNoApp) {
  LinuxFlowDescriber describer(processes, proc.path().string());
  for (std::optional<std::int32_t> pid : {std::optional<std::int32_t>(), std::optional(4242)}) {
    auto description = describer.describeFlow(flowOf(pid, {10, 0, 0, 1}), {});
    EXPECT_FALSE(description.facts.appID);
    EXPECT_FALSE(description.identity);
    EXPECT_TRUE(description.facts.remoteIsLocal);
  }
}

// A process is read once for all its flows, and afresh when its pid now names another
// process (another start time) or the same process after an exec (another executable).
TEST_F(LinuxFlowDescriberFlows, AKnownProcessIsReadOnceUntilItsPidOrExecutableChanges) {
  const auto dir = proc.path() / "102";
  const auto writeStat = [&](std::uint64_t startTime) {
    // The command name may hold spaces and parentheses; fields count from its last ')'.
    std::ofstream(dir / "stat") << "102 (a (b) c) S 1 102 102 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 "
                                << startTime << " 1000 100 18446744073709551615\n";
  };
  std::ofstream(proc.path() / "worker-1") << "one";
  std::ofstream(proc.path() / "worker-2") << "two";
  std::filesystem::create_symlink(proc.path() / "worker-1", dir / "exe");
  writeStat(5000);
  LinuxFlowDescriber describer(processes, proc.path().string());
  const auto describe = [&] { return describer.describeFlow(flowOf(102, {203, 0, 113, 9}), {}); };

  EXPECT_EQ(describe().facts.appID, "proc:worker");
  processes->processes[102].path = "/opt/tools/renamed";  // unseen while the stamp holds
  EXPECT_EQ(describe().facts.appID, "proc:worker");
  EXPECT_EQ(describer.processReads(), 1u);

  writeStat(7000);  // the pid was reused
  EXPECT_EQ(describe().facts.appID, "proc:renamed");
  EXPECT_EQ(describer.processReads(), 2u);

  processes->processes[102].path = "/opt/tools/other";
  std::filesystem::remove(dir / "exe");
  std::filesystem::create_symlink(proc.path() / "worker-2", dir / "exe");  // an exec
  EXPECT_EQ(describe().facts.appID, "proc:other");
  EXPECT_EQ(describe().identity->executablePath, "/opt/tools/other");
  EXPECT_EQ(describer.processReads(), 3u);

  // Without a stamp (its files unreadable) the process is read for every flow.
  std::filesystem::remove(dir / "stat");
  describe();
  describe();
  EXPECT_EQ(describer.processReads(), 5u);
}

// A process that changes its user without an exec (a daemon dropping root) is read
// afresh: its /proc folder changes owner, and the user decides whose application it is.
TEST_F(LinuxFlowDescriberFlows, AProcessThatChangedItsUserIsReadAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: gives the fake /proc folder another owner";
  const auto dir = proc.path() / "102";
  std::ofstream(dir / "stat") << "102 (worker) S 1 102 102 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 "
                              << 5000 << " 1000 100\n";
  std::ofstream(proc.path() / "worker") << "one";
  std::filesystem::create_symlink(proc.path() / "worker", dir / "exe");
  LinuxFlowDescriber describer(processes, proc.path().string());
  const auto describe = [&] { return describer.describeFlow(flowOf(102, {203, 0, 113, 9}), {}); };
  describe();
  describe();
  EXPECT_EQ(describer.processReads(), 1u);
  ASSERT_EQ(::chown(dir.c_str(), 1234, 1234), 0);
  describe();
  EXPECT_EQ(describer.processReads(), 2u);
}

TEST_F(LinuxFlowDescriberFlows, QuicIsUdpToPort443) {
  LinuxFlowDescriber describer(processes, proc.path().string());
  EXPECT_TRUE(describer.describeFlow(flowOf(102, {203, 0, 113, 9}, IPPROTO_UDP), {}).facts.isQUIC);
  EXPECT_FALSE(describer.describeFlow(flowOf(102, {203, 0, 113, 9}, IPPROTO_UDP, 53), {}).facts.isQUIC);
  EXPECT_FALSE(describer.describeFlow(flowOf(102, {203, 0, 113, 9}), {}).facts.isQUIC);
}

}  // namespace
}  // namespace vantry
