/*
 * Checks how LinuxFlowDescriber turns a network flow into the facts a filter judges: the
 * application's id, whether it is a system service, whether the remote end is local and whether
 * the flow is QUIC. The fixture keeps a table of fake processes, flowOf builds a flow with the
 * origin a host would read from that table, and describeFlow attributes it. One test carries the
 * result on into FilterFlows, where later policies must still find the flow under the same id.
 * Others cover caching by generation and use from several threads.
 */
#include "platform/contentfilter/LinuxFlowDescriber.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "FakeProcesses.hpp"
#include "filter/FilterFlows.hpp"

namespace vantry {
namespace {

// The fake process table is shared with the describers under test, so a test can change a process
// after building its describer.
class LinuxFlowDescriberFlows : public ::testing::Test {
 protected:
  // The five processes differ in what decides their attribution: 100 is root's tool in a login
  // session, 101 a systemd service, 102 a user's program, 103 a program inside a known bundle, and
  // 104 a system program under uid 42 with no unit in its cgroup path.
  void SetUp() override {
    add(100, "/usr/bin/curl", 0, "0::/user.slice/user-0.slice/session-1.scope\n");
    add(101, "/usr/sbin/chronyd", 0, "0::/system.slice/chrony.service\n");
    add(102, "/opt/tools/worker", 1000, "0::/user.slice/user-1000.slice/session-2.scope\n");
    add(103, "/opt/Apps/Editor.app/Contents/MacOS/Editor", 1000, "0::/\n");
    add(104, "/usr/lib/apt/methods/http", 42, "0::/\n");
    processes->bundles["/opt/Apps/Editor.app"] = {"com.example.editor", "Editor"};
  }

  // Adding a pid again replaces both its process and its cgroups, which keeps the two maps in
  // step.
  void add(std::int32_t pid, std::string path, std::uint32_t uid, const std::string& cgroups) {
    processes->processes[pid] = {std::move(path), uid};
    cgroups_[pid] = cgroups;
  }

  // A flow whose origin is what the host reads of `pid` (none for a pid nobody holds).
  FilterFlow flowOf(std::optional<std::int32_t> pid, std::array<std::uint8_t, 4> remote,
                    int protocol = IPPROTO_TCP, std::uint16_t port = 443, std::uint64_t generation = 1) const {
    FilterFlow flow;
    flow.isSocketFlow = true;
    flow.socketProtocol = protocol;
    flow.remoteFlowEndpoint = IPv4Endpoint{remote, port};
    // Without a pid the flow has no origin at all. A pid missing from the table still gets an
    // origin, with its cgroups left unset.
    if (pid) {
      FlowOrigin origin;
      origin.pid = *pid;
      origin.generation = generation;
      origin.executable = processes->executablePath(*pid);
      origin.uid = processes->ownerUid(*pid);
      // Looked up with find because operator[] would insert an entry, which a const method cannot
      // do.
      if (auto it = cgroups_.find(*pid); it != cgroups_.end()) origin.cgroups = it->second;
      flow.origin = origin;
    }
    return flow;
  }

