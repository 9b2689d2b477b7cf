// The companion's D-Bus API on a real (private) session bus: what it exports is what its
// introspection file in the repository says; its properties and signals follow limits
// switched over the bus; allowing and rules act as the commands do; and a caller of
// another user is refused everything, on the API and the tray icon alike.
#include <array>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "SessionBusCompanion.hpp"

namespace vantry::testing {
namespace {

using namespace std::chrono_literals;

// The members of `interface` in an introspection document, one text each ("method
// SetLimits(in b on, out b limited)"), sorted: annotations, comments and order are left out.
std::set<std::string> membersOf(const std::string& xml, const std::string& interface) {
  // The closing quote is part of the search, so an interface whose name merely begins with this
  // one is not taken for it. An interface that is not found gives an empty set.
  const auto start = xml.find("<interface name=\"" + interface + "\"");
  if (start == std::string::npos) return {};
  const auto end = xml.find("</interface>", start);
  std::string body = xml.substr(start, end - start);
  // Comments go first, so that a tag inside one is not counted as a member. The pattern uses
  // [\s\S] because a dot does not match line breaks.
  body = std::regex_replace(body, std::regex("<!--[\\s\\S]*?-->"), "");
  // Only opening tags match, since a closing tag has a slash after the bracket. The end of a
  // method is therefore seen only when the next member starts or the text ends.
  const std::regex tag("<(method|signal|property|arg)\\b([^>]*)>");
  // A missing attribute gives an empty text, which the code below uses for an argument without a
  // direction.
  const auto attribute = [](const std::string& attributes, const std::string& name) {
    std::smatch match;
    const std::regex pattern("\\b" + name + "=\"([^\"]*)\"");
    return std::regex_search(attributes, match, pattern) ? match[1].str() : std::string();
  };
  std::set<std::string> members;
  std::string current;
  bool open = false;
  // Finishes the method or signal that is still collecting arguments; it does nothing when none is
  // open, as after a property.
  const auto close = [&] {
    if (open) members.insert(current + ")");
    open = false;
  };
  for (auto it = std::sregex_iterator(body.begin(), body.end(), tag); it != std::sregex_iterator(); ++it) {
    const std::string kind = (*it)[1];
    const std::string attributes = (*it)[2];
    if (kind == "arg") {
      std::string direction = attribute(attributes, "direction");
      if (current.starts_with("signal")) direction.clear();  // a signal's arguments only go out
      // The first argument follows the bracket directly and later ones get a comma. SetLimits
      // grows from "method SetLimits(" to "method SetLimits(in b on" and then "method SetLimits(in
      // b on, out b limited", and close() adds the last bracket. An argument has to follow a
      // method or signal, since back() needs a text that is not empty.
      current += (current.back() == '(' ? "" : ", ") + (direction.empty() ? "" : direction + " ") +
                 attribute(attributes, "type") + " " + attribute(attributes, "name");
      continue;
    }
    close();
    if (kind == "property") {
      members.insert("property " + attribute(attributes, "name") + " " + attribute(attributes, "type") + " " +
                     attribute(attributes, "access"));
      continue;
    }
    current = kind + " " + attribute(attributes, "name") + "(";
    open = true;
  }
  // No further tag closes the last method or signal, so without this call it would be missing from
  // the set.
  close();
  return members;
}

class CompanionBusTest : public SessionBusCompanion {};

TEST_F(CompanionBusTest, WhatTheCompanionExportsIsWhatItsIntrospectionFileSays) {
  startCompanion();
  const std::string file =
      slurpFile(fs::path(VANTRY_SOURCE_DIR) / "companion" / "dbus" / (std::string(kApiInterface) + ".xml"));
  const auto described = membersOf(file, kApiInterface);
  // If the interface were found in neither text, two empty sets would compare as equal. The lower
  // limit makes sure that there is something to compare.
  ASSERT_GE(described.size(), 10u) << file;
  const auto introspected = busctl({"introspect", "--xml-interface", kApiName, kApiPath});
  ASSERT_EQ(introspected.status, 0) << introspected.err;
  EXPECT_EQ(membersOf(introspected.out, kApiInterface), described) << introspected.out;
}

TEST_F(CompanionBusTest, TheStartReportSaysWhetherTheDesktopPartsRun) {
  auto& run = startCompanion();
  // The report is written to the error stream in the companion's own time, so the test waits for
  // its beginning before it compares the whole sentence.
  EXPECT_TRUE(waitUntil([&] { return run.err().find("Desktop: ") != std::string::npos; }, 10s));
  EXPECT_NE(run.err().find("Desktop: the tray icon and the D-Bus API (org.vantry.Companion) are on the session bus."),
            std::string::npos)
      << run.err();
  // The first companion is ended before the second one starts on the same home.
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(20s), 0);

