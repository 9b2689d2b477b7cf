// Configuration edits against a real `vantry run`: what the dashboard answers, what the
// file holds and what the companion has in force agree as soon as an edit is answered;
// an edit made by a separate `vantry` process arrives through the folder watch; and an
// edit that cannot be made fails the same way on the command line and on the page.
#include <gtest/gtest.h>

#include <unistd.h>

#include "cli/ConfigCommands.hpp"
#include "dashboard/e2e/EndToEnd.hpp"

namespace vantry::e2e {
namespace {

class DashboardEditsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("vantry-dashboard-edits-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    paths_ = Paths::resolve({{"VANTRY_HOME", home_.string()}});
  }
  void TearDown() override {
    companion_.reset();
    client_.reset();
    fs::remove_all(home_);
  }

  // Starts the companion on the recorded log and waits until its live view has the log's
  // applications.
  void start() {
    companion_ = std::make_unique<Companion>(home_, fs::path(VANTRY_FIXTURES) / "dashboard-log.csv");
    ASSERT_TRUE(companion_->url()) << companion_->errors();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", companion_->port());
    client_->set_read_timeout(60, 0);
    headers_ = {{"Cookie", companion_->cookie()}, {"X-Vantry-Request", "1"}};
    ASSERT_TRUE(waitFor([&] { return row(live(), "proc:curl").is_object(); }, 60s)) << live().dump();
  }
  httplib::Result post(const std::string& path, const nlohmann::json& body) {
    return client_->Post(path, headers_, body.dump(), "application/json");
  }
  nlohmann::json live() {
    const auto answer = client_->Get("/api/live", headers_);
    return answer && answer->status == 200 ? nlohmann::json::parse(answer->body) : nlohmann::json();
  }
  static nlohmann::json row(const nlohmann::json& view, const std::string& id) {
    for (const auto& row : view.value("rows", nlohmann::json::array())) {
      if (row.value("id", "") == id) return row;
    }
    return nullptr;
  }
  static bool marked(const nlohmann::json& view, const std::string& name) {
    for (const auto& network : view["networks"].value("marked", nlohmann::json::array())) {
      if (network.value("name", "") == name) return true;
    }
    return false;
  }
  Config file() {
    std::ostringstream ignored;
    return loadConfig(paths_, ignored);
  }
  // `vantry ARGUMENTS` with this test's home: its exit status and standard error.
  std::pair<int, std::string> vantry(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {kVantry.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Child child(argv, environmentWith({"VANTRY_HOME=" + home_.string()}), home_ / "command.out", home_ / "command.err");
    const int status = child.wait(60s);
    return {status, slurp(home_ / "command.err")};
  }

  fs::path home_;
  Paths paths_;
  std::unique_ptr<Companion> companion_;
  std::unique_ptr<httplib::Client> client_;
  httplib::Headers headers_;
};

TEST_F(DashboardEditsTest, AnEditIsInTheFileAndInForceWhenItsRequestIsAnswered) {
  start();
  const std::string network = "edits-" + std::to_string(getpid());
  struct Case {
    const char* path;
    nlohmann::json body;
    int status;
    // What the answered edit left in the file and in the live view, read at once.
    std::function<void(const Config& file, const nlohmann::json& live)> check;
  };
  const std::vector<Case> cases = {
      {"/api/settings", {{"slowKBps", 33}}, 200,
       [](const Config& file, const nlohmann::json& live) {
         EXPECT_EQ(file.slowBytesPerSecond, 33'000u);
         EXPECT_EQ(live["settings"]["slowKBps"], 33);
       }},
      {"/api/rule", {{"app", "proc:curl"}, {"action", "block"}}, 200,
       [](const Config& file, const nlohmann::json& live) {
         ASSERT_TRUE(file.rules.contains("proc:curl"));
         EXPECT_EQ(file.rules.at("proc:curl").action, LimitAction::block);
         EXPECT_EQ(row(live, "proc:curl")["limit"], "Block");
       }},
      {"/api/network/mark", {{"name", network}, {"mark", "unlimited"}}, 200,
       [&](const Config& file, const nlohmann::json& live) {
         EXPECT_EQ(file.networkMarks.marks.at(network), NetworkMark::unlimited);
         EXPECT_TRUE(marked(live, network)) << live["networks"].dump();
       }},
      // Refused edits change neither the file nor what is in force.
      {"/api/settings", {{"slowKBps", "lots"}}, 400,
       [](const Config& file, const nlohmann::json& live) {
         EXPECT_EQ(file.slowBytesPerSecond, 33'000u);
         EXPECT_EQ(live["settings"]["slowKBps"], 33);
       }},
      {"/api/rule", {{"app", "proc:curl"}, {"action", "stop"}}, 400,
       [](const Config& file, const nlohmann::json& live) {
         EXPECT_EQ(file.rules.at("proc:curl").action, LimitAction::block);
         EXPECT_EQ(row(live, "proc:curl")["limit"], "Block");
       }},
      {"/api/unrule", {{"app", "proc:curl"}}, 200,
       [](const Config& file, const nlohmann::json& live) {
         EXPECT_FALSE(file.rules.contains("proc:curl"));
         EXPECT_NE(row(live, "proc:curl")["limit"], "Block");
       }},
      {"/api/network/mark", {{"name", network}, {"mark", nullptr}}, 200,
       [&](const Config& file, const nlohmann::json& live) {
         EXPECT_FALSE(file.networkMarks.marks.contains(network));
         EXPECT_FALSE(marked(live, network));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
    const auto answer = post(c.path, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    c.check(file(), live());
  }
  EXPECT_EQ(companion_->errors().find("could not be read"), std::string::npos) << companion_->errors();
}

TEST_F(DashboardEditsTest, ASettingChangedByAnotherProcessArrivesThroughTheFolderWatch) {
  start();
  const auto [status, errors] = vantry({"config", "set", "slowBytesPerSecond", "44KB/s"});
  ASSERT_EQ(status, 0) << errors;
  EXPECT_TRUE(waitFor([&] { return live()["settings"]["slowKBps"] == 44; }, 30s)) << live()["settings"].dump();
}

// The same refusal on both paths: a wrong value is the user's (status 2, HTTP 400), a
// file that cannot be written is the work's (status 1, HTTP 409), each with its reason.
TEST_F(DashboardEditsTest, AnEditThatCannotBeMadeFailsOnTheCommandLineAndOnThePage) {
  start();
  const auto [badStatus, badErrors] = vantry({"config", "set", "slowBytesPerSecond", "lots"});
  EXPECT_EQ(badStatus, 2) << badErrors;
  const auto bad = post("/api/settings", {{"slowKBps", "lots"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400) << bad->body;

  // A folder standing where the file goes: it reads as damaged and is never written over.
  fs::remove(paths_.configFile);
  fs::create_directories(paths_.configFile);
  const auto [failedStatus, failedErrors] = vantry({"config", "set", "slowBytesPerSecond", "50KB/s"});
  EXPECT_EQ(failedStatus, 1) << failedErrors;
  EXPECT_NE(failedErrors.find("nothing was read or changed"), std::string::npos) << failedErrors;
  const auto failed = post("/api/settings", {{"slowKBps", 50}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 409) << failed->body;
  EXPECT_NE(nlohmann::json::parse(failed->body).value("error", "").find("nothing was read or changed"),
            std::string::npos)
      << failed->body;
  EXPECT_NE(live()["settings"]["slowKBps"], 50);
}

}  // namespace
}  // namespace vantry::e2e
