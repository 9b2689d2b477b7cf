/*
 * Drives a FilterProvider with hand-made flows and checks the verdicts, resumptions and log lines
 * that come back. A policy goes into the engine, a flow is announced through handleNewFlow, its
 * pieces follow through the data handlers, and a held flow returns through the recording host once
 * the manual queue advances. Queue, engine and host share one manual clock, so hold times are
 * exact and nothing sleeps. A flow announced while no policy acts, or for an allowed application,
 * is not watched, so the tests apply the policy first. Two tests use an engine alone and count the
 * runs of its activation handler.
 */
#include "FilterProvider.hpp"

#include <gtest/gtest.h>

#include "FakeProcesses.hpp"
#include "VantryFilter/ExtensionFakes.hpp"
#include "platform/contentfilter/LinuxFlowDescriber.hpp"

namespace vantry {
namespace {

constexpr std::array<std::uint8_t, 4> kRemote{93, 184, 216, 34};
using Kind = DataVerdict::Kind;

// An engine on a manual clock and queue, a provider attached to a recording host, and
// processes 1 ("com.example.metered"), 2 (blocked) and 3 (allowed).
class FilterProviderTest : public ::testing::Test {
 protected:
  // Times in the expectations are absolute on this clock: a 2 s hold that begins at once ends at
  // 1002. The order of the members matters, since the queue is built on the clock, the engine on
  // both, and the provider on the engine, describer and logger.
  ManualUptime clock{1000};
  ManualQueue queue{clock};
  FilterEngine engine{clock, queue};
  std::shared_ptr<testing::FakeProcesses> processes = std::make_shared<testing::FakeProcesses>();
  LinuxFlowDescriber describer{processes};
  CapturedLog log{"filter"};
  RecordingHost host{clock};
  std::shared_ptr<FilterProvider> provider =
      std::make_shared<FilterProvider>(engine, describer, log.logger);

  void SetUp() override {
    provider->attach(&host);
    // The ids in policies and log lines follow from these executables: /opt/metered/metered
    // appears as proc:metered. A pid missing from this table, such as 99, yields a flow without a
    // path.
    processes->processes[1] = {"/opt/metered/metered", 1000};
    processes->processes[2] = {"/opt/blocked/blocked", 1000};
    processes->processes[3] = {"/opt/allowed/allowed", 1000};
  }

  // A flow from `pid` as the host hands it: the origin names the process's executable.
  std::shared_ptr<FilterFlow> flowFrom(std::uint8_t n, std::int32_t pid, int protocol,
                                       std::array<std::uint8_t, 4> address, std::uint16_t port) {
    return socketFlow(n, pid, processes->executablePath(pid), protocol, address, port);
  }

  // proc:metered has no choice here, which is what makes it metered. With the defaults a piece of
  // 1200 bytes is 200 over the burst and waits 200 / 100 = 2 s; tests that want no hold pass a
  // larger burst.
  FilterPolicy policy(std::uint64_t burst = 1000, std::uint64_t rate = 100) {
    FilterPolicy p;
    p.active = true;
    p.choices = {{"proc:blocked", AppChoice::block}, {"proc:allowed", AppChoice::allow}};
    p.burstBytes = burst;
    p.slowBytesPerSecond = rate;
    return p;
  }

  DataVerdict outbound(const std::shared_ptr<FilterFlow>& flow, std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes);
    return provider->handleOutboundData(flow, 0, data);
  }
};

TEST_F(FilterProviderTest, StartAndStopComplete) {
  bool started = false;
  bool stopped = false;
  provider->startFilter([&](std::optional<std::string> error) { started = !error; });
  // The queue is never advanced in this test, so both completions have to run without waiting for
  // it.
  provider->stopFilter(0, [&] { stopped = true; });
  EXPECT_TRUE(started && stopped);
}

TEST_F(FilterProviderTest, WithoutPolicyFlowsAreAllowedWithoutAnyQuery) {
  auto flow = flowFrom(1, 1, IPPROTO_TCP, kRemote, 443);
  EXPECT_EQ(provider->handleNewFlow(flow), NewFlowVerdict::allow());
  // Zero attributions show that the flow was let through before anyone asked which process it
  // belongs to.
  EXPECT_EQ(describer.attributions(), 0u);
  EXPECT_EQ(outbound(flow, 100), DataVerdict::allow());
}

TEST_F(FilterProviderTest, NewFlowVerdictsAndTheirLogLines) {
  engine.apply(policy());
  auto metered = flowFrom(1, 1, IPPROTO_UDP, kRemote, 443);
  auto blocked = flowFrom(2, 2, IPPROTO_TCP, kRemote, 443);
  // Process 1 is metered, yet this flow is let through because its address is in the local
  // network.
  auto local = flowFrom(3, 1, IPPROTO_TCP, {192, 168, 1, 1}, 80);
  auto unknown = flowFrom(4, 99, IPPROTO_TCP, kRemote, 80);
  EXPECT_EQ(provider->handleNewFlow(metered), NewFlowVerdict::filterData(true, 16384, true, 16384));
  EXPECT_EQ(provider->handleNewFlow(blocked), NewFlowVerdict::drop());
  EXPECT_EQ(provider->handleNewFlow(local), NewFlowVerdict::allow());
  EXPECT_EQ(provider->handleNewFlow(unknown), NewFlowVerdict::allow());
  // One line per new flow, in the order of the calls above. UDP to port 443 is what earns the
  // http3 mark.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "gated proc:metered http3",
                             "refused proc:blocked",
                             "open proc:metered metered apple false local true extension false",
                             "open ? no path apple false local false extension false",
                         }));
}

