/*
 * Runs the notification centre against a private message bus on which a mock notification server,
 * or nothing at all, holds the server's name. What the centre posts is read back from the server's
 * log, and what it decides comes through its callbacks, which Seen collects across threads. The
 * fixture makes a fresh bus for each test, plus a control connection that plays the user's presses
 * and a foreign program. A test that wants desktop notices starts the server before it builds the
 * centre.
 */
#include "platform/notify/DesktopNotificationCenter.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PrivateBus.hpp"
#include "platform/system/Spawn.hpp"
#include "support/Mutex.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using testing::PrivateBus;

// Bounds only the waits that fail: a wait whose condition comes true returns at once, so a
// generous limit costs a passing run nothing.
constexpr auto kOuterLimit = 20s;
const char* const kPath = "/org/freedesktop/Notifications";

// What reaches the centre's callbacks (the allow handler on the bus thread, the log).
class Seen {
 public:
  void add(std::string text) {
    MutexLock lock(mutex_);
    items_.push_back(std::move(text));
    changed_.notifyAll();
  }
  // Waits until at least `count` items arrived; false at the outer limit.
  bool waitFor(std::size_t count) {
    MutexLock lock(mutex_);
    // The deadline is fixed once, before the loop, so items that arrive one by one cannot stretch
    // the total wait beyond the limit.
    const auto deadline = std::chrono::steady_clock::now() + kOuterLimit;
    while (items_.size() < count) {
      // The count is read again on a timeout, because the last item can arrive just as the time
      // runs out.
      if (changed_.waitUntil(mutex_, deadline) == std::cv_status::timeout) return items_.size() >= count;
    }
    return true;
  }
  // Hands out a copy made under the lock, so a test can compare it while the bus thread goes on
  // adding.
  std::vector<std::string> items() {
    MutexLock lock(mutex_);
    return items_;
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  std::vector<std::string> items_ GUARDED_BY(mutex_);
};

class DesktopNotificationCenterTest : public ::testing::Test {
 protected:
  // A skip returns from here and the test body does not run, so the bodies can use python_, bus_
  // and control_ without checking them.
  void SetUp() override {
    if (auto missing = testing::privateBusMissing()) GTEST_SKIP() << *missing;
    python_ = testing::dbusmockPython();
    if (!python_) GTEST_SKIP() << "python3-dbusmock is not installed";
    bus_.emplace();
    control_.emplace(bus_->connect());
  }

  // A notification server with these capabilities, logging the calls it takes.
  void startServer(const std::string& capabilities) {
    // The capabilities are pasted into JSON as they are: "body actions" becomes {"capabilities":
    // "body actions"}. Text with a double quote or a backslash would break the JSON.
    bus_->startMock(*python_, "notification_daemon", DesktopNotificationCenter::serverName,
                    {"-l", log().string(), "-p", "{\"capabilities\": \"" + capabilities + "\"}"});
  }
  std::filesystem::path log() const { return bus_->file("notifications.log"); }
  // The Notify calls the server took, one line each.
  std::vector<std::string> notifyCalls() const {
    // The log is read from the start on each call. A log that cannot be opened gives an empty
    // list, the same as a server that took no Notify call.
    std::ifstream in(log());
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" Notify ") != std::string::npos) calls.push_back(line);
    }
    return calls;
  }
  // The server says the user pressed `key` on notice `id`.
  void press(std::uint32_t id, const char* key) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The mock emits the signal itself, so its sender is the server's own connection. The 2 counts
    // the variants in the array, each given as a type and a value: "u" with id, then "s" with key.
    // The call returns once the mock has replied, while the centre handles the signal on its own
    // thread, so callers wait on Seen.
    const int r = sd_bus_call_method(control_->get(), DesktopNotificationCenter::serverName, kPath,
                                     "org.freedesktop.DBus.Mock", "EmitSignal", &error, nullptr, "sssav",
                                     "org.freedesktop.Notifications", "ActionInvoked", "us", 2, "u", id, "s", key);
    sd_bus_error_free(&error);
    ASSERT_GE(r, 0) << "EmitSignal";
  }
  Environment environment() const { return {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}}; }

  std::optional<std::string> python_;
  // Must stay above control_: members are destroyed in reverse order, so the connection closes
  // before its bus goes away.
  std::optional<PrivateBus> bus_;
  std::optional<BusConnection> control_;
};