  std::shared_ptr<testing::FakeProcesses> processes = std::make_shared<testing::FakeProcesses>();
  std::map<std::int32_t, std::string> cgroups_;
};

// Another login user's curl is that user's application: neither the companion's path
// override for curl nor its rules for proc:curl reach it, under this policy or a later one.
TEST_F(LinuxFlowDescriberFlows, AnotherLoginUsersFlowsAreThatUsersApplication) {
  add(200, "/usr/bin/curl", 1001, "0::/user.slice/user-1001.slice/session-4.scope\n");
  add(201, "/usr/bin/curl", 1000, "0::/user.slice/user-1000.slice/session-2.scope\n");
  LinuxFlowDescriber describer(processes, UserScope{1000, 1000, 60000});
  const AppIDsByPath overrides{{"/usr/bin/curl", "proc:curl"}};
  struct Case {
    std::int32_t pid;
    std::string appID;
    bool identity;
  } cases[] = {{200, "user:1001", false}, {201, "proc:curl", true}, {100, "proc:curl", true}};
  // Uid 1001 differs from the scoped user 1000, so pid 200 becomes user:1001 despite the override
  // for its path, and it has no identity. Root's curl, pid 100, is not set apart and keeps
  // proc:curl.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.pid);
    const auto description = describer.describeFlow(flowOf(test.pid, {203, 0, 113, 9}), overrides);
    EXPECT_EQ(description.facts.appID, test.appID);
    EXPECT_EQ(description.identity.has_value(), test.identity);
    EXPECT_FALSE(description.facts.isAppleService);
  }
  LinuxFlowDescriber unscoped(processes);
  EXPECT_EQ(unscoped.describeFlow(flowOf(200, {203, 0, 113, 9}), overrides).facts.appID, "proc:curl")
      << "without the companion's user nothing is set apart";
}

TEST_F(LinuxFlowDescriberFlows, AppIDsAreTheCompanionsAttributionOfTheProcess) {
  LinuxFlowDescriber describer(processes);
  // The expected ids come from the attribution itself, so describer and companion cannot drift
  // apart unnoticed. The fixed ids checked after the loop catch a change that moves both together.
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
  // The launch entry, not the executable's name, gives the id: org.example.Viewer rather than
  // proc:viewer.
  processes->launched[106] = {"org.example.Viewer", "Viewer", std::nullopt};
  struct Case {
    std::int32_t pid;
    const char* appID;
    // The path a later override is matched by. For a program inside an .app folder it is that
    // folder, even for Plain.app, which has no bundle entry; otherwise it is the executable.
    const char* root;
  } cases[] = {{105, "proc:Plain", "/opt/Apps/Plain.app"},
               {106, "org.example.Viewer", "/usr/lib/viewer/viewer"},
               {103, "com.example.editor", "/opt/Apps/Editor.app"},
               {102, "proc:worker", "/opt/tools/worker"}};
  LinuxFlowDescriber describer(processes);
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
    // The slowed policy has no choice for this application, so the new flow is gated and its
    // pieces are judged one by one.
    ASSERT_EQ(flows.newFlow(id, description.facts, description.identity, 0), NewFlowDecision::gate);

    FilterPolicy allowed = slowed;
    allowed.choices[test.appID] = AppChoice::allow;
    flows.setPolicy(allowed, 1);
    // 100,000 bytes are far more than the burst of 1000, so a pass shows that the allow choice was
    // found under the id the flow was opened with.
    EXPECT_EQ(flows.data(id, 100'000, true, false, 1), PieceVerdict::pass());
    // A newer policy's override for the flow's path still applies.
    allowed.idsByPath[test.root] = "blocked";
    // The allow choice for the old id is still in the policy. A single byte is dropped
    // nonetheless, so the override's id must have taken precedence.
    allowed.choices["blocked"] = AppChoice::block;
    flows.setPolicy(allowed, 2);
    EXPECT_EQ(flows.data(id, 1, true, false, 2), PieceVerdict::drop());
  }
}

// Neither root nor a system folder is enough to make a service: 100 has both but runs in a login
// session. 101 runs in system.slice, and 104 is a system program under uid 42 outside any session,
// so both are marked.
TEST_F(LinuxFlowDescriberFlows, ServicesAreMarkedAndSessionToolsInSystemFoldersAreNot) {
  LinuxFlowDescriber describer(processes);
  EXPECT_FALSE(describer.describeFlow(flowOf(100, {203, 0, 113, 9}), {}).facts.isAppleService);
  EXPECT_TRUE(describer.describeFlow(flowOf(101, {203, 0, 113, 9}), {}).facts.isAppleService);
  EXPECT_FALSE(describer.describeFlow(flowOf(102, {203, 0, 113, 9}), {}).facts.isAppleService);
  EXPECT_TRUE(describer.describeFlow(flowOf(104, {203, 0, 113, 9}), {}).facts.isAppleService);
}

TEST_F(LinuxFlowDescriberFlows, OverridesByPathWinForBundlesAndExecutables) {
  LinuxFlowDescriber describer(processes);
  // The bundle is named by its folder, not by the executable inside it. Curl has no entry and
  // keeps its attributed id.
  AppIDsByPath ids{{"/opt/tools/worker", "tools"}, {"/opt/Apps/Editor.app", "editor"}};
  EXPECT_EQ(describer.describeFlow(flowOf(102, {203, 0, 113, 9}), ids).facts.appID, "tools");
  EXPECT_EQ(describer.describeFlow(flowOf(103, {203, 0, 113, 9}), ids).facts.appID, "editor");
  EXPECT_EQ(describer.describeFlow(flowOf(100, {203, 0, 113, 9}), ids).facts.appID, "proc:curl");
}

TEST_F(LinuxFlowDescriberFlows, FlowsWithoutAKnownProcessHaveNoApp) {
  LinuxFlowDescriber describer(processes);
  for (std::optional<std::int32_t> pid : {std::optional<std::int32_t>(), std::optional(4242)}) {
    auto description = describer.describeFlow(flowOf(pid, {10, 0, 0, 1}), {});
    EXPECT_FALSE(description.facts.appID);
    EXPECT_FALSE(description.identity);
    EXPECT_TRUE(description.facts.remoteIsLocal);
  }
}

// What the attribution gives is kept while the host hands the same reading of a process
// (its generation); a new reading (after an exec, a change of user, a reused pid) is
// attributed afresh.
TEST_F(LinuxFlowDescriberFlows, AProcessIsAttributedOncePerGenerationOfItsOrigin) {
  LinuxFlowDescriber describer(processes);
  // Pid and address stay the same and only the generation varies, so a different answer can come
  // only from a new attribution.
  const auto describe = [&](std::uint64_t generation) {
    return describer.describeFlow(flowOf(102, {203, 0, 113, 9}, IPPROTO_TCP, 443, generation), {});
  };
  EXPECT_EQ(describe(1).facts.appID, "proc:worker");
  // The path changes under the same pid. Generation 1 must keep the old answer with the count
  // still at 1; generation 2 must see the new path and raise it to 2.
  processes->processes[102].path = "/opt/tools/renamed";
  EXPECT_EQ(describe(1).facts.appID, "proc:worker") << "the same reading is not attributed again";
  EXPECT_EQ(describer.attributions(), 1u);
  const auto renamed = describe(2);
  EXPECT_EQ(renamed.facts.appID, "proc:renamed");
  EXPECT_EQ(renamed.identity->executablePath, "/opt/tools/renamed");
  EXPECT_EQ(describer.attributions(), 2u);
}

TEST_F(LinuxFlowDescriberFlows, TheFiltersOwnFlowsAreNeverJudgedUnlessItHostsATest) {
  // The test registers its own pid as the filter's process, because the describer recognises its
  // own flows by the running process. With OwnFlows::judged the same flow is treated like any
  // other.
  const auto self = static_cast<std::int32_t>(::getpid());
  add(self, "/usr/sbin/VantryFilter", 0, "0::/\n");
  LinuxFlowDescriber filter(processes);
  EXPECT_TRUE(filter.describeFlow(flowOf(self, {203, 0, 113, 9}), {}).facts.isNetworkExtension);
  EXPECT_FALSE(filter.describeFlow(flowOf(102, {203, 0, 113, 9}), {}).facts.isNetworkExtension);
  LinuxFlowDescriber host(processes, std::nullopt, LinuxFlowDescriber::OwnFlows::judged);
  EXPECT_FALSE(host.describeFlow(flowOf(self, {203, 0, 113, 9}), {}).facts.isNetworkExtension);
}

TEST_F(LinuxFlowDescriberFlows, RemoteEndpointsAndQuic) {
  struct Case {
    const char* name;
    bool socket;
    int protocol;
    std::optional<RemoteEndpoint> endpoint;
    std::optional<std::string> legacy;
    bool local;
    bool quic;
  } cases[] = {
      {"udp 443 public", true, IPPROTO_UDP, IPv4Endpoint{{203, 0, 113, 9}, 443}, {}, false, true},
      {"udp 53", true, IPPROTO_UDP, IPv4Endpoint{{203, 0, 113, 9}, 53}, {}, false, false},
      {"tcp 443", true, IPPROTO_TCP, IPv4Endpoint{{203, 0, 113, 9}, 443}, {}, false, false},
      {"ipv6 link-local", true, IPPROTO_TCP,
       IPv6Endpoint{{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80}, {}, true, false},
      {"host name text address", true, IPPROTO_UDP, HostNameEndpoint{"10.1.2.3", 443}, {}, true, true},
      {"host name", true, IPPROTO_TCP, HostNameEndpoint{"example.com", 443}, {}, false, false},
      {"other endpoint kind", true, IPPROTO_TCP, OtherEndpoint{}, {}, false, false},
      {"legacy host name", true, IPPROTO_TCP, std::nullopt, "192.168.0.9", true, false},
      {"no endpoint at all", true, IPPROTO_UDP, std::nullopt, std::nullopt, false, false},
      {"not a socket flow", false, IPPROTO_UDP, IPv4Endpoint{{10, 0, 0, 1}, 443}, {}, false, false},
  };
  LinuxFlowDescriber describer(processes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The zero address is only a filler; the row's endpoint replaces it below.
    FilterFlow flow = flowOf(102, {0, 0, 0, 0});
    flow.isSocketFlow = c.socket;
    flow.socketProtocol = c.protocol;
    flow.remoteFlowEndpoint = c.endpoint;
    flow.legacyRemoteHostName = c.legacy;
    auto description = describer.describeFlow(flow, {});
    EXPECT_EQ(description.facts.remoteIsLocal, c.local);
    EXPECT_EQ(description.facts.isQUIC, c.quic);
  }
}

TEST_F(LinuxFlowDescriberFlows, DescribesFromManyThreadsAtOnce) {
  LinuxFlowDescriber describer(processes);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        const std::int32_t pid = 100 + round % 5;
        // Pids repeat every five rounds and generations every three, so all fifteen pairs occur. A
        // thread that returns to a pid brings another generation each time: pid 100 has generation
        // 1 in round 0, 3 in round 5 and 2 in round 10. This keeps replacing attributions while
        // other threads read them.
        const auto generation = static_cast<std::uint64_t>(1 + round % 3);
        auto description = describer.describeFlow(flowOf(pid, {203, 0, 113, 9}, IPPROTO_TCP, 443, generation), {});
        // The threads only read the shared table; at() never inserts, as operator[] might.
        const std::string& path = processes->processes.at(pid).path;
        // Comparing paths shows whether a thread received another process's answer. Mismatches go
        // to an atomic counter, checked once all threads have joined.
        if (!description.identity || description.identity->executablePath != path) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vantry
