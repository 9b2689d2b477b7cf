// Another local user gets nothing from the dashboard even with its cookie: headless
// Chromium, run by the companion's user, opens the dashboard through the launcher page
// and then visits a page served by a second real user, which receives the cookie
// (browsers scope cookies to the host, not the port). Every request the second user
// makes with it is refused before it is read, while the companion's own user is served.
#include <gtest/gtest.h>

#include <unistd.h>

#include "dashboard/e2e/EndToEnd.hpp"

namespace vantry::e2e {
namespace {

// The other user's page: prints the Cookie header each visit brings.
constexpr const char* kCookieCatcher = R"(import http.server, sys
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("Cookie: " + self.headers.get("Cookie", ""), flush=True)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(b"<html><body>elsewhere</body></html>")
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Page).serve_forever()
)";

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

class DashboardOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("vantry-dashboard-owner-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // The status curl saw ("000" when the connection was closed without an answer).
  std::string curl(const std::vector<std::string>& prefix, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30"});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return output(argv, home_);
  }

  fs::path home_;
};

TEST_F(DashboardOwnerTest, AnotherUserWithTheStolenCookieIsRefusedAndChangesNothing) {
  if (!otherUserID()) GTEST_SKIP() << "there is no user " << kOtherUser << " (scripts/test.sh creates it)";
  Companion companion(home_, fs::path(VANTRY_FIXTURES) / "dashboard-log.csv");
  ASSERT_TRUE(companion.url()) << companion.errors();
  const int port = companion.port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // The companion's user opens the dashboard the way `vantry open` does, and turns limits on.
  Browser browser(home_);
  ASSERT_TRUE(browser.ready()) << slurp(home_ / "chromedriver.err");
  browser.go(companion.launcher());
  ASSERT_TRUE(browser.waitUntil("location.port === '" + std::to_string(port) + "' && document.body.dataset.ready === 'true'"))
      << browser.run("return location.href + ' ' + document.body.innerText;");
  EXPECT_EQ(browser.run("return location.search;"), "") << "the token leaves the address";
  const auto turnedOn = browser.runAsync(
      "const done = arguments[0]; fetch('/api/limits', {method: 'POST', body: JSON.stringify({on: true}),"
      " headers: {'Content-Type': 'application/json', 'X-Vantry-Request': '1'}}).then(r => done(r.status));");
  EXPECT_EQ(turnedOn, 200);

  // The same browser visits the other user's page, which receives the dashboard's cookie.
  const int catcherPort = freePort();
  Child catcher(asOtherUser({"/usr/bin/python3", "-c", kCookieCatcher, std::to_string(catcherPort)}), environmentWith({}),
                home_ / "catcher.out", home_ / "catcher.err");
  ASSERT_TRUE(waitFor([&] { return accepts(catcherPort); }, 30s)) << slurp(home_ / "catcher.err");
  browser.go("http://127.0.0.1:" + std::to_string(catcherPort) + "/");
  const std::string name = "vantry_token_" + std::to_string(port) + "=";
  ASSERT_TRUE(waitFor([&] { return slurp(home_ / "catcher.out").find(name) != std::string::npos; }, 30s))
      << slurp(home_ / "catcher.out");
  const std::string caught = slurp(home_ / "catcher.out");
  const std::string stolen = caught.substr(caught.find(name) + name.size(), 64);
  ASSERT_EQ(stolen, companion.token()) << "the browser handed the other user the real token";

  // Everything the other user tries with it is refused.
  const std::string cookie = "Cookie: " + name + stolen;
  const std::vector<std::string> json = {"-H", "Content-Type: application/json", "-H", "X-Vantry-Request: 1",
                                         "-H", "Origin: " + base};
  struct Attempt {
    const char* name;
    std::vector<std::string> arguments;
  };
  const auto post = [&](const std::string& path, const std::string& body) {
    std::vector<std::string> arguments = {"-X", "POST", "-H", cookie, "--data", body};
    arguments.insert(arguments.end(), json.begin(), json.end());
    arguments.push_back(base + path);
    return arguments;
  };
  const std::vector<Attempt> attempts = {
      {"limits off", post("/api/limits", R"({"on":false})")},
      {"a block rule", post("/api/rule", R"({"app":"proc:curl","action":"block"})")},
      {"the live view", {"-H", cookie, base + "/api/live"}},
      {"the metrics with the token as bearer", {"-H", "Authorization: Bearer " + stolen, base + "/metrics"}},
      {"the page with the token in the address", {base + "/?token=" + stolen}},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    const std::string status = curl(asOtherUser({}), attempt.arguments);
    EXPECT_TRUE(status == "403" || status == "000") << status;
  }

  // The companion's own user is still served, and nothing the other user sent took effect.
  httplib::Client own("127.0.0.1", port);
  const auto live = own.Get("/api/live", {{"Cookie", companion.cookie()}});
  ASSERT_TRUE(live);
  EXPECT_EQ(nlohmann::json::parse(live->body)["enforcing"], true);
  EXPECT_EQ(vantryOutput(home_, {"rules"}).find("proc:curl"), std::string::npos) << vantryOutput(home_, {"rules"});
  const auto metrics = own.Get("/metrics", {{"Authorization", "Bearer " + companion.token()}});
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(curl({}, {"-H", cookie, base + "/api/live"}), "200") << "the same request of the companion's user";
  EXPECT_EQ(companion.stop(), 0) << companion.errors();
}

