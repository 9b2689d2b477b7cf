// One companion at a time: who holds the filter, when it lets go, and what another
// companion's push meets, first on the ownership alone with a stepped clock and a fake
// process table, then through the control service from a second process.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "platform/control/ControlClient.hpp"
#include "ControlService.hpp"
#include "PolicyOwnership.hpp"
#include "TempFolder.hpp"
#include "VantryFilter/ExtensionFakes.hpp"
#include "filter/FlowGate.hpp"
#include "platform/system/ProcessStart.hpp"

// POSIX leaves the declaration of environ to the program. posix_spawn below is handed it, so the
// child sees the variables set just before.
extern char** environ;

namespace vantry {
namespace {

// The fields are uid, then pid. The two holders differ in both, so a mix-up of either field shows
// in a comparison.
constexpr PolicyHolder first{1000, 101};
constexpr PolicyHolder second{1001, 202};

// One push of a scenario: who pushes when, after which change to the process table, and
// whom the push is refused for (absent: accepted).
struct Push {
  PolicyHolder peer;
  double at;
  std::optional<PolicyHolder> refusedFor;
  // Merged into the scenario's process table just before the push: a number sets that pid's start
  // time, nullopt means the process is gone. The change stays for the later pushes of the same
  // scenario.
  std::map<std::int32_t, std::optional<std::uint64_t>> processesBefore = {};
};

struct Scenario {
  const char* name;
  std::vector<Push> pushes;
};

// Times are seconds on the stepped clock and rest on a staleness limit of 30. In the second
// scenario the push at 25 renews the hold, so 54 is 29 s later and refused, while 55 is exactly 30
// s later and accepted: reaching the limit already counts as stale.
const Scenario scenarios[] = {
    {"the first push takes the filter and its pushes keep it",
     {{first, 0, std::nullopt}, {first, 10, std::nullopt}, {second, 12, first}}},
    {"each accepted push keeps the holder fresh for another 30 s",
     {{first, 0, std::nullopt}, {first, 25, std::nullopt}, {second, 54, first}, {second, 55, std::nullopt}}},
    {"a refused push does not make its sender the next holder",
     {{first, 0, std::nullopt}, {second, 5, first}, {first, 6, std::nullopt}}},
    {"a stale holder lets go and the newcomer keeps the filter from then on",
     {{first, 0, std::nullopt}, {second, 30, std::nullopt}, {first, 31, second}}},
    {"a holder whose process ended lets go at once",
     {{first, 0, std::nullopt}, {second, 1, std::nullopt, {{first.pid, std::nullopt}}}}},
    {"a new process given the holder's pid does not inherit the filter",
     {{first, 0, std::nullopt}, {second, 1, std::nullopt, {{first.pid, 999}}}, {first, 2, second}}},
    {"the same pid as another user is another companion",
     {{first, 0, std::nullopt}, {PolicyHolder{0, first.pid}, 1, first}}},
};

// Builds a new process table and a new ownership for each scenario, so no holder carries over,
// then replays the pushes in order, since a claim depends on the ones before it.
TEST(PolicyOwnership, OneCompanionHoldsTheFilterUntilItGoesStaleOrEnds) {
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    std::map<std::int32_t, std::optional<std::uint64_t>> processes = {{first.pid, 1}, {second.pid, 2}};
    // The table is captured by reference, so a change made between two pushes is what the next
    // claim sees. A pid missing from the table and a pid mapped to nullopt both read as no such
    // process.
    PolicyOwnership ownership(FlowGate::staleAfter, [&](std::int32_t pid) {
      auto it = processes.find(pid);
      return it == processes.end() ? std::nullopt : it->second;
    });
    int index = 0;
    for (const auto& push : scenario.pushes) {
      SCOPED_TRACE("push " + std::to_string(index++));
      // Has to come before the claim, which judges the holder by the table as it stands at that
      // moment.
      for (const auto& [pid, start] : push.processesBefore) processes[pid] = start;
      // claim answers the holder that stands in the way, or nothing when the push is accepted, so
      // one comparison covers both outcomes.
      EXPECT_EQ(ownership.claim(push.peer, push.at), push.refusedFor);
    }
  }
}

TEST(PolicyOwnership, RefusalReadsBackAsTheHolderAndAStatusIsNoRefusal) {
  const PolicyHolder holder{1000, 4321};
  EXPECT_EQ(PolicyHolder::fromRefusal(holder.refusalJSON()), holder);
  // The refusal is also valid input for the status parser, which finds none of its own members
  // there and answers an empty status instead of an error.
  auto status = FilterStatus::fromJSON(holder.refusalJSON());
  ASSERT_TRUE(std::holds_alternative<FilterStatus>(status)) << "an older reader sees an empty status";
  EXPECT_EQ(std::get<FilterStatus>(status), FilterStatus::empty());
  // In turn: a real status, no text, JSON that is not an object, a negative uid and a missing uid.
  // None may be taken for a refusal.
  for (const char* reply : {R"({"slowed":[],"blocked":[]})", "", "[]", R"({"ownedBy":{"uid":-1,"pid":3}})",
                            R"({"ownedBy":{"pid":3}})"}) {
    SCOPED_TRACE(reply);
    EXPECT_FALSE(PolicyHolder::fromRefusal(reply));
  }
}

TEST(PolicyOwnership, ProcessStartTellsARunningProcessFromNone) {
  auto own = processStartTicks(static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(own);
  // The start time must read the same twice, since a changed value for the same pid is what marks
  // a new process.
  EXPECT_EQ(processStartTicks(static_cast<std::int32_t>(::getpid())), own);
  pid_t child = ::fork();
  // _exit leaves the child without running exit handlers or flushing output buffers copied from
  // the parent. The waitpid that follows matters too: an ended child keeps its process entry until
  // it is reaped.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(processStartTicks(child)) << "a reaped child is gone";
  EXPECT_FALSE(processStartTicks(0));
}

// Lets both test processes past the peer check, so the refusal seen below comes from ownership and
// not from admission.
class AdmitAll final : public PeerRequirement {
 public:
  bool admits(const PeerCredentials&) const override { return true; }
};

// The argument decides what happens to the app, in spite of the function's name: the tests also
// pass AppChoice::allow. Policies that differ just in this choice show whose push reached the
// engine.
FilterPolicy blocking(AppChoice choice) {
  FilterPolicy policy;
  policy.active = true;
  policy.choices = {{"com.example.app", choice}};
  return policy;
}

// What a second companion's push met, as its exit status.
enum class Met { refusedForParent = 10, applied = 11, other = 12 };

// The second companion is this test program started again to run only the test below,
// not a fork: a forked child of a process with other threads may find a lock of the
// allocator held forever.
Met pushFromAnotherProcess(const std::filesystem::path& socket, const FilterPolicy& policy) {
  ::setenv("VANTRY_OTHER_PUSH_SOCKET", socket.c_str(), 1);
  ::setenv("VANTRY_OTHER_PUSH_POLICY", policy.toJSON().c_str(), 1);
  ::setenv("VANTRY_OTHER_PUSH_PARENT", std::to_string(::getpid()).c_str(), 1);
  // The link leads to the running binary whatever the working directory or argv[0] was.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Has to match the suite and test name of the TEST below. Otherwise the child would run nothing
  // and exit with neither 10 nor 11, and the callers' expectations would fail.
  const std::string filter = "--gtest_filter=OtherCompanionRun.DISABLED_PushesTheGivenPolicy";
  // A filter match alone does not run a DISABLED_ test, so the flag is needed as well. The
  // pointers borrow from self and filter, which outlive the spawn call, and the list must end in
  // null.
  const char* argv[] = {self.c_str(), "--gtest_also_run_disabled_tests", filter.c_str(), nullptr};
  pid_t child = -1;
  if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    return Met::other;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal counts as other. The test runner's own exit codes, such as 0 after
  // a skip, become a Met value without a name, which equals none of the expected ones.
  return WIFEXITED(status) ? static_cast<Met>(WEXITSTATUS(status)) : Met::other;
}

// The child's half of pushFromAnotherProcess. It reports through its exit status, so it leaves
// with _exit before the test runner can end with a status of its own.
TEST(OtherCompanionRun, DISABLED_PushesTheGivenPolicy) {
  const char* socket = std::getenv("VANTRY_OTHER_PUSH_SOCKET");
  const char* policyText = std::getenv("VANTRY_OTHER_PUSH_POLICY");
  const char* parentText = std::getenv("VANTRY_OTHER_PUSH_PARENT");
  if (socket == nullptr || policyText == nullptr || parentText == nullptr) GTEST_SKIP() << "run by another test";
  auto policy = FilterPolicy::fromJSON(policyText);
  if (!std::holds_alternative<FilterPolicy>(policy)) ::_exit(static_cast<int>(Met::other));
  auto reply = ControlClient(socket, 5).push(std::get<FilterPolicy>(policy));
  // A PolicyHolder in the reply means the push was refused. It counts as refusedForParent just
  // when it names the parent's pid and this user's uid, which the child shares with its parent.
  if (auto* holder = std::get_if<PolicyHolder>(&reply)) {
    ::_exit(static_cast<int>(holder->pid == std::stoi(parentText) && holder->uid == ::getuid() ? Met::refusedForParent
                                                                                                 : Met::other));
  }
  ::_exit(static_cast<int>(std::holds_alternative<FilterStatus>(reply) ? Met::applied : Met::other));
}

TEST(PolicyOwnership, SecondCompanionsPushIsRefusedNamingTheHolderUntilThePolicyIsStale) {
  // This clock moves only through advance, so the real time spent starting a child process cannot
  // make the holder stale.
  ManualUptime clock{500};
  ManualQueue resumeQueue{clock};
  FilterEngine engine{clock, resumeQueue};
  CapturedLog log{"policy"};
  TempFolder temp;
  ControlService::Options options;
  options.socketFolder = temp.path() / "socket";
  options.version = "1";
  options.requirement = std::make_shared<AdmitAll>();
  ControlService service(engine, options, log.logger);
  auto started = service.start();
  // Bounded wait first: get alone would block for as long as the service took to start.
  ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_FALSE(started.get());
  // The inner lambda returns the policy by value, so the copy can be compared after the access to
  // the engine's state has ended.
  auto policyNow = [&] { return engine.withState([](FilterEngine::State& s) { return s.flows.gate().policy(); }); };

  // Pushed from this process at uptime 500, which makes its pid the holder that the child then
  // expects in the refusal.
  ASSERT_TRUE(std::holds_alternative<FilterStatus>(ControlClient(service.socketPath(), 5).push(blocking(AppChoice::block))));
  EXPECT_EQ(pushFromAnotherProcess(service.socketPath(), blocking(AppChoice::allow)), Met::refusedForParent);
  EXPECT_EQ(policyNow(), blocking(AppChoice::block)) << "the refused policy reached nothing";
  EXPECT_EQ(log.count("refused the policy of pid"), 1);

  // Moves the clock exactly staleAfter past the accepted push. The refused push in between did not
  // renew anything, so the next one from outside is accepted.
  clock.advance(FlowGate::staleAfter);
  EXPECT_EQ(pushFromAnotherProcess(service.socketPath(), blocking(AppChoice::allow)), Met::applied);
  EXPECT_EQ(policyNow(), blocking(AppChoice::allow));
  // The second companion has ended, so this process takes the filter back at once.
  EXPECT_TRUE(std::holds_alternative<FilterStatus>(ControlClient(service.socketPath(), 5).push(blocking(AppChoice::block))));
}

}  // namespace
}  // namespace vantry