TEST_F(DesktopNotificationCenterTest, PressingAllowOnAnOfferedNoticeAllowsItsApplication) {
  startServer("body actions");
  // Declared before the centre because its callbacks hold references to both; they must outlive
  // the centre and its bus thread.
  Seen allowed, logged;
  DesktopNotificationCenter center(environment(), [&](const std::string& line) { logged.add(line); },
                                   {{"slow", "cap"}, [&](const std::string& appID) { allowed.add(appID); }});
  ASSERT_TRUE(center.usesDesktop());
  center.post("Mail: slowed to 1 KB/s", "slow", "com.example.mail");  // id 1, offers allow
  center.post("Home plan: half used", "plan", "plan-home");           // id 2, nothing to allow
  center.post("Chat: daily allowance reached", "cap", "com.example.chat");  // id 3

  const auto calls = notifyCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[0].find("Mail: slowed to 1 KB/s"), std::string::npos);
  EXPECT_NE(calls[0].find("Allow for this session"), std::string::npos) << calls[0];
  EXPECT_EQ(calls[1].find("Allow for this session"), std::string::npos) << calls[1];
  EXPECT_NE(calls[0].find("com.example.mail"), std::string::npos) << "the app id travels as a hint";

  press(2, "allow");  // not offered: ignored
  press(1, "default");  // a click on the body, not the action
  // Ignored presses leave nothing to wait for, so this valid one marks their end: signals from one
  // sender arrive in order, and an entry from either earlier press would stand before
  // com.example.chat. Pressing 3 before 1 also shows that the id picks the application, not the
  // order of posting.
  press(3, "allow");
  ASSERT_TRUE(allowed.waitFor(1));
  press(1, "allow");
  ASSERT_TRUE(allowed.waitFor(2));
  EXPECT_EQ(allowed.items(), (std::vector<std::string>{"com.example.chat", "com.example.mail"}));

  // Another program on the bus cannot press the action in the server's stead.
  control_->send([&] {
    // Path, interface, name and arguments match a real press of notice 1; only the sender differs.
    BusMessage forged = control_->newSignal(kPath, "org.freedesktop.Notifications", "ActionInvoked");
    sd_bus_message_append(forged.get(), "us", 1u, "allow");
    return forged;
  }());
  control_->flush();
  // Had the forged press counted, the third entry would be com.example.mail rather than a second
  // com.example.chat.
  press(3, "allow");  // the server's own press, after the forged one
  ASSERT_TRUE(allowed.waitFor(3));
  EXPECT_EQ(allowed.items().back(), "com.example.chat");
  EXPECT_EQ(allowed.items().size(), 3u) << "the forged press allowed nothing";
  EXPECT_TRUE(logged.items().empty());
}