  extraEnvironment_.clear();  // no session bus is named
  // Without a session bus the companion must still start, say what is missing and end with status
  // 0 when asked to.
  auto alone = start({"run", "--source", "none", "--json"}, kCompanionUser);
  EXPECT_TRUE(waitUntil([&] { return alone->err().find("Desktop: ") != std::string::npos; }, 10s));
  EXPECT_NE(alone->err().find("Desktop: no session bus answers; no tray icon and no D-Bus API."), std::string::npos)
      << alone->err();
  alone->signal(SIGTERM);
  EXPECT_EQ(alone->wait(20s), 0);
}

TEST_F(CompanionBusTest, PropertiesAndSignalsFollowLimitsSwitchedOverTheBus) {
  startCompanion();
  std::vector<std::pair<bool, std::string>> limitedChanges;
  std::set<std::string> changedProperties;
  // Both matches are in place before anything is switched, so the first signal cannot be missed.
  // The handlers add to the lists above while pumpUntil works through the client's messages.
  BusSlot limitedSignal = client_->addMatch(
      std::string("type='signal',path='") + kApiPath + "',interface='" + kApiInterface + "',member='LimitedChanged'",
      [&](sd_bus_message* message) {
        // sd-bus writes a D-Bus boolean into an int; a bool would be too small for what it stores.
        int limited = 0;
        const char* reason = nullptr;
        // The text that `reason` points to belongs to the message and is gone after the handler,
        // so it is kept as a string.
        if (sd_bus_message_read(message, "bs", &limited, &reason) >= 0) limitedChanges.emplace_back(limited != 0, reason);
      });
  BusSlot propertiesSignal = client_->addMatch(
      std::string("type='signal',path='") + kApiPath +
          "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
      [&](sd_bus_message* message) {
        const char* interface = nullptr;
        // This signal is shared by all interfaces of an object, and its first field says which one
        // changed. Those of other interfaces are ignored.
        if (sd_bus_message_read(message, "s", &interface) < 0 || std::string(interface) != kApiInterface) return;
        if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return;
        // Walks the dictionary of changed properties entry by entry. Entering returns 0 after the
        // last entry and a negative number on an error, and both end the loop.
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
          const char* name = nullptr;
          if (sd_bus_message_read(message, "s", &name) < 0) return;
          changedProperties.insert(name);
          // Only the name matters here, but the value has to be passed over as well, because a
          // container can be left only when all of it has been read.
          sd_bus_message_skip(message, "v");
          sd_bus_message_exit_container(message);
        }
      });
  const auto text = [&](const char* name) { return client_->stringProperty(kApiName, kApiPath, kApiInterface, name); };
  EXPECT_EQ(limited(), false);
  EXPECT_EQ(text("Reason"), "");
  EXPECT_EQ(text("ReasonText"), "This network isn't limited");
  // The mark depends on the network of the machine, so only its presence is checked.
  EXPECT_TRUE(text("NetworkMark").has_value());

