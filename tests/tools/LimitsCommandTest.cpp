// `vantry limits`: switching limits of a running companion from another process, through
// its owner-only socket.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "VantryProgram.hpp"

namespace vantry::testing {
namespace {

using namespace std::chrono_literals;

// The tests share one pattern: a companion stays running in the background while separate `vantry
// limits` calls act on it. Each call is judged by its exit status and text, and a switch also by
// the snapshots the companion prints.
class LimitsCommandTest : public VantryHome {
 protected:
  std::unique_ptr<StartedProgram> startCompanion() {
    auto run = start({"run", "--source", "none", "--json"});
    // Both conditions matter: the socket file must exist for later commands to find it, and a
    // newline means one whole snapshot is there for `lastEnforcing`. A timeout records a failure
    // but still returns the handle.
    EXPECT_TRUE(waitUntil([&] { return fs::exists(home_ / "companion.sock") && run->out().find('\n') != std::string::npos; },
                          10s))
        << run->err();
    return run;
  }
  // Whether the companion's latest printed snapshot says limits are on.
  static std::optional<bool> lastEnforcing(const StartedProgram& run) {
    std::istringstream lines(run.out());
    std::string line;
    std::optional<bool> enforcing;
    while (std::getline(lines, line)) {
      // With exceptions off, a half-written last line parses to a discarded value and is skipped.
      // Output of `{"enforcing":true}` followed by `{"enfo` therefore gives true; no complete
      // object at all gives nullopt.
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
  // No companion runs here either, yet a bad word gives 2, not 1.
  EXPECT_EQ(vantry({"limits", "maybe"}).status, 2);
}

TEST_F(LimitsCommandTest, OnAndOffActOnTheRunningCompanionAndStatusSaysWhyAndSince) {
  auto run = startCompanion();
  struct stat info {};
  ASSERT_EQ(stat((home_ / "companion.sock").c_str(), &info), 0);
  // The mask drops the file type bits, so a socket mode of 0140600 compares as 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "owner-only";

  const auto off = vantry({"limits"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_TRUE(off.out.starts_with("Limits are off, since ")) << off.out;

  const auto on = vantry({"limits", "on"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_TRUE(on.out.starts_with("Limits are on: switched on by hand, since ")) << on.out;
  EXPECT_TRUE(waitUntil([&] { return lastEnforcing(*run) == true; }, 5s)) << "the companion acted on it";
  EXPECT_EQ(vantry({"limits"}).out, on.out) << "the status keeps the moment they went on";
  EXPECT_EQ(vantry({"limits", "on"}).status, 0) << "switching on again changes nothing and is no error";

  const auto offAgain = vantry({"limits", "off"});
  EXPECT_EQ(offAgain.status, 0) << offAgain.err;
  EXPECT_TRUE(offAgain.out.starts_with("Limits are off")) << offAgain.out;
  // The earlier wait already saw true, so this false must come from a newer snapshot, not the one
  // printed at startup.
  EXPECT_TRUE(waitUntil([&] { return lastEnforcing(*run) == false; }, 5s));

  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(10s), 0);
  EXPECT_FALSE(fs::exists(home_ / "companion.sock")) << "removed on the way out";
}

TEST_F(LimitsCommandTest, PeersOfAnotherUserAreRefusedWhateverTheSocketsMode) {
  auto run = startCompanion();
  runAsOthers();
  // The folder is opened too, since without search permission on it the other user could not reach
  // the socket at all.
  fs::permissions(home_, fs::perms::all);
  fs::permissions(home_ / "companion.sock", fs::perms::all);  // only the credentials check is left
  const auto result = vantry({"limits", "on"}, 65534);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("another user"), std::string::npos) << result.err;
  EXPECT_EQ(vantry({"limits"}).out.find("Limits are off"), 0u) << "nothing was switched";
}

TEST_F(LimitsCommandTest, ASocketLeftByAKilledCompanionCountsAsNoCompanion) {
  auto run = startCompanion();
  // SIGKILL cannot be caught, so no cleanup runs and the socket file stays behind.
  run->signal(SIGKILL);
  ASSERT_TRUE(run->wait(5s).has_value());
  ASSERT_TRUE(fs::exists(home_ / "companion.sock"));
  const auto result = vantry({"limits"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("no companion is running"), std::string::npos) << result.err;

  // The leftover file already meets the socket half of the wait, so the first printed line is what
  // holds it here.
  auto next = startCompanion();  // a new companion takes the place over
  EXPECT_EQ(vantry({"limits"}).status, 0);
}

}  // namespace
}  // namespace vantry::testing
