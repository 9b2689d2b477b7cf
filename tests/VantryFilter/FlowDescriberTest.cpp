/*
 * Checks how a flow is turned into facts about its app and its remote end. The audit token gives a
 * pid, the fake signing tables turn that into code, path and bundle identifier, and the describer
 * derives the app ID, whether it is an Apple service, and whether the remote end is local or QUIC.
 * Each test fills just the tables its case needs, so a missing entry stands for a question the
 * system can't answer. The last tests cover the describer's caches and its use from several
 * threads.
 */
#include "FlowDescriber.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "VantryFilter/ExtensionFakes.hpp"

namespace vantry {
namespace {

constexpr std::array<std::uint8_t, 4> kRemote{93, 184, 216, 34};

class FlowDescriberTest : public ::testing::Test {
 protected:
  FakeCodeSigning signing;
  FlowDescriber describer{signing};
  AppIDsByPath noOverrides;

  // The remote end is public and TCP, so tests built on this vary only the source.
  std::shared_ptr<FilterFlow> tcpFrom(std::int32_t pid) {
    return socketFlow(1, pid, IPPROTO_TCP, kRemote, 443);
  }
};

// Follows the full chain: pid 10 gives the code, the code gives its path, the path lies in
// Safari.app, and that bundle's signed identifier becomes the app ID.
TEST_F(FlowDescriberTest, SignedAppIsIdentifiedThroughItsCode) {
  signing.codeByPid[10] = {"safari"};
  signing.pathByCode["safari"] = "/Applications/Safari.app/Contents/MacOS/Safari";
  signing.appleByCode["safari"] = true;
  signing.signedBundleIDs["/Applications/Safari.app"] = "com.apple.Safari";
  auto d = describer.describeFlow(*tcpFrom(10), noOverrides);
  EXPECT_EQ(d.facts.appID, "com.apple.Safari");
  // Signed by Apple, yet not a service, as it lives under /Applications.
  EXPECT_FALSE(d.facts.isAppleService) << "Apple's applications are metered";
  EXPECT_FALSE(d.facts.remoteIsLocal);
  EXPECT_FALSE(d.facts.isQUIC);
  // The identity pairs the executable's path with its bundle identifier.
  EXPECT_EQ(d.identity, (FlowIdentity{"/Applications/Safari.app/Contents/MacOS/Safari",
                                      "com.apple.Safari"}));
}

TEST_F(FlowDescriberTest, SystemLocationIsAppleServiceWithoutAnySignatureCheck) {
  signing.processPaths[11] = "/usr/libexec/someservice";
  auto d = describer.describeFlow(*tcpFrom(11), noOverrides);
  EXPECT_EQ(d.facts.appID, "proc:someservice");
  EXPECT_TRUE(d.facts.isAppleService);
  // The path under /usr/libexec settles it, so no signature had to be checked.
  EXPECT_EQ(signing.requirementChecks, 0);
}

TEST_F(FlowDescriberTest, ProcessPathIsTheFallbackAndOverridesApply) {
  signing.processPaths[12] = "/opt/tools/worker";
  // An override is keyed by executable path and takes the place of the derived "proc:worker".
  AppIDsByPath overrides{{"/opt/tools/worker", "tools"}};
  auto d = describer.describeFlow(*tcpFrom(12), overrides);
  EXPECT_EQ(d.facts.appID, "tools");
  EXPECT_FALSE(d.facts.isAppleService);
  // The override changes the app ID alone; the identity still has the real path and no bundle
  // identifier.
  EXPECT_EQ(d.identity, (FlowIdentity{"/opt/tools/worker", std::nullopt}));
}

TEST_F(FlowDescriberTest, UnknownSourceHasNoAppIDButKeepsItsLocality) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> token;
  } cases[] = {
      {"no token", std::nullopt},
      {"short token", std::vector<std::uint8_t>(31, 1)},
      {"pid zero", AuditToken::make(0)},
      {"no path for the pid", AuditToken::make(77)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // UDP to port 443 would normally count as QUIC, but without an app that fact stays false,
    // while the local address is still reported.
    auto flow = socketFlow(1, 1, IPPROTO_UDP, {192, 168, 1, 2}, 443);
    flow->sourceAppAuditToken = c.token;
    auto d = describer.describeFlow(*flow, noOverrides);
    EXPECT_FALSE(d.facts.appID);
    EXPECT_FALSE(d.identity);
    EXPECT_TRUE(d.facts.remoteIsLocal);
    EXPECT_FALSE(d.facts.isQUIC || d.facts.isAppleService || d.facts.isNetworkExtension);
  }
}

TEST_F(FlowDescriberTest, StaticCodeWithoutPathStillDecidesSigning) {
  // The code is found but its path is not: the pid's path is used with that code.
  signing.codeByPid[13] = {"helper"};
  // The path is outside the system locations, so the Apple signature is what makes this a service.
  signing.appleByCode["helper"] = true;
  signing.processPaths[13] = "/Library/Frameworks/Helper.framework/helper";
  auto d = describer.describeFlow(*tcpFrom(13), noOverrides);
  EXPECT_TRUE(d.facts.isAppleService);
}

TEST_F(FlowDescriberTest, WebKitFlowsBelongToTheResponsibleApplication) {
  const std::string webKit =
      "/System/Library/Frameworks/WebKit.framework/Versions/A/XPCServices/"
      "com.apple.WebKit.Networking.xpc/Contents/MacOS/com.apple.WebKit.Networking";
  signing.processPaths[20] = webKit;
  // WebKit's networking process works for other apps, so the flow is charged to the process
  // responsible for it, here Mail.
  signing.responsible[20] = 21;
  signing.processPaths[21] = "/Applications/Mail.app/Contents/MacOS/Mail";
  // There is no signed identifier for Mail, so the bundle's own is used.
  signing.bundleIDs["/Applications/Mail.app"] = "com.example.mail";
  auto d = describer.describeFlow(*tcpFrom(20), noOverrides);
  EXPECT_EQ(d.facts.appID, "com.example.mail");
  EXPECT_FALSE(d.facts.isAppleService) << "the responsible app has no code: not signed";

  // Following a process that names itself would lead nowhere, so the WebKit path is described as
  // it stands.
  signing.responsible[20] = 20;  // responsible for itself: stays WebKit, a system service
  d = describer.describeFlow(*tcpFrom(20), noOverrides);
  EXPECT_EQ(d.facts.appID, "proc:com.apple.WebKit.Networking");
  EXPECT_TRUE(d.facts.isAppleService);
}

TEST_F(FlowDescriberTest, SystemExtensionsAreMarked) {
  signing.processPaths[30] = "/Library/SystemExtensions/AB/com.x.ext.systemextension/x";
  // The path alone marks it; no signing entry exists for this pid.
  EXPECT_TRUE(describer.describeFlow(*tcpFrom(30), noOverrides).facts.isNetworkExtension);
}

TEST_F(FlowDescriberTest, RemoteEndpointsAndQuic) {
  struct Case {
    const char* name;
    bool socket;
    int protocol;
    std::optional<RemoteEndpoint> endpoint;
    std::optional<std::string> legacy;
    bool local;
    bool quic;
  } cases[] = {
      {"udp 443 public", true, IPPROTO_UDP, IPv4Endpoint{kRemote, 443}, {}, false, true},
      {"udp 53", true, IPPROTO_UDP, IPv4Endpoint{kRemote, 53}, {}, false, false},
      {"tcp 443", true, IPPROTO_TCP, IPv4Endpoint{kRemote, 443}, {}, false, false},
      {"ipv6 link-local", true, IPPROTO_TCP,
       IPv6Endpoint{{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80}, {}, true, false},
      {"host name text address", true, IPPROTO_UDP, HostNameEndpoint{"10.1.2.3", 443}, {}, true,
       true},
      {"host name", true, IPPROTO_TCP, HostNameEndpoint{"example.com", 443}, {}, false, false},
      {"other endpoint kind", true, IPPROTO_TCP, OtherEndpoint{}, {}, false, false},
      {"legacy host name", true, IPPROTO_TCP, std::nullopt, "192.168.0.9", true, false},
      {"no endpoint at all", true, IPPROTO_UDP, std::nullopt, std::nullopt, false, false},
      {"not a socket flow", false, IPPROTO_UDP, IPv4Endpoint{{10, 0, 0, 1}, 443}, {}, false,
       false},
  };
  signing.processPaths[40] = "/opt/x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand instead of through socketFlow, since these cases also need flows that aren't
    // socket flows or have no endpoint.
    FilterFlow flow;
    flow.sourceAppAuditToken = AuditToken::make(40);
    flow.isSocketFlow = c.socket;
    flow.socketProtocol = c.protocol;
    flow.remoteFlowEndpoint = c.endpoint;
    flow.legacyRemoteHostName = c.legacy;
    auto d = describer.describeFlow(flow, noOverrides);
    EXPECT_EQ(d.facts.remoteIsLocal, c.local);
    EXPECT_EQ(d.facts.isQUIC, c.quic);
    // The static check must agree with the described fact whenever the source is known.
    EXPECT_EQ(FlowDescriber::isQUIC(flow), c.quic);
  }
}

TEST_F(FlowDescriberTest, SignatureAndBundleAnswersAreCached) {
  // False at first, so that the later change to true would show if the question were asked again.
  signing.appleByCode["app"] = false;
  StaticCode code{"app"};
  EXPECT_FALSE(describer.isAppleSigned("/Applications/X.app/Contents/MacOS/X", code));
  signing.appleByCode["app"] = true;  // a cached answer is not asked again
  EXPECT_FALSE(describer.isAppleSigned("/Applications/X.app/Contents/MacOS/X", code));
  EXPECT_EQ(signing.requirementChecks, 1);
  // Without code the answer is false, and no check is made.
  EXPECT_FALSE(describer.isAppleSigned("/Applications/X.app/Contents/MacOS/X", std::nullopt));

  // A requirement that cannot be made answers false and is not cached.
  StaticCode odd{"unknown"};
  EXPECT_FALSE(describer.isAppleSigned("/opt/odd", odd));
  EXPECT_FALSE(describer.isAppleSigned("/opt/odd", odd));
  // One check for the cached app and two for the odd code, which is asked each time because
  // nothing was stored.
  EXPECT_EQ(signing.requirementChecks, 3);

  // "No identifier" is cached too; the bundle's own identifier is the fallback.
  EXPECT_EQ(describer.bundleIDForPath("/Applications/None.app"), std::nullopt);
  EXPECT_EQ(describer.bundleIDForPath("/Applications/None.app"), std::nullopt);
  signing.bundleIDs["/Applications/Own.app"] = "com.example.own";
  EXPECT_EQ(describer.bundleIDForPath("/Applications/Own.app"), "com.example.own");
  // One lookup for each bundle: the second question about None.app came from the cache although
  // its answer was empty.
  EXPECT_EQ(signing.bundleLookups, 2);
}

TEST_F(FlowDescriberTest, FullCacheIsEmptiedWholesale) {
  // Fills the cache exactly to its limit with different bundles, one lookup each.
  for (std::size_t i = 0; i < FlowDescriber::cacheLimit; ++i) {
    describer.bundleIDForPath("/Applications/A" + std::to_string(i) + ".app");
  }
  EXPECT_EQ(signing.bundleLookups, 1024);
  describer.bundleIDForPath("/Applications/A0.app");  // still cached
  EXPECT_EQ(signing.bundleLookups, 1024);
  // The emptying comes before the new entry is stored. New.app costs lookup 1025, A1 is gone and
  // costs 1026, and New.app itself is still cached afterwards.
  describer.bundleIDForPath("/Applications/New.app");  // 1,024 entries: emptied first
  describer.bundleIDForPath("/Applications/A1.app");
  EXPECT_EQ(signing.bundleLookups, 1026);
  describer.bundleIDForPath("/Applications/New.app");
  EXPECT_EQ(signing.bundleLookups, 1026);
}

TEST_F(FlowDescriberTest, DescribesFromManyThreadsAtOnce) {
  // All tables are filled before the first thread starts, since the tests write them without the
  // fake's lock.
  for (int pid = 1; pid <= 8; ++pid) {
    signing.processPaths[pid] =
        "/Applications/App" + std::to_string(pid) + ".app/Contents/MacOS/App";
    signing.signedBundleIDs["/Applications/App" + std::to_string(pid) + ".app"] =
        "com.example." + std::to_string(pid);
  }
  std::vector<std::thread> threads;
  // Threads only count mismatches, and the one expectation is checked after they have ended.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        // Each thread goes through pids 1 to 8 in turn, so the threads keep asking for the same
        // entries, both before and after they are cached.
        int pid = 1 + round % 8;
        auto d = describer.describeFlow(*tcpFrom(pid), noOverrides);
        if (d.facts.appID != "com.example." + std::to_string(pid)) ++wrong;
      }
    });
  }
  // The threads use the test's locals by reference, so they must end before those go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vantry