TEST_F(FilterProviderTest, TcpPieceIsJudgedAtMostOnePeekLong) {
  engine.apply(policy(1'000'000));
  auto flow = flowFrom(1, 1, IPPROTO_TCP, kRemote, 443);
  provider->handleNewFlow(flow);
  // Of the 65,536 bytes offered only one peek of 16,384 is passed, and only that much is charged:
  // the bucket falls from 1,000,000 to 983,616. Charging the whole offer would bill the rest again
  // when it is offered next.
  EXPECT_EQ(outbound(flow, 65'536), DataVerdict::passPeek(16'384, 16'384));
  auto bucket = engine.withState([](auto& s) { return s.flows.gate().bucket("proc:metered"); });
  EXPECT_EQ(bucket->level, 1'000'000 - 16'384);
}

// Regression: every piece was charged as a download, so an upload rate never applied.
TEST_F(FilterProviderTest, EachDirectionIsChargedToItsOwnBucket) {
  FilterPolicy split = policy(1'000'000);
  // Setting an upload rate gives the application a second bucket, which starts with the same burst
  // as the download one.
  split.uploadBytesPerSecond = 50;
  engine.apply(split);
  auto flow = flowFrom(1, 1, IPPROTO_TCP, kRemote, 443);
  provider->handleNewFlow(flow);
  std::vector<std::uint8_t> piece(1'000);
  provider->handleInboundData(flow, 0, piece);
  outbound(flow, 300);
  const auto [download, upload] = engine.withState([](auto& s) {
    return std::pair{s.flows.gate().bucket("proc:metered"), s.flows.gate().uploadBucket("proc:metered")};
  });
  ASSERT_TRUE(download && upload);
  // The clock stands still, so no refill blurs the levels. If both pieces went to the download
  // bucket it would hold 998,700 instead of 999,000.
  EXPECT_EQ(download->level, 1'000'000 - 1'000);
  EXPECT_EQ(upload->level, 1'000'000 - 300);
}

// Near the end of its application's bucket a TCP flow is asked for smaller pieces, so
// that the piece that finds the bucket empty holds the flow only briefly.
TEST_F(FilterProviderTest, TcpPeekShrinksToWhatTheBucketStillHolds) {
  engine.apply(policy(20'000));
  auto flow = flowFrom(1, 1, IPPROTO_TCP, kRemote, 443);
  auto dns = flowFrom(3, 1, IPPROTO_UDP, kRemote, 53);
  provider->handleNewFlow(flow);
  provider->handleNewFlow(dns);
  // 20,000 - 16,384 leaves 3,616 bytes, less than a full peek, so the next piece is asked for at
  // that size.
  EXPECT_EQ(outbound(flow, 65'536), DataVerdict::passPeek(16'384, 20'000 - 16'384));
  // 3,616 - 3,000 leaves 616, and the peek stops shrinking at smallestPiece instead of following
  // the bucket down.
  EXPECT_EQ(outbound(flow, 3'000), DataVerdict::passPeek(3'000, FlowGate::smallestPiece)) << "616 left";
  // The same application's bucket is nearly empty here too, but a datagram cannot be asked for in
  // parts, so the peek stays at its full size.
  EXPECT_EQ(outbound(dns, 100), DataVerdict::passPeek(100, 16'384)) << "datagrams come whole";
  // Once its application is allowed, the open flow is offered whole pieces again.
  FilterPolicy allowing = policy(20'000);
  allowing.choices["proc:metered"] = AppChoice::allow;
  engine.apply(allowing);
  EXPECT_EQ(outbound(flow, 65'536), DataVerdict::passPeek(16'384, 16'384));
}

TEST_F(FilterProviderTest, OnlyTcpAndQuicPiecesAreHeld) {
  engine.apply(policy());
  // Both flows belong to process 1 and draw on one bucket. The port tells them apart: UDP to 443
  // is treated as QUIC and can be held, UDP to 53 cannot.
  auto quic = flowFrom(1, 1, IPPROTO_UDP, kRemote, 443);
  auto dns = flowFrom(2, 1, IPPROTO_UDP, kRemote, 53);
  provider->handleNewFlow(quic);
  provider->handleNewFlow(dns);
  EXPECT_EQ(outbound(dns, 5000), DataVerdict::passPeek(5000, 16384)) << "UDP keeps its size";
  EXPECT_EQ(outbound(dns, 100), DataVerdict::passPeek(100, 16384)) << "in debt, never held";
  // The 5,000 bytes of the other flow overdrew the burst of 1,000, so even a small QUIC piece has
  // to wait for the debt to be paid off.
  EXPECT_EQ(outbound(quic, 100), DataVerdict::pause());
}

TEST_F(FilterProviderTest, HeldFlowIsResumedAfterItsHoldWithThePieceSize) {
  engine.apply(policy());
  auto flow = flowFrom(1, 1, IPPROTO_TCP, kRemote, 443);
  provider->handleNewFlow(flow);
  EXPECT_EQ(outbound(flow, 1200), DataVerdict::pause());  // 200 over at 100/s: 2 s
  queue.advance(1.99);
  EXPECT_TRUE(host.resumptions().empty());
  // This reaches 1002.01, yet the resumption is stamped 1002: the queue runs a job at its due
  // time, not at the end of the advance.
  queue.advance(0.02);
  auto resumed = host.resumptions();
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].flow, flow->identifier);
  // The verdict passes the 1,200 bytes that were held and sets the next peek; the host does not
  // offer the piece a second time.
  EXPECT_EQ(resumed[0].verdict, DataVerdict::passPeek(1200, 16384));
  EXPECT_DOUBLE_EQ(resumed[0].at, 1002);
  // A finished hold must leave neither the paused mark nor its resume entry, or a later policy
  // could resume the flow again.
  engine.withState([&](auto& s) {
    EXPECT_FALSE(s.flows.isPaused(flow->identifier));
    EXPECT_TRUE(s.resumes.empty());
  });
}

TEST_F(FilterProviderTest, ReleasedHoldsResumeShortlyAfterThePolicyAndOnlyOnce) {
  engine.apply(policy());
  auto flow = flowFrom(1, 1, IPPROTO_TCP, kRemote, 443);
  provider->handleNewFlow(flow);
  ASSERT_EQ(outbound(flow, 2000), DataVerdict::pause());  // 10 s hold

  FilterPolicy changed = policy();
  // Becoming the front application lifts the limit, which releases the hold long before its 10 s
  // are over.
  changed.frontAppID = "proc:metered";
  engine.apply(changed);
  EXPECT_TRUE(host.resumptions().empty()) << "not at once";
  queue.advance(0.049);
  EXPECT_TRUE(host.resumptions().empty());
  queue.advance(0.002);
  ASSERT_EQ(host.resumptions().size(), 1u);
  // Released holds are resumed 50 ms after the policy. The two advances bracket that moment, at 49
  // and 51 ms.
  EXPECT_NEAR(host.resumptions()[0].at, 1000.05, 1e-9);

  // The original timer was due at 1010 and this passes it, so a second resumption would show here.
  queue.advance(15);  // the hold's own timer finds nothing to resume
  EXPECT_EQ(host.resumptions().size(), 1u);
  EXPECT_EQ(queue.pending(), 0u);
}

TEST_F(FilterProviderTest, PolicyThatReleasesNothingLeavesTheHoldToItsTimer) {
  engine.apply(policy());
  auto flow = flowFrom(1, 1, IPPROTO_TCP, kRemote, 443);
  provider->handleNewFlow(flow);
  ASSERT_EQ(outbound(flow, 1100), DataVerdict::pause());  // 1 s
  FilterPolicy same = policy();
  // An override for a path no flow uses changes nothing for the held flow, so it still waits out
  // 100 / 100 = 1 s from its piece.
  same.idsByPath["/elsewhere"] = "x";
  engine.apply(same);
  queue.advance(0.5);
  EXPECT_TRUE(host.resumptions().empty());
  queue.advance(0.6);
  EXPECT_EQ(host.resumptions().size(), 1u);
}

TEST_F(FilterProviderTest, CompletedFlowIsForgotten) {
  engine.apply(policy());
  auto flow = flowFrom(1, 1, IPPROTO_TCP, kRemote, 443);
  provider->handleNewFlow(flow);
  EXPECT_EQ(provider->handleInboundDataComplete(flow), DataVerdict::allow());
  // The flow stays watched until both directions are complete. Only the kind is compared, because
  // the peek size follows what the bucket still holds.
  EXPECT_EQ(outbound(flow, 10).kind, Kind::passPeek);
  EXPECT_EQ(provider->handleOutboundDataComplete(flow), DataVerdict::allow());
  // Now the flow is unknown to the provider, and pieces of unknown flows are allowed.
  EXPECT_EQ(outbound(flow, 10), DataVerdict::allow());
}

TEST_F(FilterProviderTest, BlockedPiecesAreDroppedAndStalePolicyReleasesFlows) {
  engine.apply(policy());
  auto allowed = flowFrom(1, 3, IPPROTO_TCP, kRemote, 443);
  auto alsoAllowed = flowFrom(5, 3, IPPROTO_TCP, kRemote, 443);
  provider->handleNewFlow(allowed);
  FilterPolicy blockAll = policy();
  blockAll.choices["proc:allowed"] = AppChoice::block;
  // A watched flow of the application (its piece arrived while another policy made it
  // watched) is dropped at its next piece; one let through until this policy comes back
  // to the provider as a new flow, and is refused.
  FilterPolicy slowed = policy();
  // Without its choice proc:allowed is metered like any other application, so the flow announced
  // next is watched.
  slowed.choices.erase("proc:allowed");
  engine.apply(slowed);
  provider->handleNewFlow(alsoAllowed);
  engine.apply(blockAll);
  EXPECT_EQ(outbound(alsoAllowed, 10), DataVerdict::drop());
  EXPECT_EQ(provider->handleNewFlow(allowed), NewFlowVerdict::drop());

  auto metered = flowFrom(2, 1, IPPROTO_TCP, kRemote, 443);
  provider->handleNewFlow(metered);
  // No policy has arrived for 31 s, so the last one is stale and the watched flow is let go. Age
  // 30 s would still count as fresh, as the activation steps at the end show.
  clock.advance(31);
  EXPECT_EQ(outbound(metered, 10), DataVerdict::allow());
}

TEST_F(FilterProviderTest, TallyLineOncePerSecond) {
  engine.apply(policy(1'000'000));
  auto flow = flowFrom(1, 1, IPPROTO_TCP, kRemote, 443);
  // This flow never goes through handleNewFlow, so its piece is counted under other.
  auto unknown = flowFrom(2, 1, IPPROTO_TCP, kRemote, 443);
  provider->handleNewFlow(flow);
  outbound(flow, 0);       // the first call always logs
  outbound(flow, 10);
  outbound(unknown, 10);   // no verdict: other
  // Half a second after the first line the next call only counts. The call at a full second writes
  // the line and is included in it.
  clock.advance(0.5);
  outbound(flow, 0);
  clock.advance(0.5);
  outbound(flow, 10);
  std::vector<std::string> tally;
  for (const auto& line : log.lines()) {
    if (line.starts_with("data calls")) tally.push_back(line);
  }
  // Counters start over after each line: the second covers the four calls since the first. An
  // empty piece counts under empty and under pass, so the columns add up to more than the calls.
  EXPECT_EQ(tally, (std::vector<std::string>{
                       "data calls 1 empty 1 pass 1 hold 0 other 0",
                       "data calls 4 empty 1 pass 3 hold 0 other 1",
                   }));
}

TEST_F(FilterProviderTest, DebugLinesAreSkippedWhenDebugIsOff) {
  // With debug on, this flow would have logged its gated line and the first tally, so an empty log
  // shows that both are debug lines.
  log.logger->set_level(spdlog::level::info);
  engine.apply(policy());
  auto flow = flowFrom(1, 1, IPPROTO_TCP, kRemote, 443);
  provider->handleNewFlow(flow);
  outbound(flow, 10);
  EXPECT_TRUE(log.lines().empty());
}

// Flows of an allowed or front application are let through unwatched until the next
// policy; the handler has them judged again whenever a policy may answer them otherwise.
TEST(FilterEngineActivation, HandlerRunsWhenAnActivePolicyChangesWhatFlowsGet) {
  ManualUptime clock{1000};
  ManualQueue queue{clock};
  FilterEngine engine{clock, queue};
  int activations = 0;
  engine.setActivationHandler([&] { ++activations; });
  FilterPolicy base;
  base.active = true;
  base.choices["proc:a"] = AppChoice::allow;
  engine.apply(base);
  ASSERT_EQ(activations, 1);

  struct Step {
    const char* what;
    // A plain function pointer, so the changes in the table cannot capture anything.
    void (*change)(FilterPolicy&);
    int expected;  // activations so far
  };
  const Step steps[] = {
      {"the same policy again", [](FilterPolicy&) {}, 1},
      {"another choice", [](FilterPolicy& p) { p.choices["proc:a"] = AppChoice::block; }, 2},
      {"the same again", [](FilterPolicy&) {}, 2},
      {"a front application", [](FilterPolicy& p) { p.frontAppID = "proc:b"; }, 3},
      {"an override", [](FilterPolicy& p) { p.idsByPath["/opt/b/b"] = "proc:a"; }, 4},
      {"another rate, which concerns no flow let through", [](FilterPolicy& p) { p.slowBytesPerSecond = 1; }, 4},
      {"switched off", [](FilterPolicy& p) { p.active = false; }, 4},
  };
  FilterPolicy policy = base;  // each step changes the one before
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(policy);
    // One second keeps the previous policy fresh, so a rise in the count can only come from the
    // change itself and not from staleness.
    clock.advance(1);
    engine.apply(policy);
    EXPECT_EQ(activations, step.expected);
  }
}

TEST_F(FilterProviderTest, FlowsOfAllowedApplicationsPassUnwatchedUntilTheNextPolicy) {
  FilterPolicy p = policy();
  p.frontAppID = "proc:metered";
  engine.apply(p);
  auto allowed = flowFrom(1, 3, IPPROTO_TCP, kRemote, 443);
  auto front = flowFrom(2, 1, IPPROTO_TCP, kRemote, 443);
  EXPECT_EQ(provider->handleNewFlow(allowed), NewFlowVerdict::allow());
  EXPECT_EQ(provider->handleNewFlow(front), NewFlowVerdict::allow());
  // Neither flow is watched, although both are logged as gated below: the log line names the
  // application, not the verdict.
  EXPECT_EQ(engine.withState([](auto& s) { return s.flows.watchedCount(); }), 0u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"gated proc:allowed", "gated proc:metered"}));
  // Not in front any more: its next flow is watched and metered.
  engine.apply(policy());
  // The front flow was let go and is not called back here, so the new policy is tested on a fresh
  // one.
  auto metered = flowFrom(3, 1, IPPROTO_TCP, kRemote, 443);
  EXPECT_EQ(provider->handleNewFlow(metered), NewFlowVerdict::filterData(true, 16384, true, 16384));
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

TEST(FilterEngineActivation, HandlerRunsOnlyWhenAPolicyStartsActingAfterNoneDid) {
  ManualUptime clock{1000};
  ManualQueue queue{clock};
  FilterEngine engine{clock, queue};
  int activations = 0;
  engine.setActivationHandler([&] { ++activations; });
  FilterPolicy active;
  active.active = true;

  struct Step {
    const char* what;
    bool pushActive;
    double advance;  // seconds before the push
    int expected;    // activations so far
  };
  // Freshness runs from the previous push, not from the first: the push at 30 s comes 50 s after
  // activation and still adds nothing. An inactive policy never counts, but it makes the next
  // active one count again.
  const Step steps[] = {
      {"an unlimited network pushes inactive policies", false, 0, 0},
      {"and again", false, 10, 0},
      {"the first active policy", true, 10, 1},
      {"kept fresh", true, 20, 1},
      {"fresh at 30 s", true, 30, 1},
      {"after it went stale", true, 31, 2},
      {"switched off", false, 1, 2},
      {"on again", true, 1, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The clock moves before the push, so the step's seconds are the age of the previous policy
    // when the new one arrives.
    clock.advance(step.advance);
    engine.apply(step.pushActive ? active : FilterPolicy::inactive());
    EXPECT_EQ(activations, step.expected);
  }
}

}  // namespace
}  // namespace vantry
