// `vantry plan list`: each plan with its current cycle's figures and whether its network
// is the one in use. NetworkManager is stood in for on a private bus, and the program runs
// in a namespace whose default route leaves by the stand-in's Wi-Fi link.
#include <nlohmann/json.hpp>

#include "NetworkManagerMock.hpp"
#include "PrivateBus.hpp"
#include "TestNamespace.hpp"
#include "VantryProgram.hpp"

namespace vantry::testing {
namespace {

class PlanStatusTest : public VantryHome {};

TEST_F(PlanStatusTest, ListShowsUsedCapPercentResetAndTheCurrentNetwork) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (auto missing = privateBusMissing()) GTEST_SKIP() << *missing;
  const auto python = dbusmockPython();
  if (!python) GTEST_SKIP() << "python3-dbusmock is not installed";
  PrivateBus bus;
  NetworkManagerMock nm(bus, *python);
  TestNamespace ns;
  routeDefaultVia(ns, "vtd0");
  nm.joinWiFi("vtd0", "Home Net");
  program_ = TestNamespace::ipProgram();
  const auto vantry = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"netns", "exec", ns.name(), kVantryProgram.string()});
    return VantryHome::vantry(std::move(args));
  };
  ASSERT_EQ(vantry({"plan", "add", "Phone", "--cap", "20", "--wifi", "Phone AP", "--reset-day", "5"}).status, 0);
  ASSERT_EQ(vantry({"plan", "add", "Home", "--cap", "200", "--wifi", "Home Net"}).status, 0);
  ASSERT_EQ(vantry({"plan", "correct", "Phone", "7.5"}).status, 0);

  const auto listed = vantry({"plan", "list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto plans = nlohmann::json::parse(listed.out)["plans"];
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0]["name"], "Phone");
  EXPECT_EQ(plans[0]["usedBytes"], 7'500'000'000u);
  EXPECT_EQ(plans[0]["capBytes"], 20'000'000'000u);
  EXPECT_EQ(plans[0]["percent"], 37);
  // The same figure under its platform-neutral name and under the key earlier versions wrote.
  EXPECT_EQ(plans[0]["thisComputerBytes"], 0);
  EXPECT_EQ(plans[0]["macBytes"], plans[0]["thisComputerBytes"]);
  EXPECT_EQ(plans[0]["isCurrent"], false);
  EXPECT_TRUE(plans[0]["cycleStart"].get<std::string>().ends_with("-05")) << plans[0];
  EXPECT_GE(plans[0]["daysUntilReset"], 1);
  EXPECT_LE(plans[0]["daysUntilReset"], 31);
  EXPECT_EQ(plans[1]["name"], "Home");
  EXPECT_EQ(plans[1]["usedBytes"], 0);
  EXPECT_EQ(plans[1]["percent"], 0);
  EXPECT_EQ(plans[1]["isCurrent"], true);
  EXPECT_TRUE(plans[1]["cycleStart"].get<std::string>().ends_with("-01")) << plans[1];

  const auto text = vantry({"plan", "list"});
  EXPECT_NE(text.out.find("7.5 GB of 20.0 GB (37%)"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("(current network)"), text.out.rfind("(current network)")) << "only one is current";
  EXPECT_NE(text.out.find("Wi-Fi \"Home Net\"  (current network)"), std::string::npos) << text.out;
}

TEST_F(PlanStatusTest, ListWithoutPlansSaysSo) {
  const auto text = vantry({"plan", "list"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "No data plans yet.\n");
  EXPECT_EQ(nlohmann::json::parse(vantry({"plan", "list", "--json"}).out)["plans"], nlohmann::json::array());
}

}  // namespace
}  // namespace vantry::testing
