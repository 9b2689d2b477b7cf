// The dashboard's listener on loopback without a companion: the address file for `vantry
// open`, commands answered only once the loop ran them, and configuration edits that
// answer with the commands' own checks and texts.
#include <gtest/gtest.h>

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "cli/ConfigCommands.hpp"
#include "dashboard/Dashboard.hpp"
#include "dashboard/DashboardAccess.hpp"
#include "dashboard/OpenCommand.hpp"
#include "store/UsageStore.hpp"
#include "dashboard/e2e/EndToEnd.hpp"

namespace vantry {
namespace {

// Gives each test its own dashboard on loopback, with a fresh configuration file and database path
// in a temporary folder. No companion loop runs behind it, so a test plays the loop itself: it
// takes queued commands or saved edits, finishes them, or publishes a snapshot for the page to
// read. A request that waits for the loop has to be sent from a second thread, or nothing would be
// left to release it.
class DashboardServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. The name is the same for
    // every test in one process, so what an earlier or interrupted run left is removed before the
    // folder is made.
    folder_ = std::filesystem::temp_directory_path() / ("vantry-dashboard-server-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    paths_.configFile = folder_ / "config.json";
    paths_.database = folder_ / "usage.sqlite";
    // Port 0 lets the system choose a free port, so the real one is known only from port()
    // afterwards. The UTC calendar makes a day start at the same second on every machine, which
    // the history test relies on.
    dashboard_ = std::make_unique<Dashboard>(paths_, 0, Calendar::utc());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", dashboard_->port());
    // Longer than the 20 seconds the tests give themselves to take a command, so a waiting request
    // does not give up before the test does.
    client_->set_read_timeout(30, 0);
    // Read only after the dashboard was constructed, from the location derived from the same
    // paths.
    const std::string token = *readToken(DashboardFiles::forPaths(paths_).token);
    // The cookie's name is built from the port, so these headers fit this dashboard alone.
    // Requests through post() and the direct GETs both send them.
    headers_ = {{"Cookie", dashboardCookieName(dashboard_->port()) + "=" + token}, {"X-Vantry-Request", "1"}};
  }
  void TearDown() override {
    // The client goes before the server it talks to, and the folder last, when the dashboard no
    // longer uses its files. A test may already have reset the dashboard; resetting an empty
    // pointer does nothing.
    client_.reset();
    dashboard_.reset();
    std::filesystem::remove_all(folder_);
  }
  // Blocks the calling thread until the answer arrives or the read times out. The result is empty
  // when no answer came, so it has to be tested before its status or body is read.
  httplib::Result post(const std::string& path, const nlohmann::json& body) {
    return client_->Post(path, headers_, body.dump(), "application/json");
  }
  // Reads the file anew on each call, so a test compares what was really saved and not what the
  // dashboard holds in memory. Warnings from loading go to a stream nobody reads.
  Config config() {
    std::ostringstream ignored;
    return loadConfig(paths_, ignored);
  }

  std::filesystem::path folder_;
  Paths paths_;
  std::unique_ptr<Dashboard> dashboard_;
  std::unique_ptr<httplib::Client> client_;
  // Filled in SetUp and only read afterwards, so a test's second thread can use it without a lock.
  httplib::Headers headers_;
};

TEST_F(DashboardServerTest, OpenPrintsTheAddressWhileTheDashboardListens) {
  // The lookup gets nothing but the paths, as a separate process would, and still has to find the
  // port and the token of the running dashboard.
  const auto url = dashboardURL(paths_);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(dashboard_->port()) + "/?token=" +
                      *readToken(DashboardFiles::forPaths(paths_).token));
  // Destroying the dashboard ends the listening; the same lookup must then find no address instead
  // of a stale one.
  dashboard_.reset();
  EXPECT_EQ(dashboardURL(paths_), std::nullopt);
}