  const auto on = busctl({"call", kApiName, kApiPath, kApiInterface, "SetLimits", "b", "true"});
  EXPECT_EQ(on.status, 0) << on.err;
  // The answer to SetLimits is the state after the call, and the off switch below answers false in
  // the same way.
  EXPECT_EQ(on.out, "b true\n");
  // Signals come in separately from the answer to the call, so the test pumps until the signal and
  // both property names have arrived. The check for an empty list has to come before back().
  EXPECT_TRUE(pumpUntil([&] {
    return !limitedChanges.empty() && limitedChanges.back() == std::make_pair(true, std::string("manual")) &&
           changedProperties.contains("Limited") && changedProperties.contains("Reason");
  })) << "signals seen: " << limitedChanges.size();
  EXPECT_EQ(limited(), true);
  EXPECT_EQ(text("Reason"), "manual");
  EXPECT_EQ(text("ReasonText"), "Turned on by hand");
  // The same state read by another way, the `limits` command, shows that the bus and the commands
  // switch one and the same thing.
  const auto status = vantry({"limits"}, kCompanionUser);
  EXPECT_TRUE(status.out.starts_with("Limits are on: switched on by hand")) << "the command channel agrees: " << status.out;

  const auto off = busctl({"call", kApiName, kApiPath, kApiInterface, "SetLimits", "b", "false"});
  EXPECT_EQ(off.out, "b false\n") << off.err;
  // Switching off is signalled with an empty reason, just as the Reason property was empty at the
  // start.
  EXPECT_TRUE(pumpUntil([&] { return limitedChanges.back() == std::make_pair(false, std::string()); }));
  EXPECT_EQ(limited(), false);
}

// The companion's latest JSON snapshot's row for `id`; null when it has none.
nlohmann::json lastRow(const StartedProgram& run, const std::string& id) {
  std::istringstream lines(run.out());
  std::string line;
  nlohmann::json found;
  while (std::getline(lines, line)) {
    // Parsing without exceptions gives a value that is no object for a line that is not JSON. The
    // last line may still be half written while the companion runs, and it is then passed over.
    const auto snapshot = nlohmann::json::parse(line, nullptr, false);
    if (!snapshot.is_object()) continue;
    // Cleared for each snapshot, so that a row which is gone from the latest one is not returned
    // from an earlier one.
    found = nullptr;
    for (const auto& row : snapshot["rows"]) {
      if (row["id"] == id) found = row;
    }
  }
  return found;
}

TEST_F(CompanionBusTest, RulesAndAllowingActAsTheCommandsDoAndAWrongRuleIsInvalidArguments) {
  // The application runs: the rule engine acts (and allows) only while programs of the
  // companion's user are there to act on.
  const auto program = startDownloader("busapp", 0);
  auto& run = startCompanion({"--limits-on"});
  const std::string app = "proc:" + program.name;
  // The double dash ends busctl's options; without it the allowance of -1 would be read as one.
  const auto rule = busctl({"call", "--", kApiName, kApiPath, kApiInterface, "SetRule", "ssx", app, "block", "-1"});
  ASSERT_EQ(rule.status, 0) << rule.err;
  EXPECT_NE(rule.out.find(app), std::string::npos) << "the answer tells what was done: " << rule.out;
  // In force by the time the call is answered: the next snapshot has the rule.
  EXPECT_TRUE(waitUntil([&] { return lastRow(run, app).value("action", "") == "block"; }, 10s)) << run.out();
  // The command reads the rule back outside the bus, which shows that the call reached the same
  // rules as `vantry rule` does.
  const auto rules = vantry({"rules"}, kCompanionUser);
  EXPECT_NE(rules.out.find(app), std::string::npos) << "saved in the configuration file: " << rules.out << rules.err;

  const auto allow = busctl({"call", kApiName, kApiPath, kApiInterface, "AllowForSession", "s", app});
  ASSERT_EQ(allow.status, 0) << allow.err;
  EXPECT_TRUE(waitUntil([&] { return lastRow(run, app)["status"].value("kind", "") == "allowed"; }, 10s)) << run.out();

  struct Wrong {
    std::string app, action;
    std::int64_t allowance;
  };
  // Two calls are wrong, one through an unknown action and one through an empty application. The
  // third is a good rule sent in the same way, so the two refusals cannot come from how the test
  // builds its calls.
  for (const auto& wrong : {Wrong{app, "slowly", -1}, Wrong{"", "block", -1}, Wrong{app, "pause", -1}}) {
    SCOPED_TRACE(wrong.app + " " + wrong.action);
    // Sent through the client and not through busctl, because the exact name of the error is
    // checked and DbusError carries it.
    BusMessage call = client_->newMethodCall(kApiName, kApiPath, kApiInterface, "SetRule");
    // These are C varargs and nothing converts the types: "x" takes exactly 64 bits, which is why
    // the allowance is declared as std::int64_t.
    ASSERT_GE(sd_bus_message_append(call.get(), "ssx", wrong.app.c_str(), wrong.action.c_str(), wrong.allowance), 0);
    if (wrong.action == "pause") {
      EXPECT_NO_THROW(client_->call(call)) << "a good rule is no error";
      continue;
    }
    try {
      client_->call(call);
      // Reached only when the call came back without an error, so a wrong rule that is accepted
      // fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const DbusError& error) {
      EXPECT_EQ(error.name(), "org.freedesktop.DBus.Error.InvalidArgs") << error.what();
    }
  }
}

