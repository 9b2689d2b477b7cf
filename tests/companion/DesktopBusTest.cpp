// The companion on a desktop bus of the test's own: NetworkManager and a notification
// server stand in from python3-dbusmock, the companion runs as a user (nobody) in a
// namespace whose default route leaves by the stand-in's Wi-Fi link, and a program of
// that user has a pause rule.
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "NetworkManagerMock.hpp"
#include "PrivateBus.hpp"
#include "TestNamespace.hpp"
#include "VantryProgram.hpp"
#include "platform/notify/DesktopNotificationCenter.hpp"

namespace vantry::testing {
namespace {

using namespace std::chrono_literals;

// The same number is written out in startCompanion's setpriv arguments, so the two have to change
// together: the rule, the program and the companion must all belong to one user.
constexpr uid_t kCompanionUser = 65534;
constexpr auto kOuterLimit = 30s;

// The state letter follows the command name, which stands in parentheses and may hold spaces or
// parentheses itself, so the search is for the last one: in "42 (a) b) T 1" it finds the one
// before " T" and returns 'T'. A process that is gone, or a line cut short, gives 0.
char stateOf(pid_t pid) {
  const std::string stat = slurpFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// Every snapshot the companion printed so far.
std::vector<nlohmann::json> snapshots(const StartedProgram& run) {
  std::vector<nlohmann::json> all;
  std::istringstream lines(run.out());
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions turns a line that is only half written into a discarded value,
    // which the object check drops; a later call reads the output afresh and finds it whole.
    auto snapshot = nlohmann::json::parse(line, nullptr, false);
    if (snapshot.is_object()) all.push_back(std::move(snapshot));
  }
  return all;
}

class DesktopBusTest : public VantryHome {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once but TearDown still runs, with pid_ still -1.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a second user";
    if (auto missing = privateBusMissing()) GTEST_SKIP() << *missing;
    python_ = dbusmockPython();
    if (!python_) GTEST_SKIP() << "python3-dbusmock is not installed";
    VantryHome::SetUp();
    runAsOthers();
    // The test runs as root, while the companion has to write to this home as its own user.
    ASSERT_EQ(::chown(home_.c_str(), kCompanionUser, kCompanionUser), 0);
    // The kernel keeps 15 characters of a command name; seven letters and a pid of up to seven
    // digits fit, so the id "proc:" plus this name matches in full.
    programName_ = "dbusapp" + std::to_string(getpid());
    const fs::path program = outputFolder() / programName_;
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    // The check matters because kill with -1 would signal every process it can reach. SIGKILL also
    // ends a program that is still paused.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    VantryHome::TearDown();
  }