TEST_F(DashboardServerTest, LimitsRequestIsAnsweredOnlyAfterTheLoopRanIt) {
  // Written by the request thread and read only after join(), which orders the two, so plain
  // variables are enough. The status stays 0 if no answer came.
  int status = 0;
  std::string body;
  // The post does not return until the command is finished, so it runs beside the test, which acts
  // as the loop.
  std::thread request([&] {
    if (auto answer = post("/api/limits", {{"on", true}})) {
      status = answer->status;
      body = answer->body;
    }
  });
  std::vector<std::shared_ptr<DashboardCommand>> taken;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each turn replaces the list, but the loop stops at the first one that is not empty, so no
  // command taken is lost. The deadline keeps a command that never arrives from hanging the test
  // here.
  while (taken.empty() && std::chrono::steady_clock::now() < deadline) {
    taken = dashboard_->takeCommands();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(taken.size(), 1u);
  // The answer is built from the snapshot handed to finish(): enforcing is set here and comes back
  // in the body below.
  PipelineSnapshot snapshot;
  snapshot.enforcing = true;
  taken.front()->finish(snapshot);
  request.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(nlohmann::json::parse(body)["enforcing"], true);

  // A string is not accepted for a switch. This post runs on the test's own thread, where nobody
  // takes commands, so the refusal has to come without waiting for the loop, and nothing may be
  // left in the queue.
  const auto refused = post("/api/limits", {{"on", "yes"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(dashboard_->takeCommands().empty());
}

// The loop is woken for an edit that saved, and the answer waits until the loop says it
// read the file; an edit that changed nothing or was refused never wakes it.
TEST_F(DashboardServerTest, AnEditThatSavedIsAnsweredOnlyAfterTheLoopTookIt) {
  // Atomic because the callback may run on another thread than the one that reads the count.
  std::atomic<int> wakes = 0;
  dashboard_->onConfigSaved([&] { ++wakes; });
  // Set once the post has returned, whatever its result, so false means the request is still
  // waiting.
  std::atomic<bool> answered = false;
  int status = 0;
  std::thread request([&] {
    if (auto answer = post("/api/network/mark", {{"name", "Cafe"}, {"mark", "limited"}})) status = answer->status;
    answered = true;
  });
  // Each saved edit arrives as a promise that its request waits on. The list must stay alive until
  // set_value() is called, as a promise destroyed unfulfilled gives its waiter an error instead.
  std::vector<std::promise<void>> taken;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (taken.empty() && std::chrono::steady_clock::now() < deadline) {
    taken = dashboard_->takeSavedEdits();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(taken.size(), 1u);
  // The request is still held at this point, so the mark found on disk shows that saving comes
  // before the loop is told, and the loop can read the file as soon as it wakes.
  EXPECT_EQ(config().networkMarks.marks.at("Cafe"), NetworkMark::limited) << "saved before the loop is told";
  EXPECT_FALSE(answered) << "answered before the loop took the edit";
  // Stands for the loop saying it has read the file; only this lets the request finish, so join()
  // has to come after it.
  taken.front().set_value();
  request.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(wakes, 1);

  // The mark is already \"limited\", so nothing changes, and the second edit names an app without
  // a rule. Both answers come back although nobody takes edits any more, and the count stays at 1.
  ASSERT_EQ(post("/api/network/mark", {{"name", "Cafe"}, {"mark", "limited"}})->status, 200);
  ASSERT_EQ(post("/api/unrule", {{"app", "proc:nothing"}})->status, 400);
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(dashboard_->takeSavedEdits().empty());
  // The callback refers to a local counter, while the dashboard lives on until TearDown. It is
  // taken away before the counter goes out of scope.
  dashboard_->onConfigSaved(nullptr);
}

// The cases run in order against one configuration file, so later ones build on earlier ones;
// moving or dropping a case can change what the others answer and what is saved at the end.
TEST_F(DashboardServerTest, EditsAnswerWithTheCommandsChecksAndTexts) {
  struct Case {
    const char* path;
    nlohmann::json body;
    int status;
    // Left empty where only the status is compared.
    std::string text;  // in "message" (200) or "error"
  };
  // Home takes the connection HomeNet, so Other is refused for it; Home is then edited, and a
  // limit of 200 percent is refused. The rule for proc:curl is made first and removed last.
  // Numbers may arrive as text, as in capGB, or as JSON numbers, as in resetDay.
  const std::vector<Case> cases = {
      {"/api/rule", {{"app", "proc:curl"}, {"action", "block"}}, 200, "proc:curl: Block\n"},
      {"/api/rule", {{"app", "proc:curl"}, {"action", "stop"}}, 400,
       "unknown action \"stop\" (use allow, none, quit, pause, custom or block)"},
      {"/api/rule", {{"action", "block"}}, 400, "missing app"},
      {"/api/rule", {{"app", "proc:steam"}, {"action", "pause"}, {"allowanceMB", 500}}, 200, ""},
      {"/api/ignore-alerts", {{"app", "proc:curl"}, {"ignore", true}}, 200, "Usage alerts about proc:curl are ignored.\n"},
      {"/api/plan/add", {{"name", "Home"}, {"capGB", "100"}, {"wifi", "HomeNet"}, {"resetDay", 5}}, 200, ""},
      {"/api/plan/add", {{"name", "Other"}, {"capGB", "50"}, {"wifi", "HomeNet"}}, 400,
       "Another plan already uses this connection."},
      {"/api/plan/add", {{"name", "Phone"}, {"capGB", "5"}, {"device", "usb"}, {"limitAt", "90"}}, 200, ""},
      {"/api/plan/edit", {{"plan", "Home"}, {"limitWhenAhead", "on"}, {"alerts", "80"}}, 200, ""},
      {"/api/plan/edit", {{"plan", "Home"}, {"limitAt", "200"}}, 400,
       "--limit-at is a percent from 1 to 100 or off, not \"200\""},
      {"/api/plan/remove", {{"plan", "Nope"}}, 400, "there is no plan Nope"},
      {"/api/unrule", {{"app", "proc:curl"}}, 200, "proc:curl: rule removed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
    const auto answer = post(c.path, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    const auto body = nlohmann::json::parse(answer->body);
    if (!c.text.empty()) {
      EXPECT_EQ(body[c.status == 200 ? "message" : "error"], c.text);
    }
  }
  const Config saved = config();
  // Only the rule for proc:steam is left, since the last case removed the one for proc:curl.
  // Ignored alerts are kept apart from rules, so proc:curl is still listed there.
  ASSERT_EQ(saved.rules.size(), 1u);
  // Megabytes are decimal: 500 times 1,000,000 bytes.
  EXPECT_EQ(saved.rules.at("proc:steam").dailyCapBytes, 500'000'000u);
  EXPECT_EQ(saved.ignoredAlertApps, std::vector<std::string>{"proc:curl"});
  // Home and Phone, in the order they were added; the refused plan Other left nothing behind.
  ASSERT_EQ(saved.plans.size(), 2u);
  EXPECT_EQ(saved.plans[0].name, "Home");
  EXPECT_EQ(saved.plans[0].resetDay, 5);
  // The edit sent texts, \"on\" and \"80\", which are saved as a flag and as a list with one
  // percentage. The refused edit after it changed neither.
  EXPECT_TRUE(saved.plans[0].limitWhenAhead);
  EXPECT_EQ(saved.plans[0].alertPercents, std::vector<int>{80});
  // The word \"usb\" in the request is saved as the USB Ethernet device type.
  EXPECT_EQ(saved.plans[1].attachment, PlanAttachment::device(NetworkDeviceType::usbEthernet));
  EXPECT_EQ(saved.plans[1].limitAtPercent, 90);
}

// An edit the command could not make answers as the command's exit status says, with its
// own words, never as a success with a warning.
TEST_F(DashboardServerTest, AnEditThatCannotBeMadeIsRefusedWithTheCommandsWords) {
  // A folder in the file's place makes reading and writing fail even for root, whom permission
  // bits would not stop.
  std::filesystem::create_directories(paths_.configFile);  // no file to read or write
  const auto answer = post("/api/rule", {{"app", "proc:curl"}, {"action", "block"}});
  ASSERT_TRUE(answer);
  // The request itself is well formed, so this is 409 and not the 400 that wrong input gets.
  EXPECT_EQ(answer->status, 409) << answer->body;
  const auto body = nlohmann::json::parse(answer->body);
  // value() gives an empty text when there is no error field, so a wrong answer fails the
  // comparison instead of throwing.
  EXPECT_NE(body.value("error", "").find("the configuration file is damaged, so nothing was read or changed"),
            std::string::npos)
      << answer->body;
  EXPECT_FALSE(body.contains("message")) << answer->body;
}

// The page sends megabytes, KB/s and minutes, while the configuration keeps bytes, bytes per
// second and seconds. Each expected value below is the converted one, after any limit was applied.
TEST_F(DashboardServerTest, SettingsUseTheEditorsUnitsAndLimits) {
  // Kept to compare the burst size, which a 0 must leave as it was.
  const Config before = config();
  const auto saved = post("/api/settings", {{"slowBurstMB", 0},
                                            {"slowKBps", 20},
                                            {"alertMB", 0},
                                            {"alertMinutes", 99999},
                                            {"alertDailyMB", 1500},
                                            {"hotspotTrigger", false}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  const Config after = config();
  EXPECT_EQ(after.slowBurstBytes, before.slowBurstBytes);  // 0 keeps the current value
  EXPECT_EQ(after.slowBytesPerSecond, 20'000u);
  EXPECT_EQ(after.alertBytes, 1'000'000u);  // at least 1 MB
  // 99,999 minutes is cut to 10,080, which is seven days of 1,440 minutes, and then kept as
  // 604,800 seconds.
  EXPECT_EQ(after.alertWindowSeconds, 10'080 * 60.0);
  EXPECT_EQ(after.alertDailyBytes, 1'500'000'000u);
  EXPECT_FALSE(after.hotspotTrigger);

  // The upload rate: set in KB/s, and 0 gives uploads the download rate again.
  ASSERT_EQ(post("/api/settings", {{"uploadKBps", 40}})->status, 200);
  EXPECT_EQ(config().slowUploadBytesPerSecond, 40'000u);
  // The upload rate has a field of its own, so setting it leaves the download rate at 20 KB/s.
  EXPECT_EQ(config().slowBytesPerSecond, 20'000u);
  ASSERT_EQ(post("/api/settings", {{"uploadKBps", 0}})->status, 200);
  EXPECT_FALSE(config().slowUploadBytesPerSecond);

  // One value is wrong and the other is fine. The edit is taken as a whole, so the valid 99 KB/s
  // must not be saved either.
  const auto refused = post("/api/settings", {{"alertMB", "lots"}, {"slowKBps", 99}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  // The comparison with the earlier copy holds because the upload rate, set to 40 in between, was
  // cleared again by the 0.
  EXPECT_EQ(config(), after) << "a refused edit saves nothing";
}

TEST_F(DashboardServerTest, StartAtLoginIsSetUpWhenItChangesAndTheAnswerSaysHow) {
  std::vector<bool> asked;
  // Replaces the real setup, so the test changes nothing in the user's session. Each call is
  // recorded with what was asked, and the state returned here is what the answer's text is made
  // from.
  dashboard_->setLoginStart([&](bool enabled) {
    asked.push_back(enabled);
    LoginStartState state;
    state.enabled = enabled;
    state.method = LoginStartMethod::userUnit;
    return state;
  });
  // Turning it off counts as a change because the setting is on when there is no configuration
  // file yet.
  const auto off = post("/api/settings", {{"launchAtLogin", false}});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 200) << off->body;
  EXPECT_EQ(nlohmann::json::parse(off->body)["message"], "Settings saved. Start at login: off.");
  EXPECT_FALSE(config().launchAtLogin);
  // The same value again, or another setting, leaves starting at login alone.
  ASSERT_TRUE(post("/api/settings", {{"launchAtLogin", false}, {"hotspotTrigger", false}}));
  const auto on = post("/api/settings", {{"launchAtLogin", true}});
  ASSERT_TRUE(on);
  EXPECT_EQ(nlohmann::json::parse(on->body)["message"],
            "Settings saved. Start at login: on, by the systemd user unit vantry.service.");
  EXPECT_EQ(nlohmann::json::parse(on->body)["settings"]["launchAtLogin"], true);
  // Three posts carried the setting but only two changed it, so there are exactly two calls, in
  // this order.
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
}

// `vantry config set launchAtLogin on` exits 1 when starting at login cannot be set up;
// the page's switch was answered as a success all the same.
TEST_F(DashboardServerTest, StartAtLoginThatCannotBeSetUpIsAnErrorWithItsReason) {
  dashboard_->setLoginStart([](bool) {
    LoginStartState state;  // stays off, whatever was asked
    state.method = LoginStartMethod::userUnit;
    state.problem = "there is no user session";
    return state;
  });
  // Off has to be saved first, so that the next post is a change and asks for the setup. Here off
  // was asked for and off is the result, so this step has no failure to report.
  ASSERT_TRUE(post("/api/settings", {{"launchAtLogin", false}}));
  const auto on = post("/api/settings", {{"launchAtLogin", true}});
  ASSERT_TRUE(on);
  // The status is an error although the file was written; the text therefore tells both halves,
  // what was saved and what could not be done.
  EXPECT_EQ(on->status, 409) << on->body;
  EXPECT_EQ(nlohmann::json::parse(on->body).value("error", ""),
            "the settings were saved, but starting at login could not be turned on: off (there is no user session)")
      << on->body;
  EXPECT_TRUE(config().launchAtLogin) << "the setting itself is saved, as the command saves it";
}

TEST_F(DashboardServerTest, InputsOfTheWrongKindAreRefusedWithAJsonError) {
  struct Case {
    std::string path;  // a GET when body is null
    nlohmann::json body;
    std::string error;
  };
  // \"nan\" and \"inf\" are read as numbers by the usual C conversions, so a day must also be
  // finite and in range: 1e18 is too large and -86400 is before 1970. Text after the digits and an
  // empty value are refused too.
  const std::vector<Case> cases = {
      {"/api/allow", {{"app", "proc:curl"}, {"on", "no"}}, "on: true or false"},
      {"/api/allow", {{"app", "proc:curl"}, {"on", 1}}, "on: true or false"},
      {"/api/history?range=day&day=nan", nullptr, "day is seconds since 1970"},
      {"/api/history?range=day&day=inf", nullptr, "day is seconds since 1970"},
      {"/api/history?range=day&day=-inf", nullptr, "day is seconds since 1970"},
      {"/api/history?range=day&day=1e18", nullptr, "day is seconds since 1970"},
      {"/api/history?range=day&day=-86400", nullptr, "day is seconds since 1970"},
      {"/api/history?range=day&day=1750000000abc", nullptr, "day is seconds since 1970"},
      {"/api/history?range=day&day=", nullptr, "day is seconds since 1970"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    // The kind of request follows from the body: null sends a GET, anything else a POST.
    const auto answer = c.body.is_null() ? client_->Get(c.path, headers_) : post(c.path, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    // With exceptions turned off, a body that is not JSON gives a discarded value, which the next
    // check reports together with the text received.
    const auto body = nlohmann::json::parse(answer->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer->body;
    EXPECT_EQ(body["error"], c.error);
  }
  EXPECT_TRUE(dashboard_->takeCommands().empty());

  // A day that is a number still gives that day's hours.
  UsageStore store(paths_.database);
  // The fraction is accepted. 1,750,000,000 is 54,400 seconds into its UTC day, so the first hour
  // of the series starts at 1,749,945,600, that day's midnight.
  const auto day = client_->Get("/api/history?range=day&day=1750000000.5", headers_);
  ASSERT_TRUE(day);
  EXPECT_EQ(day->status, 200) << day->body;
  EXPECT_EQ(nlohmann::json::parse(day->body)["series"][0]["start"], 1'749'945'600);
}

TEST_F(DashboardServerTest, AnotherUsersConnectionIsRefusedBeforeItsRequestIsRead) {
  // A machine without the second user skips the test instead of failing it.
  if (!e2e::otherUserID()) GTEST_SKIP() << "there is no user " << e2e::kOtherUser << " (scripts/test.sh creates it)";
  const std::string base = "http://127.0.0.1:" + std::to_string(dashboard_->port());
  // The prefix holds the words that run curl as another user, or nothing for the test's own user.
  // The body is thrown away and only the status code is printed, which curl gives as 000 when it
  // got no HTTP answer.
  const auto curl = [&](std::vector<std::string> prefix, std::vector<std::string> arguments) {
    prefix.insert(prefix.end(), {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                                 "-H", "Cookie: " + headers_.find("Cookie")->second, "-H", "X-Vantry-Request: 1"});
    prefix.insert(prefix.end(), arguments.begin(), arguments.end());
    return e2e::output(prefix, folder_);
  };
  // With the cookie and the header, as the page sends them.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"-X", "POST", "--data", R"({"on":false})", base + "/api/limits"},
           {"-X", "POST", "--data", R"({"app":"proc:curl","action":"block"})", base + "/api/rule"},
           {base + "/api/live"}}) {
    SCOPED_TRACE(arguments.back());
    const std::string status = curl(e2e::asOtherUser({}), arguments);
    // The connection may be closed before curl has read any answer, so no status at all is as good
    // a refusal as 403.
    EXPECT_TRUE(status == "403" || status == "000") << status;
  }
  EXPECT_TRUE(dashboard_->takeCommands().empty());
  EXPECT_TRUE(config().rules.empty());
  // The same cookie and header work for the user who owns the dashboard, so the refusals above
  // come from who connects and not from a mistake in the request.
  EXPECT_EQ(curl({}, {base + "/api/live"}), "200") << "the companion's own user is served";
}

// The name is the id without its first five characters, so \"proc:busy\" becomes \"busy\"; an id
// shorter than that would make substr throw. The row counts as a system one, which the page adds
// to its name.
AppRow row(const std::string& id, double rate, std::uint64_t today) {
  AppRow row;
  row.id = id;
  row.name = id.substr(5);
  row.isSystem = true;
  row.rate = rate;
  row.today = today;
  row.week = today * 3;
  return row;
}

TEST_F(DashboardServerTest, LiveViewShowsTheTablesRowsInItsOrderWithNotices) {
  PipelineSnapshot snapshot;
  snapshot.enforcing = true;
  snapshot.reason = RestrictionReason::manual;
  // Given out of order on purpose. By rate the rows come out as busy, middle, quiet, while by
  // today's amount they would be middle, quiet, busy.
  snapshot.rows = {row("proc:quiet", 10, 5'000'000), row("proc:busy", 900'000, 1'000),
                   row("proc:middle", 20'000, 2'000'000'000)};
  snapshot.rows[1].action = LimitAction::pause;
  snapshot.rows[1].hasRule = true;
  Config config;
  // The last argument is the daily allowance in bytes; the page gets it back as 500 MB.
  config.rules["proc:busy"] = AppRule(LimitAction::pause, true, std::nullopt, std::nullopt, 500'000'000);
  config.ignoreAlerts("proc:quiet");
  ViewContext context;
  const std::optional<PlanSnapshot> plans;
  // Its time is 100 seconds before the publication's, so the check at the end shows that a notice
  // keeps its own time.
  dashboard_->addNotice("busy: Paused", Date(1'750'000'000));
  // Several samples, as the loop publishes them: the bands settle on the rates.
  for (int i = 0; i < 4; ++i) dashboard_->publish({snapshot, context, plans, config}, Date(1'750'000'100));

  const auto answer = client_->Get("/api/live", headers_);
  ASSERT_TRUE(answer);
  const auto live = nlohmann::json::parse(answer->body);
  EXPECT_EQ(live["header"], "Restricted: turned on by hand");
  EXPECT_EQ(live["enforcing"], true);
  EXPECT_EQ(live["filterLine"], "Slow and Block: the filter is not running.");
  ASSERT_EQ(live["rows"].size(), 3u);
  EXPECT_EQ(live["rows"][0]["id"], "proc:busy");
  EXPECT_EQ(live["rows"][1]["id"], "proc:middle");
  EXPECT_EQ(live["rows"][2]["id"], "proc:quiet");
  EXPECT_EQ(live["rows"][0]["displayName"], "busy (system)");
  EXPECT_EQ(live["rows"][0]["allowanceMB"], 500);
  EXPECT_EQ(live["rows"][0]["showsAllowance"], true);
  // Decimal units again: 2,000,000,000 bytes are 2.0 GB.
  EXPECT_EQ(live["rows"][1]["todayText"], "2.0 GB");
  EXPECT_EQ(live["rows"][2]["alertsIgnored"], true);
  ASSERT_EQ(live["notices"].size(), 1u);
  EXPECT_EQ(live["notices"][0]["text"], "busy: Paused");
  EXPECT_EQ(live["notices"][0]["at"], 1'750'000'000.0);
}

TEST_F(DashboardServerTest, NetworksShowTheCurrentOnesMarkAndMarksAreSetAndForgotten) {
  NetworkCondition home;
  home.connected = true;
  home.identity.wifiName = "HomeNet";
  home.identity.connectionName = "HomeNet 1";
  home.identity.connectionUUID = "5e0c7d4a-1111-4b7e-9d1f-3c2a1b0c9d8e";
  // Loads the saved configuration and publishes it with the given network, as the loop would after
  // an edit. A mark just posted shows up only after another call, since the JSON returned earlier
  // is a copy.
  auto live = [&](const std::optional<NetworkCondition>& network) {
    const Config saved = config();
    dashboard_->publish({PipelineSnapshot{}, ViewContext{}, std::nullopt, saved, network}, Date(1'750'000'000));
    const auto answer = client_->Get("/api/live", headers_);
    EXPECT_TRUE(answer);
    return nlohmann::json::parse(answer->body)["networks"];
  };

  auto networks = live(home);
  EXPECT_EQ(networks["current"]["name"], "HomeNet") << "the Wi-Fi name, as the user knows it";
  EXPECT_TRUE(networks["current"]["mark"].is_null());
  EXPECT_TRUE(networks["marked"].empty());

  // A mark on the connection's name decides for the current network too.
  auto answer = post("/api/network/mark", {{"name", "HomeNet 1"}, {"mark", "unlimited"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  answer = post("/api/network/mark", {{"name", "Phone"}, {"mark", "limited"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(config().networkMarks.marks.size(), 2u);
  networks = live(home);
  // The network is shown as HomeNet but marked under its connection name. markedAs gives the name
  // that holds the mark, which is the one to send when it is to be forgotten, as the last edit
  // below does.
  EXPECT_EQ(networks["current"]["mark"], "unlimited");
  EXPECT_EQ(networks["current"]["markedAs"], "HomeNet 1");
  ASSERT_EQ(networks["marked"].size(), 2u);
  EXPECT_EQ(networks["marked"][0], nlohmann::json({{"name", "HomeNet 1"}, {"mark", "unlimited"}, {"current", true}}));
  EXPECT_EQ(networks["marked"][1], nlohmann::json({{"name", "Phone"}, {"mark", "limited"}, {"current", false}}));
  EXPECT_TRUE(live(std::nullopt)["current"].is_null()) << "no network known";

  // A network nothing names is shown, and marked, by its interface.
  NetworkCondition cable;
  cable.connected = true;
  cable.identity.interfaceName = "eth0";
  networks = live(cable);
  EXPECT_EQ(networks["current"]["name"], "eth0");
  EXPECT_EQ(networks["current"]["byInterface"], true);
  EXPECT_EQ(live(home)["current"]["byInterface"], false);
  answer = post("/api/network/mark", {{"name", "eth0"}, {"mark", "limited"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(live(cable)["current"]["mark"], "limited");
  // A null mark forgets the network. This has to succeed for the count at the end to come out at
  // 1.
  answer = post("/api/network/mark", {{"name", "eth0"}, {"mark", nullptr}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;

  // None of these may change the file: an unknown mark, a missing name, and forgetting a network
  // that has no mark.
  struct Refused {
    nlohmann::json body;
    std::string error;
  } refused[] = {
      {{{"name", "Phone"}, {"mark", "sometimes"}}, "mark: \"limited\", \"unlimited\" or null"},
      {{{"mark", "limited"}}, "missing name"},
      {{{"name", "Elsewhere"}, {"mark", nullptr}}, "the network Elsewhere is not marked"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body.dump());
    answer = post("/api/network/mark", c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(nlohmann::json::parse(answer->body)["error"], c.error);
  }
  answer = post("/api/network/mark", {{"name", "HomeNet 1"}, {"mark", nullptr}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  // Of the three networks marked during the test, eth0 and HomeNet 1 were forgotten, so only Phone
  // is left.
  EXPECT_EQ(config().networkMarks.marks.size(), 1u);
  EXPECT_TRUE(live(home)["current"]["mark"].is_null());
}

TEST_F(DashboardServerTest, PagesPollingWhileTheLoopPublishesSeeWholeSnapshots) {
  // Shared by the polling thread and the publishing one, hence atomic.
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::atomic<int> polls = 0;
  std::thread page([&] {
    // The thread has its own client, so client_ is not used from two threads.
    httplib::Client client("127.0.0.1", dashboard_->port());
    while (!done) {
      auto answer = client.Get("/api/live", headers_);
      // A failed request is not counted; the loop goes round and looks at done again.
      if (!answer) continue;
      const auto live = nlohmann::json::parse(answer->body);
      ++polls;
      // Each snapshot has as many rows as its enforcing flag says (1 or 2).
      if (live.contains("rows") && live["rows"].size() != (live["enforcing"] == true ? 2u : 1u)) ++torn;
    }
  });
  Config config;
  ViewContext context;
  const std::optional<PlanSnapshot> plans;
  // Publishes until the page has read a few snapshots (or an outer limit passes).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Runs at least 300 times, then goes on only while fewer than five answers were read and the
  // deadline has not passed. A slow page still gets snapshots to read, and a page that never
  // answers cannot keep the loop going.
  for (int i = 0; i < 300 || (polls < 5 && std::chrono::steady_clock::now() < deadline); ++i) {
    PipelineSnapshot snapshot;
    // Odd turns are enforcing and have two rows, even turns are not and have one. An answer mixing
    // two neighbouring snapshots would break that pairing.
    snapshot.enforcing = i % 2 == 1;
    snapshot.rows = {row("proc:a", i, 1)};
    if (snapshot.enforcing) snapshot.rows.push_back(row("proc:b", 1, 1));
    dashboard_->publish({snapshot, context, plans, config}, Date(1'750'000'000 + i));
    dashboard_->addNotice("notice " + std::to_string(i), Date(1'750'000'000 + i));
  }
  // Must be set before join(), or the polling thread would never end.
  done = true;
  page.join();
  // Without enough answers read, finding no torn one would prove nothing.
  EXPECT_GE(polls, 5);
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace vantry