TEST_F(CompanionBusTest, ABurstAlertOfALimitedSessionIsSignalledWithItsNotice) {
  // The threshold is saved before the companion starts, so it holds from the first traffic it
  // reads.
  ASSERT_EQ(vantry({"config", "set", "alertBytes", "1MB"}, kCompanionUser).status, 0);
  const auto downloader = startDownloader("busalert", 3'000'000);
  std::vector<std::array<std::string, 3>> alerts;
  // The match is set before the companion starts, since an alert may come soon after and a signal
  // is not repeated for those who listen late.
  BusSlot alertSignal = client_->addMatch(
      std::string("type='signal',path='") + kApiPath + "',interface='" + kApiInterface + "',member='AlertRaised'",
      [&](sd_bus_message* message) {
        const char* kind = nullptr;
        const char* subject = nullptr;
        const char* text = nullptr;
        // The array keeps copies of the three texts, which live no longer than the message.
        if (sd_bus_message_read(message, "sss", &kind, &subject, &text) >= 0) alerts.push_back({kind, subject, text});
      });
  startCompanion({"--limits-on", "--source", downloader.log.string()});
  ASSERT_TRUE(pumpUntil([&] { return !alerts.empty(); }, 30s)) << companion_->err();
  EXPECT_EQ(alerts[0][0], "burst");
  EXPECT_EQ(alerts[0][1], "proc:" + downloader.name);
  EXPECT_NE(alerts[0][2].find(downloader.name), std::string::npos) << "the notice names the application: " << alerts[0][2];
}

TEST_F(CompanionBusTest, ACompanionWhoseSessionBusEndsSaysSoAndGoesOn) {
  auto& run = startCompanion();
  // The test's own connection is closed before the bus it hangs on is ended.
  client_.reset();
  bus_.reset();  // the session's bus daemon ends
  EXPECT_TRUE(waitUntil([&] { return run.err().find("the session bus went away") != std::string::npos; }, 10s))
      << run.err();
  // Commands reach the companion by a way that does not need the session bus, so they must still
  // work after its end.
  const auto on = vantry({"limits", "on"}, kCompanionUser);
  EXPECT_EQ(on.status, 0) << "the companion still answers: " << on.err;
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(20s), 0);
}