  pid_t startProgram() {
    const std::string path = (outputFolder() / programName_).string();
    const pid_t pid = fork();
    if (pid == 0) {
      // Groups and gid go first: once the uid is given up, the process may no longer change them.
      if (setgroups(0, nullptr) != 0 || setgid(kCompanionUser) != 0 || setuid(kCompanionUser) != 0) _exit(126);
      execl(path.c_str(), path.c_str(), "120", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until exec succeeds the child still bears the test's own name, so waiting for the new one
    // keeps the companion from meeting it too early.
    EXPECT_TRUE(waitUntil([&] { return slurpFile("/proc/" + std::to_string(pid) + "/comm").starts_with("dbusapp"); },
                          10s));
    return pid;
  }

  // Runs the companion as nobody inside `ns`, on the private bus for both buses.
  std::unique_ptr<StartedProgram> startCompanion(const TestNamespace& ns, const PrivateBus& bus) {
    const std::string vantry = program_.string();
    // start() launches whatever program_ names, so it points to ip for this one call and the real
    // path travels as an argument; it is put back for later vantry() calls.
    program_ = TestNamespace::ipProgram();
    auto run = start({"netns", "exec", ns.name(), "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      "/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), vantry, "run", "--json",
                      "--no-dashboard", "--source", "none"});
    program_ = vantry;
    return run;
  }

  std::optional<std::string> python_;
  std::string programName_;
  pid_t pid_ = -1;
};

TEST_F(DesktopBusTest, AMeteredChangeStartsALimitedSessionAndTheNoticesAllowActionAllowsTheApp) {
  PrivateBus bus;
  bus.openToEveryone();
  NetworkManagerMock nm(bus, *python_);
  const auto notifications = bus.file("notifications.log");
  bus.startMock(*python_, "notification_daemon", DesktopNotificationCenter::serverName,
                {"-l", notifications.string(), "-p", R"({"capabilities": "body actions"})"});
  TestNamespace ns;
  routeDefaultVia(ns, "vtd0");
  const auto wifi = nm.joinWiFi("vtd0", "Cafe");
  nm.addMetered(wifi, 2);  // not metered

  const std::string id = "proc:" + programName_;
  const auto rule = vantry({"rule", id, "pause"}, kCompanionUser);
  ASSERT_EQ(rule.status, 0) << rule.err;
  // Kept in the fixture so that TearDown ends it even when an assertion leaves the test early.
  pid_ = startProgram();

  auto run = startCompanion(ns, bus);
  // Waiting for a first snapshot also makes the back() below valid.
  ASSERT_TRUE(waitUntil([&] { return !snapshots(*run).empty(); }, kOuterLimit)) << run->err();
  // The companion must be listening to NetworkManager before the change, or the metered state
  // could be read at startup instead of arriving as a change.
  EXPECT_TRUE(waitUntil([&] { return run->err().find("Networks: NetworkManager tells") != std::string::npos; },
                        kOuterLimit))
      << run->err();
  ASSERT_FALSE(snapshots(*run).back()["enforcing"].get<bool>()) << run->out();

  // The user marks the Wi-Fi metered: the session starts with no poll to wait for.
  const auto markedAt = std::chrono::steady_clock::now();
  nm.setMetered(wifi, 1);
  // Looks through all the output so far, so a session that started and ended between two looks
  // still counts.
  const auto enforcing = [&] {
    for (const auto& snapshot : snapshots(*run)) {
      if (snapshot["enforcing"].get<bool>()) return true;
    }
    return false;
  };
  std::optional<std::chrono::steady_clock::duration> seenAfter;
  const auto deadline = markedAt + kOuterLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (enforcing()) {
      seenAfter = std::chrono::steady_clock::now() - markedAt;
      break;
    }
    // A short sleep keeps the measured delay close to the real one.
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(seenAfter.has_value()) << run->out() << run->err();
  std::cout << "a metered change started the limited session after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*seenAfter).count() << " ms\n";
  ::testing::Test::RecordProperty("meteredToSessionMs",
                                  static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*seenAfter).count()));

  // The rule pauses the program, and the notice of it offers to allow it.
  ASSERT_TRUE(waitUntil([&] { return stateOf(pid_) == 'T'; }, kOuterLimit)) << run->out() << run->err();
  std::optional<std::uint32_t> noticeID;
  ASSERT_TRUE(waitUntil(
      [&] {
        std::ifstream in(notifications);
        // Each look rereads the log from the top, so the count starts over: if the second Notify
        // line is the matching one, the id is 2.
        std::uint32_t n = 0;
        for (std::string line; std::getline(in, line);) {
          if (line.find(" Notify ") == std::string::npos) continue;
          ++n;  // the server numbers its notices from 1
          if (line.find(id) != std::string::npos && line.find("Allow for this session") != std::string::npos) {
            noticeID = n;
            return true;
          }
        }
        return false;
      },
      kOuterLimit))
      << slurpFile(notifications);

  // The user presses it: the program runs again and its row says it is allowed.
  BusConnection server = bus.connect();
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The mock takes the interface, the signal name, the signature "us" and an array of 2 variants,
  // each preceded by its own type: the notice's id and the action's key.
  ASSERT_GE(sd_bus_call_method(server.get(), DesktopNotificationCenter::serverName, "/org/freedesktop/Notifications",
                               "org.freedesktop.DBus.Mock", "EmitSignal", &error, nullptr, "sssav",
                               "org.freedesktop.Notifications", "ActionInvoked", "us", 2, "u", *noticeID, "s",
                               DesktopNotificationCenter::allowActionKey),
            0);
  sd_bus_error_free(&error);
  EXPECT_TRUE(waitUntil([&] { return stateOf(pid_) != 'T'; }, kOuterLimit)) << run->out() << run->err();
  EXPECT_TRUE(waitUntil(
      [&] {
        // Only the latest snapshot counts here, since earlier ones show the row before it was
        // allowed.
        const auto all = snapshots(*run);
        for (const auto& row : all.back()["rows"]) {
          if (row["id"] == id) return row["status"]["kind"] == "allowed";
        }
        return false;
      },
      kOuterLimit))
      << snapshots(*run).back().dump();

  // SIGTERM is the ordinary way to stop the companion, so it has to end with status 0.
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(30s), 0) << run->err();
}

}  // namespace
}  // namespace vantry::testing