// On a bus that other users share, one of them holds the notification server's name: the
// notices used to go to that program, and its presses of their allow action counted.
TEST_F(DesktopNotificationCenterTest, AServerOfAnotherUserGetsNoNoticesAndItsPressesCountForNothing) {
  const passwd* other = ::getpwnam("vantry-other");
  if (other == nullptr) GTEST_SKIP() << "the user vantry-other is missing (scripts/test.sh creates it)";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  bus_->openToEveryone();
  // The log is made beforehand and opened with chmod, which the umask does not narrow, so that the
  // server can write to it under its other user id.
  std::ofstream(log()).close();
  ASSERT_EQ(::chmod(log().c_str(), 0666), 0);
  SpawnOptions server;
  server.argv = {*python_, "-m", "dbusmock", "--template", "notification_daemon", "-l", log().string(),
                 "-p", "{\"capabilities\": \"body actions\"}"};
  server.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/", "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()};
  server.user = other->pw_uid;
  server.group = other->pw_gid;
  server.groups = std::vector<gid_t>{};
  server.parentDeathSignal = SIGTERM;
  SpawnedChild running = spawnProcess(server);
  const auto deadline = std::chrono::steady_clock::now() + kOuterLimit;
  // Ends early if the child dies, instead of sitting out the whole limit. The loop also ends at
  // the deadline, hence the second check of the name after it.
  while (!control_->nameHasOwner(DesktopNotificationCenter::serverName) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(running.isRunning()) << "dbusmock ended at start";
    control_->wait(100ms);
    control_->processPending();
  }
  ASSERT_TRUE(control_->nameHasOwner(DesktopNotificationCenter::serverName));

  Seen allowed, logged;
  DesktopNotificationCenter center(environment(), [&](const std::string& line) { logged.add(line); },
                                   {{"slow"}, [&](const std::string& appID) { allowed.add(appID); }});
  center.post("Mail: slowed to 1 KB/s", "slow", "com.example.mail");
  press(1, "allow");
  center.post("Chat: slowed to 1 KB/s", "slow", "com.example.chat");  // after the press reached the centre
  EXPECT_TRUE(notifyCalls().empty()) << "the other user's server was told nothing";
  // The whole list is compared, so the warning must come once, ahead of the notices, and not again
  // for the second post.
  EXPECT_EQ(logged.items(), (std::vector<std::string>{
                                "the notification server on the session bus runs as another user (uid " +
                                    std::to_string(other->pw_uid) + "); notices go to the log",
                                "notice: Mail: slowed to 1 KB/s", "notice: Chat: slowed to 1 KB/s"}));
  EXPECT_TRUE(allowed.items().empty());
}

TEST_F(DesktopNotificationCenterTest, ServersWithoutActionsGetPlainNotices) {
  startServer("body");
  Seen allowed;
  DesktopNotificationCenter center(environment(), [](const std::string&) {},
                                   {{"slow"}, [&](const std::string& appID) { allowed.add(appID); }});
  // The kind "slow" is in the allow list, so the missing action can only come from the server's
  // capabilities.
  center.post("Mail: slowed to 1 KB/s", "slow", "com.example.mail");
  const auto calls = notifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].find("Allow for this session"), std::string::npos) << calls[0];
}

TEST_F(DesktopNotificationCenterTest, WithoutAServerNoticesGoToTheLog) {
  struct Case {
    const char* name;
    Environment environment;
  } cases[] = {
      {"no server on the bus", environment()},
      {"no bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantry-test-bus"}}},
      {"no bus named", {}},
  };
  // These cases run before startServer below; the first needs a bus on which nobody holds the
  // server's name yet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen logged;
    DesktopNotificationCenter center(c.environment, [&](const std::string& line) { logged.add(line); });
    EXPECT_FALSE(center.usesDesktop());
    center.post("Mail: slowed", "slow", "com.example.mail");
    EXPECT_EQ(logged.items(), (std::vector<std::string>{"notice: Mail: slowed"}));
  }

  // A server that leaves after the start: the notices reach the log instead.
  startServer("body actions");
  Seen logged;
  DesktopNotificationCenter center(environment(), [&](const std::string& line) { logged.add(line); });
  ASSERT_TRUE(center.usesDesktop());
  // The centre has already settled on the desktop, so this post has to fall back when its call
  // fails, and only the notice itself may reach the log.
  bus_->stopMocks();
  center.post("Mail: slowed", "slow", "com.example.mail");
  EXPECT_EQ(logged.items(), (std::vector<std::string>{"notice: Mail: slowed"}));
}

}  // namespace
}  // namespace vantry