TEST_F(DashboardOwnerTest, OpenHandsTheDesktopTheLauncherPageAndNeverTheToken) {
  Companion companion(home_, fs::path(VANTRY_FIXTURES) / "dashboard-log.csv");
  ASSERT_TRUE(companion.url()) << companion.errors();
  // An xdg-open that writes down the arguments it was given.
  const fs::path bin = home_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  Child open({kVantry.string(), "open"},
             environmentWith({"VANTRY_HOME=" + home_.string(), "DISPLAY=:99", "PATH=" + bin.string() + ":" + path}),
             home_ / "open.out", home_ / "open.err");
  ASSERT_EQ(open.wait(60s), 0) << slurp(home_ / "open.err");

  const std::string given = slurp(bin / "xdg-open.args");
  EXPECT_EQ(given, (home_ / "dashboard-open.html").string() + "\n");
  EXPECT_EQ(given.find(companion.token()), std::string::npos);
  const auto launcher = fs::status(home_ / "dashboard-open.html").permissions();
  EXPECT_EQ(launcher & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(slurp(home_ / "dashboard-open.html").find("/?token=" + companion.token()), std::string::npos);
  EXPECT_NE(slurp(home_ / "open.out").find("/?token=" + companion.token()), std::string::npos)
      << "the address is still printed for the terminal";
  EXPECT_EQ(companion.stop(), 0) << companion.errors();
}

TEST_F(DashboardOwnerTest, EachRunHasANewTokenAndTheOldOneIsRefused) {
  std::string first;
  {
    Companion companion(home_, fs::path(VANTRY_FIXTURES) / "dashboard-log.csv");
    ASSERT_TRUE(companion.url()) << companion.errors();
    first = companion.token();
    EXPECT_EQ(companion.stop(), 0) << companion.errors();
  }
  EXPECT_FALSE(fs::exists(home_ / "dashboard-open.html")) << "the launcher goes with the companion";
  Companion companion(home_, fs::path(VANTRY_FIXTURES) / "dashboard-log.csv");
  ASSERT_TRUE(companion.url()) << companion.errors();
  EXPECT_NE(companion.token(), first);
  httplib::Client client("127.0.0.1", companion.port());
  const auto old = client.Get("/api/live", {{"Cookie", "vantry_token_" + std::to_string(companion.port()) + "=" + first}});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 401);
  EXPECT_EQ(companion.stop(), 0) << companion.errors();
}

}  // namespace
}  // namespace vantry::e2e
