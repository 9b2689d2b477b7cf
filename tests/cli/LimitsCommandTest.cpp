// `vantry limits`: switching limits of a running companion from another process, through
// its owner-only socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "VantryProgram.hpp"

namespace vantry::testing {
namespace {

using namespace std::chrono_literals;

// Drives the built program as separate processes: one companion runs in the background while short
// `vantry limits` commands reach it through companion.sock in the shared test home. Effects are
// checked on two sides, in the command's exit status and text and in the companion's own JSON
// output, where each finished line is one snapshot. The companion acts asynchronously, so its side
// is polled with waitUntil rather than read once. Tests that need a companion call startCompanion
// first, since the commands fail with status 1 when nothing answers on the socket.
class LimitsCommandTest : public VantryHome {
 protected:
  std::unique_ptr<StartedProgram> startCompanion() {
    auto run = start({"run", "--source", "none", "--json"});
    // Both conditions matter: the socket shows that commands have somewhere to connect, and a
    // first complete line shows that snapshots are flowing, which snapshotCount and lastEnforcing
    // rely on.
    EXPECT_TRUE(waitUntil([&] { return fs::exists(home_ / "companion.sock") && run->out().find('\n') != std::string::npos; },
                          10s))
        << run->err();
    return run;
  }
  static long snapshotCount(const StartedProgram& run) {
    const std::string out = run.out();
    return static_cast<long>(std::count(out.begin(), out.end(), '\n'));
  }
  // Whether the companion's latest printed snapshot says limits are on.
  static std::optional<bool> lastEnforcing(const StartedProgram& run) {
    std::istringstream lines(run.out());
    std::string line;
    std::optional<bool> enforcing;
    while (std::getline(lines, line)) {
      // Exceptions are off because the output is read while the companion may still be writing. A
      // half-written last line parses to a discarded value, fails is_object() and leaves the
      // previous snapshot's answer standing.
      const auto snapshot = nlohmann::json::parse(line, nullptr, false);
      if (snapshot.is_object()) enforcing = snapshot["enforcing"].get<bool>();
    }
    return enforcing;
  }
};

TEST_F(LimitsCommandTest, WithoutACompanionEveryFormSaysSoAndFails) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"limits"}, {"limits", "on"}, {"limits", "off"}}) {
    SCOPED_TRACE(args.back());
    const auto result = vantry(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("no companion is running"), std::string::npos) << result.err;
  }
  // A word that is neither on nor off is a usage error, status 2, which stays distinct from the
  // status 1 of a missing companion.
  EXPECT_EQ(vantry({"limits", "maybe"}).status, 2);
}

TEST_F(LimitsCommandTest, OnAndOffActOnTheRunningCompanionAndStatusSaysWhyAndSince) {
  auto run = startCompanion();
  struct stat info {};
  ASSERT_EQ(stat((home_ / "companion.sock").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving just the permissions to
  // compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "owner-only";

  const auto off = vantry({"limits"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_TRUE(off.out.starts_with("Limits are off, since ")) << off.out;

  const auto on = vantry({"limits", "on"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_TRUE(on.out.starts_with("Limits are on: switched on by hand, since ")) << on.out;
  // An empty optional equals neither true nor false, so this wait, like the one for false below,
  // ends only once a real snapshot reports the state.
  EXPECT_TRUE(waitUntil([&] { return lastEnforcing(*run) == true; }, 5s)) << "the companion acted on it";
  // The whole text is compared, including the time after "since", so a status query that restarted
  // the clock would show up here.
  EXPECT_EQ(vantry({"limits"}).out, on.out) << "the status keeps the moment they went on";
  EXPECT_EQ(vantry({"limits", "on"}).status, 0) << "switching on again changes nothing and is no error";

  const auto offAgain = vantry({"limits", "off"});
  EXPECT_EQ(offAgain.status, 0) << offAgain.err;
  EXPECT_TRUE(offAgain.out.starts_with("Limits are off")) << offAgain.out;
  EXPECT_TRUE(waitUntil([&] { return lastEnforcing(*run) == false; }, 5s));

  run->signal(SIGTERM);
  // The exit has to be awaited before looking for the socket, because its removal is part of the
  // shutdown that SIGTERM begins.
  EXPECT_EQ(run->wait(10s), 0);
  EXPECT_FALSE(fs::exists(home_ / "companion.sock")) << "removed on the way out";
}

TEST_F(LimitsCommandTest, PeersOfAnotherUserAreRefusedWhateverTheSocketsMode) {
  auto run = startCompanion();
  runAsOthers();
  // Opening up the folder and then the socket keeps file permissions from turning the other user
  // away first, which would make the test pass without reaching the check it is about.
  fs::permissions(home_, fs::perms::all);
  fs::permissions(home_ / "companion.sock", fs::perms::all);  // only the credentials check is left
  const auto result = vantry({"limits", "on"}, 65534);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("another user"), std::string::npos) << result.err;
  // Asked again without the other user id; a find result of 0 means the text starts with "Limits
  // are off".
  EXPECT_EQ(vantry({"limits"}).out.find("Limits are off"), 0u) << "nothing was switched";
}

// A client of the same user that sends one byte every 0.9 s: each byte comes before any
// wait per read runs out, so only a deadline for the whole request ends it.
TEST_F(LimitsCommandTest, AClientTricklingItsRequestNeitherStopsSnapshotsNorOtherClients) {
  auto run = startCompanion();
  const int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(slow, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (home_ / "companion.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(slow, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::atomic<bool> stop{false};
  std::atomic<bool> cutOff{false};
  std::thread trickle([&] {
    while (!stop) {
      // MSG_NOSIGNAL turns a send to a closed connection into an error return. Without it SIGPIPE
      // would end the whole test process at the very moment the cut-off succeeds.
      if (::send(slow, "s", 1, MSG_NOSIGNAL) != 1) {
        cutOff = true;
        return;
      }
      // Nine sleeps of 100 ms make the 0.9 s gap, and checking stop between them lets the join
      // below return within about a tenth of a second.
      for (int i = 0; i < 9 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  const long before = snapshotCount(*run);
  // From here to the join the checks are EXPECT, not ASSERT: an early return would destroy a
  // thread that is still joinable, which calls std::terminate.
  EXPECT_TRUE(waitUntil([&] { return snapshotCount(*run) >= before + 3; }, 30s)) << "snapshots stopped";
  const auto status = vantry({"limits"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(waitUntil([&] { return cutOff.load(); }, 30s)) << "the trickling client was never cut off";
  // The thread is stopped and joined before the descriptor is closed, so it cannot send on a
  // closed or reused number.
  stop = true;
  trickle.join();
  ::close(slow);
  EXPECT_EQ(vantry({"limits", "on"}).status, 0) << "the channel still answers";
}

TEST_F(LimitsCommandTest, ASocketLeftByAKilledCompanionCountsAsNoCompanion) {
  auto run = startCompanion();
  // SIGKILL cannot be handled, so the companion gets no chance to remove its socket file, and the
  // file stays without a listener.
  run->signal(SIGKILL);
  ASSERT_TRUE(run->wait(5s).has_value());
  ASSERT_TRUE(fs::exists(home_ / "companion.sock"));
  const auto result = vantry({"limits"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("no companion is running"), std::string::npos) << result.err;

  // The leftover file already satisfies the socket half of startCompanion's wait, so it is the new
  // process's first output line that shows it is up.
  auto next = startCompanion();  // a new companion takes the place over
  EXPECT_EQ(vantry({"limits"}).status, 0);
}

}  // namespace
}  // namespace vantry::testing