TEST_F(CompanionBusTest, AnotherUserIsRefusedEveryCallAndReadOfTheApiAndTheTrayIcon) {
  const auto other = otherUser();
  if (!other) GTEST_SKIP() << "the user vantry-other is missing (scripts/test.sh creates it)";
  startCompanion();
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(companion_->pid()) + "-1";
  // The icon's name must be on the bus first, or the calls to it would fail because nobody owns
  // the name and not because the caller is refused.
  ASSERT_TRUE(waitUntil([&] { return client_->nameHasOwner(item); }, 10s));
  // The list covers calls that change something and calls that only read, on the API as well as on
  // the icon and its menu, since each object has to refuse for itself. Calls with a negative
  // argument need the double dash.
  const std::vector<std::vector<std::string>> calls = {
      {"call", kApiName, kApiPath, kApiInterface, "SetLimits", "b", "true"},
      {"call", kApiName, kApiPath, kApiInterface, "AllowForSession", "s", "proc:sleep"},
      {"call", "--", kApiName, kApiPath, kApiInterface, "SetRule", "ssx", "proc:sleep", "block", "-1"},
      {"get-property", kApiName, kApiPath, kApiInterface, "Limited"},
      {"call", kApiName, kApiPath, "org.freedesktop.DBus.Properties", "GetAll", "s", kApiInterface},
      {"call", item, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", "3", "clicked", "s", "", "0"},
      {"call", "--", item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias", "0", "-1", "0"},
      {"get-property", item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip"},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call[call.size() > 5 ? 5 : call.size() - 1]);
    const auto refused = busctl(call, *other);
    EXPECT_NE(refused.status, 0) << refused.out;
    // busctl shows the error's name in words.
    EXPECT_NE(refused.err.find("Access denied"), std::string::npos) << refused.err;
    // Root, who may act on the companion's processes anyway, is let in.
    EXPECT_EQ(busctl({"get-property", kApiName, kApiPath, kApiInterface, "Limited"}).out, "b false\n")
        << "nothing was switched";
  }
  const auto rules = vantry({"rules"}, kCompanionUser);
  EXPECT_EQ(rules.out.find("sleep"), std::string::npos) << "no rule was written: " << rules.out;
}

// A bus that runs as root is shared by users: another user's program that listens for the
// API's and the tray icon's signals used to hear in them what its reads were refused
// (limits, their reason, today's bytes, the menu's texts).
TEST_F(CompanionBusTest, AnotherUserListeningOnASharedBusHearsNoneOfTheSignals) {
  const auto other = otherUser();
  if (!other) GTEST_SKIP() << "the user vantry-other is missing (scripts/test.sh creates it)";
  startCompanion();
  const fs::path script = outputFolder() / "listen.py";
  // The script prints the path and the member of each signal it hears, without a filter on the
  // sender. Its output goes to a file, which Python would buffer, so each print is flushed for the
  // test to see it in time.
  std::ofstream(script) << "import dbus, sys\n"
                           "from dbus.mainloop.glib import DBusGMainLoop\n"
                           "from gi.repository import GLib\n"
                           "DBusGMainLoop(set_as_default=True)\n"
                           "bus = dbus.bus.BusConnection(sys.argv[1])\n"
                           "def heard(*args, **kw):\n"
                           "    print(kw['path'], kw['member'], flush=True)\n"
                           "bus.add_signal_receiver(heard, path_keyword='path', member_keyword='member')\n"
                           "print('listening', flush=True)\n"
                           "GLib.MainLoop().run()\n";
  const fs::path heard = outputFolder() / "heard";
  // The test opens the file and hands it over as the listener's standard output, so the other user
  // needs no right to write in this folder.
  UniqueFd heardFd(::open(heard.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  SpawnOptions options;
  options.argv = {"/usr/bin/python3", script.string(), bus_->address()};
  options.user = *other;
  options.group = static_cast<gid_t>(*other);
  options.groups = std::vector<gid_t>{};
  // The listener runs an endless loop and does not stop by itself; the signal ends it should the
  // test process die first.
  options.parentDeathSignal = SIGTERM;
  options.descriptors = {{1, heardFd.get()}};
  auto listener = spawnProcess(options);
  // The script prints this word after it has set its receiver, so no signal sent from here on can
  // slip past it.
  ASSERT_TRUE(waitUntil([&] { return slurpFile(heard).find("listening") != std::string::npos; }, 20s))
      << "python3-dbus listens";

  // Counts the same signals on a connection that may hear them. Without this proof that they were
  // sent, a silent listener would prove nothing.
  int limitedChanges = 0;
  BusSlot limitedSignal = client_->addMatch(
      std::string("type='signal',path='") + kApiPath + "',interface='" + kApiInterface + "',member='LimitedChanged'",
      [&](sd_bus_message*) { ++limitedChanges; });
  ASSERT_EQ(vantry({"limits", "on"}, kCompanionUser).status, 0);
  ASSERT_EQ(vantry({"limits", "off"}, kCompanionUser).status, 0);
  ASSERT_TRUE(pumpUntil([&] { return limitedChanges == 2; })) << "the admitted connection still hears them";
  // A broadcast of the test's own, sent after the companion's signals: once the listener
  // has heard it, it has heard all it would of them.
  client_->send([&] {
    BusMessage marker = client_->newSignal("/test/marker", "org.vantry.Test", "Marker");
    return marker;
  }());
  // Sends out what is still queued on the client; until the marker has left, the wait below cannot
  // end.
  client_->flush();
  ASSERT_TRUE(waitUntil([&] { return slurpFile(heard).find("/test/marker Marker") != std::string::npos; }, 20s))
      << slurpFile(heard);
  const std::string text = slurpFile(heard);
  // All three objects are checked, because each sends signals of its own: the API, the icon and
  // the menu.
  EXPECT_EQ(text.find(kApiPath), std::string::npos) << text;
  EXPECT_EQ(text.find("/StatusNotifierItem"), std::string::npos) << text;
  EXPECT_EQ(text.find("/MenuBar"), std::string::npos) << text;
}

// On a bus that other users share, one of them took the API's name before the companion
// started, to receive the calls meant for it; the start report says whose the name is.
TEST_F(CompanionBusTest, TheApiNameTakenByAnotherUserFirstIsReportedWithItsUser) {
  const auto other = otherUser();
  if (!other) GTEST_SKIP() << "the user vantry-other is missing (scripts/test.sh creates it)";
  const fs::path holder = outputFolder() / "hold-name.py";
  // A bus name is given back when its owner disconnects, so the script sleeps to keep its
  // connection open. It asks not to be queued: it either gets the name at once or not at all.
  std::ofstream(holder) << "import dbus, sys, time\n"
                           "bus = dbus.bus.BusConnection(sys.argv[1])\n"
                           "bus.request_name(sys.argv[2], dbus.bus.NAME_FLAG_DO_NOT_QUEUE)\n"
                           "print('held', flush=True)\n"
                           "time.sleep(600)\n";
  // The other user has to read the script, whatever umask the test runs under.
  ASSERT_EQ(::chmod(holder.c_str(), 0644), 0);
  SpawnOptions options;
  options.argv = {"/usr/bin/python3", holder.string(), bus_->address(), kApiName};
  options.user = *other;
  options.group = static_cast<gid_t>(*other);
  options.groups = std::vector<gid_t>{};
  options.parentDeathSignal = SIGTERM;
  auto squatter = spawnProcess(options);
  // The order is the point of the test: the name must be taken before the companion asks for it.
  ASSERT_TRUE(waitUntil([&] { return client_->nameHasOwner(kApiName); }, 20s)) << "python3-dbus holds the name";

  auto run = start({"run", "--source", "none", "--json"}, kCompanionUser);
  ASSERT_TRUE(waitUntil([&] { return run->err().find("Desktop: ") != std::string::npos; }, 20s)) << run->err();
  // The message must carry the uid of the holder, so it is built from the user who runs the script
  // and not from a fixed number.
  EXPECT_NE(run->err().find("Desktop: the D-Bus API is off: the bus name org.vantry.Companion is held by a program "
                            "of another user (uid " + std::to_string(*other) +
                            "), which gets the calls meant for this companion."),
            std::string::npos)
      << run->err();
  // Losing the name turns off only the API; the companion runs on and ends with status 0.
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(20s), 0);
}

// A runtime folder that other users may write, as /tmp is: another user put a bus of their
// own at its "bus" before the companion started, with a notification server on it. A bus
// daemon reads every message and answers for itself who calls, so the companion used to
// publish its API there and hand it its notices, whose actions that user could press.
TEST_F(CompanionBusTest, ABusThatAnotherUserRunsIsNotUsedForTheApiTheIconOrTheNotices) {
  const auto other = otherUser();
  if (!other) GTEST_SKIP() << "the user vantry-other is missing (scripts/test.sh creates it)";
  const auto python = dbusmockPython();
  if (!python) GTEST_SKIP() << "python3-dbusmock is not installed";
  const fs::path shared = outputFolder() / "runtime";
  fs::create_directories(shared);
  // Mode 01777 lets anyone create files in the folder, while the sticky bit keeps users from
  // removing those of others.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path config = outputFolder() / "foreign-bus.conf";
  // The bus allows any user to connect, to own any name and to send anything. If the companion
  // stays away from it, that is its own decision and not a refusal by the bus.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path=" + (shared / "bus").string() +
                           "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                           "<allow own=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/></policy></busconfig>\n";
  const auto asOther = [&](std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    options.user = *other;
    options.group = static_cast<gid_t>(*other);
    options.groups = std::vector<gid_t>{};
    options.parentDeathSignal = SIGTERM;
    // Replaces the environment as a whole, so the mock server can find only the bus in the shared
    // folder and not that of the test.
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/", "DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                                                                        (shared / "bus").string()};
    return spawnProcess(options);
  };
  auto daemon = asOther({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"});
  // The socket file appears once the daemon listens. The server started below needs it, and so
  // does the change of its mode.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(shared / "bus"); }, 20s));
  // Connecting to a Unix socket needs the right to write to it. With this right given, a failed
  // connection cannot be the reason why the companion leaves the bus alone.
  ASSERT_EQ(::chmod((shared / "bus").c_str(), 0777), 0) << "the companion's user may connect";
  auto server = asOther({*python, "-m", "dbusmock", "--template", "notification_daemon"});
  BusConnection watcher = BusConnection::atAddress("unix:path=" + (shared / "bus").string());
  // The notification server must be there before the companion starts; otherwise the message about
  // no reachable session could simply mean that no server was running.
  ASSERT_TRUE(waitUntil([&] { return watcher.nameHasOwner("org.freedesktop.Notifications"); }, 20s));

  // Replaces the list instead of adding to it, so no address of another bus is left in it and the
  // companion has to look for "bus" in the runtime folder.
  extraEnvironment_ = {"XDG_RUNTIME_DIR=" + shared.string()};
  auto run = start({"run", "--source", "none", "--json"}, kCompanionUser);
  ASSERT_TRUE(waitUntil([&] { return run->err().find("Desktop: ") != std::string::npos; }, 20s)) << run->err();
  EXPECT_NE(run->err().find("Desktop: the session bus is run by another user (uid " + std::to_string(*other) +
                            "), so it is not used; no tray icon and no D-Bus API."),
            std::string::npos)
      << run->err();
  EXPECT_NE(run->err().find("Notices: no desktop session reachable; they go to the log."), std::string::npos)
      << run->err();
  // Asked on the foreign bus itself, as a check apart from the companion's own words: its name was
  // not taken there.
  EXPECT_FALSE(watcher.nameHasOwner(kApiName));
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(20s), 0);
}

}  // namespace
}  // namespace vantry::testing
