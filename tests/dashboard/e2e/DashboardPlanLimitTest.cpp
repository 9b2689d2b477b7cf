// A plan that reaches its limit percent, as the dashboard shows it in headless Chromium
// and `vantry limits` says it: the header names the plan, the plan card says it limits and offers to allow until the
// reset, and pressing that lifts the limit in the configuration. Screenshots of the plans
// view are kept in the build folder's test-artifacts/dashboard.
#include <gtest/gtest.h>

#include <unistd.h>

#include "dashboard/e2e/EndToEnd.hpp"
#include "platform/network/LinuxNetwork.hpp"

namespace vantry::e2e {
namespace {

class DashboardPlanLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("vantry-dashboard-plan-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    artifacts_ = fs::path(VANTRY_BINARY_DIR) / "test-artifacts" / "dashboard";
    fs::create_directories(artifacts_);
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_, artifacts_;
};

TEST_F(DashboardPlanLimitTest, ALimitingPlanShowsInTheHeaderAndOnItsCardAndIsAllowedUntilTheReset) {
  // The plan follows the network this machine is on now, by one of its names (nothing is
  // changed on it: the companion plays a recorded log and no filter runs).
  const NetworkCondition network = LinuxNetwork().currentCondition();
  const auto names = network.identity.names();
  if (!network.connected || names.empty()) GTEST_SKIP() << "no current network to attach a plan to";
  // 10 MB, limiting at 5 %: the log's 0.69 MB passes it.
  const std::string added =
      vantryOutput(home_, {"plan", "add", "Home", "--cap", "0.01", "--connection", names.front(), "--limit-at", "5"});
  ASSERT_NE(added.find("limits at 5 %"), std::string::npos) << added;
  Companion companion(home_, fs::path(VANTRY_FIXTURES) / "dashboard-log.csv");
  const auto url = companion.url();
  ASSERT_TRUE(url) << companion.errors();
  ASSERT_TRUE(waitFor([&] {
    const auto snapshots = companion.snapshots();
    return !snapshots.empty() && snapshots.back()["reason"] == "planLimit";
  }, 60s)) << companion.errors();

  // `vantry limits` names the plan as the header does.
  const std::string limits = vantryOutput(home_, {"limits"});
  EXPECT_TRUE(limits.starts_with("Limits are on: Home plan is at 5 %, since ")) << limits;

  Browser browser(artifacts_);
  ASSERT_TRUE(browser.ready()) << slurp(artifacts_ / "chromedriver.err");
  browser.go(*url);
  ASSERT_TRUE(browser.waitUntil("document.body.dataset.ready === 'true'"));
  EXPECT_TRUE(browser.waitUntil("document.getElementById('header').textContent === 'Limited: Home plan is at 5 %'"))
      << browser.run("return document.getElementById('header').textContent;");
  browser.run("location.hash = '#plans';");
  ASSERT_TRUE(browser.waitUntil("!!document.querySelector('#plan-cards .plan .limiting')"));
  EXPECT_EQ(browser.run("return document.querySelector('#plan-cards .plan .limiting').textContent;"),
            "Limiting Home plan is at 5 %Allow until reset");
  EXPECT_TRUE(browser.run("return document.querySelector('#plan-cards .plan dl').textContent;")
                  .get<std::string>()
                  .find("Daily budget") != std::string::npos);
  browser.resize(1280, 900);
  browser.run("document.getElementById('toast').hidden = true; window.scrollTo(0, 0);");
  EXPECT_TRUE(browser.screenshot(artifacts_ / "plan-limiting-1280x900.png"));

  browser.run("document.querySelector('#plan-cards .plan .limiting button').click();");
  EXPECT_TRUE(waitFor([&] { return slurp(home_ / "config.json").find("limitLiftedUntil") != std::string::npos; }, 30s));
  EXPECT_TRUE(browser.waitUntil("!document.querySelector('#plan-cards .plan .limiting') && "
                                "document.querySelector('#plan-cards .plan').textContent.includes('lifted until the reset')"));
  browser.run("document.getElementById('toast').hidden = true; window.scrollTo(0, 0);");
  EXPECT_TRUE(browser.screenshot(artifacts_ / "plan-allowed-1280x900.png"));
}

}  // namespace
}  // namespace vantry::e2e
