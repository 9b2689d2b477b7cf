// The dashboard in Debian's headless Chromium against a companion playing a recorded log:
// the page shows the report's rows, switches limits, writes a rule, draws its history, and
// the companion refuses requests without the token, with a foreign Host or from another
// site. Screenshots of the main page and of an application's history, at a desktop's and
// a phone's size, are kept in the build folder's test-artifacts/dashboard.
#include <gtest/gtest.h>

#include <unistd.h>

#include "dashboard/e2e/EndToEnd.hpp"
#include "store/DestinationHistory.hpp"
#include "store/UsageStore.hpp"
#include "support/Calendar.hpp"

namespace vantry::e2e {
namespace {

constexpr std::uint64_t kRecordedBytes = 691800;  // the log's three counted blocks

class DashboardBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("vantry-dashboard-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    artifacts_ = fs::path(VANTRY_BINARY_DIR) / "test-artifacts" / "dashboard";
    fs::create_directories(artifacts_);
    seedHistory();
    vantryOutput(home_, {"plan", "add", "Home", "--cap", "100", "--wifi", "HomeNet", "--reset-day", "1"});
  }
  void TearDown() override { fs::remove_all(home_); }

  // Thirty past days of traffic, so the charts have something to draw.
  void seedHistory() {
    UsageStore store(home_ / "usage.sqlite");
    const Calendar calendar = Calendar::current();
    const Date today = calendar.startOfDay(SystemClock().now());
    for (int day = 1; day <= 30; ++day) {
      const Date noon = *calendar.addingDays(today, -day) + 12 * 3600.0;
      const std::uint64_t scale = 1'000'000ULL * static_cast<std::uint64_t>(5 + (day * 7) % 11);
      store.add(AppKey{"proc:firefox", "firefox", true, std::nullopt}, 40 * scale, 3 * scale, noon, day % 4 == 0);
      store.add(AppKey{"proc:spotify", "spotify", true, std::nullopt}, 18 * scale, scale / 2, noon + 3600, false);
      store.add(AppKey{"proc:apt", "apt", true, std::nullopt}, (day % 6 == 0 ? 90 : 2) * scale, scale / 10, noon, false);
    }
    // Where firefox's bytes went over the last days, the rest beyond the kept ones as "other".
    DestinationHistory destinations(store);
    const Date yesterday = *calendar.addingDays(today, -1) + 12 * 3600.0;
    destinations.add({{"proc:firefox", "video.example.test", 31'000'000, 900'000},
                      {"proc:firefox", "cdn.example.test", 12'500'000, 300'000},
                      {"proc:firefox", "198.51.100.7", 2'000'000, 40'000}},
                     yesterday, false);
    destinations.add({{"proc:firefox", "video.example.test", 4'000'000, 100'000}}, yesterday, true);
  }

  httplib::Result get(Companion& companion, const std::string& path, const httplib::Headers& headers) {
    httplib::Client client("127.0.0.1", companion.port());
    return client.Get(path, headers);
  }

  fs::path home_, artifacts_;
};

TEST_F(DashboardBrowserTest, PageShowsTheReportAndChangesLimitsAndRules) {
  Companion companion(home_, fs::path(VANTRY_FIXTURES) / "dashboard-log.csv");
  const auto url = companion.url();
  ASSERT_TRUE(url) << companion.errors();
  ASSERT_TRUE(waitFor([&] { return companion.meteredBytes() == kRecordedBytes; }, 60s)) << companion.errors();

  Browser browser(artifacts_);
  ASSERT_TRUE(browser.ready()) << slurp(artifacts_ / "chromedriver.err");
  browser.go(*url);
  ASSERT_TRUE(browser.waitUntil("document.body.dataset.ready === 'true' && document.querySelectorAll('#apps tbody tr').length >= 5"));
  EXPECT_EQ(browser.run("return location.search;"), "") << "the token stays in the address bar";

  // The rows are the report's applications with the report's figures.
  const auto report = nlohmann::json::parse(vantryOutput(home_, {"report", "--json"}));
  const auto live = browser.runAsync("const done = arguments[0]; fetch('/api/live').then(r => r.json()).then(done);");
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> reported, shown;
  for (const auto& app : report["apps"]) reported[app["id"]] = {app["today"], app["week"]};
  for (const auto& row : live["rows"]) {
    if (row["week"].get<std::uint64_t>() > 0) shown[row["id"]] = {row["today"], row["week"]};
  }
  EXPECT_EQ(shown, reported);
  const auto cells = browser.run(
      "return [...document.querySelectorAll('#apps tbody tr')].map(tr => [tr.dataset.app, tr.cells[2].textContent]);");
  std::map<std::string, std::string> todayTexts;
  for (const auto& row : live["rows"]) todayTexts[row["id"]] = row["todayText"];
  ASSERT_EQ(cells.size(), todayTexts.size());
  for (const auto& cell : cells) EXPECT_EQ(cell[1], todayTexts[cell[0]]) << cell[0];

  // Limits on from the page: the companion itself reports the manual session.
  browser.run("document.getElementById('limits-toggle').click();");
  EXPECT_TRUE(waitFor([&] {
    const auto snapshots = companion.snapshots();
    return !snapshots.empty() && snapshots.back()["enforcing"] == true && snapshots.back()["reason"] == "manual";
  }, 30s));
  EXPECT_TRUE(browser.waitUntil("document.getElementById('limits-toggle').textContent === 'Turn off limits'"));

  // Choosing Block writes the rule.
  browser.run(
      "const s = document.querySelector('#apps select[data-app=\"proc:curl\"]');"
      "s.value = [...s.options].find(o => o.textContent === 'Block').value;"
      "s.dispatchEvent(new Event('change'));");
  EXPECT_TRUE(waitFor([&] { return vantryOutput(home_, {"rules"}).find("proc:curl  Block") != std::string::npos; }, 30s))
      << vantryOutput(home_, {"rules"});

  // The page as a person sees it, without the passing confirmation at the bottom.
  const auto shot = [&](const std::string& name) {
    browser.run("document.getElementById('toast').hidden = true; window.scrollTo(0, 0);");
    return browser.screenshot(artifacts_ / name);
  };
  browser.resize(1280, 800);
  EXPECT_TRUE(browser.waitUntil("document.querySelector('#apps select[data-app=\"proc:curl\"]').value === 'block'"));
  EXPECT_TRUE(shot("main-1280x800.png"));

  // An application's history draws its bars.
  browser.run("document.querySelector('#apps tr[data-app=\"proc:firefox\"] .row-actions button:last-child').click();");
  ASSERT_TRUE(browser.waitUntil(
      "(() => { const c = Chart.getChart(document.getElementById('history-chart'));"
      " return c && c.getDatasetMeta(0).data.length === 30 && c.data.datasets[0].data.some(v => v > 0); })()"));
  EXPECT_EQ(browser.run("return document.getElementById('history-title').textContent;"), "firefox");
  // The legend says which part of each direction each bar is.
  EXPECT_EQ(browser.run("return Chart.getChart(document.getElementById('history-chart'))"
                        ".data.datasets.map(d => d.label).join(' | ');"),
            "Received on other networks | Received on limited networks | Sent on other networks | "
            "Sent on limited networks");
  EXPECT_TRUE(shot("history-1280x800.png"));
  // Its destinations, busiest first, as a chart and a list with the stored bytes.
  ASSERT_TRUE(browser.waitUntil(
      "(() => { const c = Chart.getChart(document.getElementById('destinations-chart'));"
      " return c && c.data.labels.length === 3; })()"));
  EXPECT_EQ(browser.run("return Chart.getChart(document.getElementById('destinations-chart')).data.labels.join(' | ');"),
            "video.example.test | cdn.example.test | 198.51.100.7");
  const auto destinations = browser.runAsync(
      "const done = arguments[0]; fetch('/api/destinations?app=proc:firefox&range=30').then(r => r.json()).then(done);");
  ASSERT_EQ(destinations["destinations"].size(), 3u) << destinations.dump();
  EXPECT_EQ(destinations["destinations"][0]["host"], "video.example.test");
  EXPECT_EQ(destinations["destinations"][0]["rx"], 35'000'000u);
  EXPECT_EQ(destinations["destinations"][0]["rxLimited"], 4'000'000u);
  EXPECT_EQ(browser.run("return [...document.querySelectorAll('#history-destinations tbody tr')]"
                        ".map(tr => tr.cells[0].textContent + ' ' + tr.cells[1].textContent).join(' | ');"),
            browser.run("return ['video.example.test ' + bytes(35000000), 'cdn.example.test ' + bytes(12500000),"
                        " '198.51.100.7 ' + bytes(2000000)].join(' | ');"));
  browser.run("document.getElementById('toast').hidden = true;"
              "document.getElementById('history-destinations-card').scrollIntoView();");
  EXPECT_TRUE(browser.screenshot(artifacts_ / "destinations-1280x800.png"));
  browser.run("location.hash = '#settings';");
  EXPECT_TRUE(browser.waitUntil("document.querySelectorAll('#settings-fields input').length === 9"));
  EXPECT_EQ(browser.run("return document.querySelector('#settings-fields input[name=uploadKBps]').value;"), "0")
      << "no upload rate of its own: 0, uploads as downloads";
  // A network marked on the command line is listed once the companion has read the file,
  // and the page's Forget button takes the mark away again.
  vantryOutput(home_, {"network", "limit", "Phone hotspot"});
  const std::string markedRow =
      "[...document.querySelectorAll('#network-marks li')].find(li => li.textContent.includes('Phone hotspot'))";
  EXPECT_TRUE(browser.waitUntil("!!" + markedRow));
  EXPECT_TRUE(shot("settings-1280x800.png"));
  browser.run(markedRow + ".querySelector('button').click();");
  EXPECT_TRUE(waitFor([&] { return vantryOutput(home_, {"network", "list"}).find("Phone hotspot") == std::string::npos; }, 30s))
      << vantryOutput(home_, {"network", "list"});
  EXPECT_TRUE(browser.waitUntil("!document.getElementById('network-marks-empty').hidden"));
  browser.darkMode(true);
  browser.run("location.hash = '#now';");
  EXPECT_TRUE(browser.waitUntil("getComputedStyle(document.body).backgroundColor === 'rgb(15, 20, 27)'"));
  EXPECT_TRUE(shot("main-dark-1280x800.png"));
  browser.darkMode(false);

  browser.resize(390, 844, true);
  EXPECT_TRUE(browser.waitUntil("matchMedia('(max-width: 720px)').matches")) << browser.run("return window.innerWidth;");
  browser.run("location.hash = '#now'; window.scrollTo(0, 0);");
  EXPECT_TRUE(browser.waitUntil("!document.getElementById('view-now').hidden"));
  EXPECT_TRUE(shot("main-390x844.png"));
  browser.run("location.hash = '#history';");
  EXPECT_TRUE(browser.waitUntil("Chart.getChart(document.getElementById('history-chart'))"));
  EXPECT_TRUE(shot("history-390x844.png"));
  browser.run("location.hash = '#plans';");
  EXPECT_TRUE(browser.waitUntil("document.querySelectorAll('#plan-cards .plan').length === 1"));
  EXPECT_TRUE(shot("plans-390x844.png"));
  browser.resize(1280, 800);
  EXPECT_TRUE(browser.waitUntil(
      "(() => { const c = Chart.getChart(document.querySelector('#plan-cards canvas'));"
      " return c && c.getDatasetMeta(1).data.length > 27; })()"));
  EXPECT_TRUE(shot("plans-1280x800.png"));

  // A page of another origin posts a form to the dashboard: the browser sends the cookie
  // (same site, other port) but not the page's header, so the limits stay on.
  httplib::Server foreign;
  const int foreignPort = foreign.bind_to_any_port("127.0.0.1");
  const std::string target = "http://127.0.0.1:" + std::to_string(companion.port()) + "/api/limits";
  foreign.Get("/", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content("<form id=f method=POST enctype=text/plain action='" + target +
                             "'><input name='{\"on\":false,\"x\":\"' value='\"}'></form>"
                             "<script>document.getElementById('f').submit()</script>",
                         "text/html");
  });
  std::thread serving([&] { foreign.listen_after_bind(); });
  browser.go("http://127.0.0.1:" + std::to_string(foreignPort) + "/");
  EXPECT_TRUE(browser.waitUntil("document.body && document.body.innerText.includes('only from the dashboard page')"));
  foreign.stop();
  serving.join();
  const auto afterForeign = nlohmann::json::parse(
      get(companion, "/api/live", {{"Cookie", companion.cookie()}})->body);
  EXPECT_EQ(afterForeign["enforcing"], true);

  EXPECT_EQ(companion.stop(), 0) << companion.errors();
}

// Regression: Save without edits rewrote settings whole units cannot show (90 seconds was
// stored as 2 minutes, 1500 bytes/s as 1KB/s). Only edited fields change now; and while
// the file is damaged the page says so and Save leaves the file alone.
TEST_F(DashboardBrowserTest, SaveKeepsWhatTheFormCannotShowUnlessTheFieldIsEdited) {
  vantryOutput(home_, {"config", "set", "alertWindowSeconds", "90s"});
  vantryOutput(home_, {"config", "set", "slowBytesPerSecond", "1500"});
  const auto setting = [&](const std::string& key) { return vantryOutput(home_, {"config", "get", key}); };
  ASSERT_EQ(setting("alertWindowSeconds"), "90s\n");
  Companion companion(home_, fs::path(VANTRY_FIXTURES) / "dashboard-log.csv");
  const auto url = companion.url();
  ASSERT_TRUE(url) << companion.errors();
  // A browser profile of its own: two Chromiums never share one, and the other browser
  // test may run at the same time.
  const fs::path browserFolder = home_ / "browser";
  fs::create_directories(browserFolder);
  Browser browser(browserFolder);
  ASSERT_TRUE(browser.ready()) << slurp(browserFolder / "chromedriver.err");
  browser.go(*url + "#settings");
  ASSERT_TRUE(browser.waitUntil("document.querySelector('#settings-fields input[name=alertMinutes]').value === '2'"));
  const auto save = [&] {
    browser.run("const m = document.getElementById('settings-message'); m.textContent = ''; m.className = 'message';"
                "document.querySelector('#settings-form button[type=submit]').click();");
    EXPECT_TRUE(browser.waitUntil("document.getElementById('settings-message').textContent !== ''"));
    return browser.run("const m = document.getElementById('settings-message'); return [m.className, m.textContent];");
  };

  EXPECT_EQ(save(), nlohmann::json({"message", "Settings saved."}));
  EXPECT_EQ(setting("alertWindowSeconds"), "90s\n");
  EXPECT_EQ(setting("slowBytesPerSecond"), "1500 bytes/s\n");

  // An edited field takes its new value; the untouched ones still keep theirs.
  ASSERT_TRUE(browser.waitUntil("document.querySelector('#settings-fields input[name=alertMB]').dataset.shown === '200'"));
  browser.run("const i = document.querySelector('#settings-fields input[name=alertMB]'); i.value = '300';"
              "i.dispatchEvent(new Event('input', { bubbles: true }));");
  EXPECT_EQ(save(), nlohmann::json({"message", "Settings saved."}));
  EXPECT_EQ(setting("alertBytes"), "300MB\n");
  EXPECT_EQ(setting("alertWindowSeconds"), "90s\n");
  EXPECT_EQ(setting("slowBytesPerSecond"), "1500 bytes/s\n");
  browser.run("const i = document.querySelector('#settings-fields input[name=slowKBps]'); i.value = '2';"
              "i.dispatchEvent(new Event('input', { bubbles: true }));");
  EXPECT_EQ(save(), nlohmann::json({"message", "Settings saved."}));
  EXPECT_EQ(setting("slowBytesPerSecond"), "2KB/s\n");
  EXPECT_EQ(setting("alertWindowSeconds"), "90s\n");

  // A damaged file: the page shows where, and an edit is refused rather than saved over it.
  const std::string damaged = "{\"alertBytes\": 1,,}";
  std::ofstream(home_ / "config.json", std::ios::trunc) << damaged;
  EXPECT_TRUE(browser.waitUntil("(document.getElementById('config-problem') || {}).textContent.includes('line 1, column 18')"))
      << companion.errors();
  browser.run("const i = document.querySelector('#settings-fields input[name=alertMB]'); i.value = '400';"
              "i.dispatchEvent(new Event('input', { bubbles: true }));");
  const auto refused = save();
  EXPECT_EQ(refused[0], "message error");
  EXPECT_NE(refused[1].get<std::string>().find("damaged"), std::string::npos) << refused;
  EXPECT_EQ(slurp(home_ / "config.json"), damaged);
  EXPECT_EQ(companion.stop(), 0) << companion.errors();
}

// A rule from an older file whose step this system cannot run is named on the page, and
// the file keeps it as it was.
TEST_F(DashboardBrowserTest, ARuleWhoseStepCannotRunHereIsNamedOnThePage) {
  const std::string older = R"({"rules": {"com.example.old": {"action": "custom", "relaunchOnLeave": true,
      "enterStep": {"type": "shortcut", "value": "Slow down"}}}})";
  std::ofstream(home_ / "config.json", std::ios::trunc) << older;
  Companion companion(home_, fs::path(VANTRY_FIXTURES) / "dashboard-log.csv");
  const auto url = companion.url();
  ASSERT_TRUE(url) << companion.errors();
  const fs::path browserFolder = home_ / "browser";
  fs::create_directories(browserFolder);
  Browser browser(browserFolder);
  ASSERT_TRUE(browser.ready()) << slurp(browserFolder / "chromedriver.err");
  browser.go(*url);
  EXPECT_TRUE(browser.waitUntil(
      "[...document.querySelectorAll('#lines li.rule-problem')].some((li) => li.textContent === "
      "'The custom rule for com.example.old cannot run: its enter step: shortcut steps cannot run on this computer, "
      "which has no such automation tool; use a shell or unit step.')"))
      << companion.errors();
  EXPECT_EQ(companion.stop(), 0) << companion.errors();
  EXPECT_EQ(slurp(home_ / "config.json"), older);
}

// The token page used to move on with a refresh to "/", which drops the fragment: an
// address ending in "#plans" opened the Now tab.
TEST_F(DashboardBrowserTest, TheTokenAddressWithATabOpensThatTab) {
  Companion companion(home_, fs::path(VANTRY_FIXTURES) / "dashboard-log.csv");
  const auto url = companion.url();
  ASSERT_TRUE(url) << companion.errors();
  const fs::path browserFolder = home_ / "browser";
  fs::create_directories(browserFolder);
  Browser browser(browserFolder);
  ASSERT_TRUE(browser.ready()) << slurp(browserFolder / "chromedriver.err");
  browser.go(*url + "#plans");
  ASSERT_TRUE(browser.waitUntil("document.body && document.body.dataset.ready === 'true'")) << companion.errors();
  EXPECT_EQ(browser.run("return location.search + location.hash;"), "#plans") << "the token left the address";
  EXPECT_EQ(browser.run("return document.getElementById('view-plans').hidden;"), false);
  EXPECT_EQ(browser.run("return document.getElementById('view-now').hidden;"), true);
  EXPECT_EQ(companion.stop(), 0) << companion.errors();
}

TEST_F(DashboardBrowserTest, RequestsWithoutTheTokenOrFromElsewhereAreRefused) {
  Companion companion(home_, fs::path(VANTRY_FIXTURES) / "dashboard-log.csv");
  ASSERT_TRUE(companion.url()) << companion.errors();
  const std::string cookie = companion.cookie();
  httplib::Client client("127.0.0.1", companion.port());

  struct Case {
    const char* name;
    const char* method;
    const char* path;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"page without the token", "GET", "/", {}, 401},
      {"live view with a wrong token", "GET", "/api/live", {{"Cookie", "vantry_token_" + std::to_string(companion.port()) + "=" + std::string(64, '0')}}, 401},
      {"foreign Host", "GET", "/api/live", {{"Cookie", cookie}, {"Host", "attacker.example"}}, 421},
      {"metrics with the cookie only", "GET", "/metrics", {{"Cookie", cookie}}, 401},
      {"cross-site POST", "POST", "/api/limits",
       {{"Cookie", cookie}, {"Origin", "http://attacker.example"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST with a foreign origin despite the header", "POST", "/api/limits",
       {{"Cookie", cookie}, {"X-Vantry-Request", "1"}, {"Origin", "http://attacker.example"}}, 403},
      {"preflight", "OPTIONS", "/api/limits", {{"Origin", "http://attacker.example"}}, 401},
      {"page with the token", "GET", "/api/live", {{"Cookie", cookie}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result result = std::string(c.method) == "GET"   ? client.Get(c.path, c.headers)
                             : std::string(c.method) == "POST" ? client.Post(c.path, c.headers, "{\"on\":true}", "application/json")
                                                               : client.Options(c.path, c.headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin"));
  }
  // The companion may not have published its first snapshot yet on a busy machine.
  nlohmann::json live;
  EXPECT_TRUE(waitFor([&] {
    const auto answer = client.Get("/api/live", {{"Cookie", cookie}});
    if (!answer) return false;
    live = nlohmann::json::parse(answer->body, nullptr, false);
    return live.is_object() && live.contains("enforcing") && !live["enforcing"].is_null();
  }, 30s)) << live.dump();
  EXPECT_EQ(live["enforcing"], false) << "a refused POST changed nothing";
  EXPECT_EQ(companion.stop(), 0) << companion.errors();
}

}  // namespace
}  // namespace vantry::e2e
