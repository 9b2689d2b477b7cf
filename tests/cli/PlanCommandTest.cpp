// `vantry plan`: plans on any connection, their limits and alert percents, the lift until
// the reset, and what `plan list` says of them.
#include <nlohmann/json.hpp>

#include "VantryProgram.hpp"

namespace vantry::testing {
namespace {

// Exercises data plans and per-program rules through the command line alone: one process changes
// the saved state, and a later one reads it back as JSON or text. Nothing is kept in memory
// between runs, so each check also shows that the change was stored. Within a test the order
// counts, because later steps build on the plans and rules that earlier ones left. Status 2 marks
// a request that is refused, such as a malformed value or a connection that already has a plan.
class PlanCommandTest : public VantryHome {
 protected:
  nlohmann::json planList() {
    const auto listed = vantry({"plan", "list", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Parsed without exceptions, so output that is not JSON gives a discarded value and not a
    // throw at this point.
    return nlohmann::json::parse(listed.out, nullptr, false);
  }
};

TEST_F(PlanCommandTest, PlansAttachToAnyConnectionAndCarryTheirLimits) {
  ASSERT_EQ(vantry({"plan", "add", "Phone", "--cap", "2", "--device", "usb", "--limit-at", "90", "--alerts", "80,60"}).status, 0);
  ASSERT_EQ(vantry({"plan", "add", "Van", "--cap", "3", "--connection", "Van modem", "--limit-when-ahead"}).status, 0);
  // The first plan was added with "usb" and this one says "usb-tethered". Both words mean the same
  // attachment, stored as usbEthernet, so the second plan is refused.
  const auto duplicate = vantry({"plan", "add", "Again", "--cap", "3", "--device", "usb-tethered"});
  EXPECT_EQ(duplicate.status, 2) << "one plan per connection";

  nlohmann::json plans = planList()["plans"];
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0]["attachment"], nlohmann::json::parse(R"({"type": "device", "value": "usbEthernet"})"));
  // Given as 80,60 and stored in ascending order.
  EXPECT_EQ(plans[0]["alertPercents"], nlohmann::json::parse("[60, 80]"));
  EXPECT_EQ(plans[0]["limitAtPercent"], 90);
  EXPECT_EQ(plans[1]["attachment"], nlohmann::json::parse(R"({"type": "connection", "value": "Van modem"})"));
  EXPECT_EQ(plans[1]["limitWhenAhead"], true);
  EXPECT_GT(plans[1]["dailyBudgetBytes"].get<std::uint64_t>(), 0u);

  // Edit changes only what it is given.
  ASSERT_EQ(vantry({"plan", "edit", "Van", "--limit-at", "75", "--limit-when-ahead", "off", "--device", "mobile"}).status, 0);
  plans = planList()["plans"];
  EXPECT_EQ(plans[1]["limitAtPercent"], 75);
  EXPECT_EQ(plans[1]["limitWhenAhead"], false);
  EXPECT_EQ(plans[1]["attachment"]["value"], "mobileBroadband");
  // The cap was not part of the edit and keeps its value: --cap 3 means 3 decimal gigabytes,
  // 3,000,000,000 bytes.
  EXPECT_EQ(plans[1]["capBytes"], 3'000'000'000u);
  // Uniqueness holds for edits as well as for additions.
  EXPECT_EQ(vantry({"plan", "edit", "Van", "--device", "usb"}).status, 2) << "the phone's plan has that one";

  // The lift lasts until the cycle's end, and can be taken back.
  const auto lifted = vantry({"plan", "allow", "Van"});
  ASSERT_EQ(lifted.status, 0) << lifted.err;
  EXPECT_NE(lifted.out.find("does not limit until its reset"), std::string::npos) << lifted.out;
  plans = planList()["plans"];
  // The lift is stored as a point in time, a number while it is in force and null once revoked.
  ASSERT_TRUE(plans[1]["limitLiftedUntil"].is_number());
  const auto text = vantry({"plan", "list"});
  EXPECT_NE(text.out.find("Its limit is lifted until"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("a day until the reset keeps it under the cap"), std::string::npos) << text.out;
  ASSERT_EQ(vantry({"plan", "allow", "Van", "--revoke"}).status, 0);
  EXPECT_TRUE(planList()["plans"][1]["limitLiftedUntil"].is_null());

  ASSERT_EQ(vantry({"plan", "edit", "Phone", "--limit-at", "off"}).status, 0);
  // Phone was added without --limit-when-ahead, so turning its percent limit off leaves it with no
  // limit at all.
  EXPECT_EQ(vantry({"plan", "allow", "Phone"}).status, 2) << "a plan that never limits has nothing to lift";
}

// Regression: in a new home, `plan list` failed ("cannot open the usage database ...;
// check that you may write to its folder") until something had been counted.
TEST_F(PlanCommandTest, ANewUsersPlansAreListedBeforeAnythingIsCounted) {
  // The XDG folders under HOME, where configuration and data are apart: env drops
  // VANTRY_HOME for these runs.
  const auto home = home_ / "new";
  fs::create_directories(home);
  // Kept before program_ is replaced on the next line, because env needs the real program's path
  // as an argument.
  const auto vantryCopy = program_.string();
  program_ = "/usr/bin/env";
  const auto newUser = [&](std::vector<std::string> args) {
    // The resulting command is env -u VANTRY_HOME HOME=<new> <program> <args>. Unsetting the
    // variable is what makes the program fall back to the folders under HOME.
    args.insert(args.begin(), {"-u", "VANTRY_HOME", "HOME=" + home.string(), vantryCopy});
    return vantry(args);
  };
  const auto added = newUser({"plan", "add", "Phone", "--cap", "10", "--device", "mobile", "--limit-at", "80"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find(", any mobile broadband modem, limits at 80 %"), std::string::npos) << added.out;
  const auto listed = newUser({"plan", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // A plan with nothing counted shows zero use against its cap, not an error.
  EXPECT_NE(listed.out.find("0 MB of 10.0 GB (0%)"), std::string::npos) << listed.out;
  // "none" is not a synonym for off here, and the message has to quote the rejected word.
  const auto wrong = newUser({"plan", "edit", "Phone", "--limit-at", "none"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("--limit-at is a percent from 1 to 100 or off, not \"none\""), std::string::npos)
      << wrong.err;
}

TEST_F(PlanCommandTest, ACycleAllowanceIsSavedShownAndRemoved) {
  // The rule asks for action "none" together with an allowance. The command succeeds, but it
  // changes the action to pause and says so on the error stream.
  const auto set = vantry({"rule", "proc:game", "none", "--cycle-allowance", "2GB"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "proc:game: Pause after 2 GB a cycle\n");
  EXPECT_NE(set.err.find("the action is now pause"), std::string::npos) << "an allowance needs an action that stops";
  auto config = nlohmann::json::parse(vantry({"config", "show"}).out);
  // Sizes are decimal: 2GB is saved as 2,000,000,000 bytes.
  EXPECT_EQ(config["rules"]["proc:game"]["cycleCapBytes"], 2'000'000'000u);

  // A bare 100 is read as megabytes, while the cycle allowance carries its own unit. The two
  // limits stand side by side in one rule.
  const auto both = vantry({"rule", "proc:game", "quit", "--allowance", "100", "--cycle-allowance", "1.5GB"});
  EXPECT_EQ(both.out, "proc:game: Quit after 100 MB or 1.5 GB a cycle\n") << both.err;
  ASSERT_EQ(vantry({"rule", "proc:game", "quit", "--cycle-allowance", "0"}).status, 0);
  config = nlohmann::json::parse(vantry({"config", "show"}).out);
  // An allowance of 0 removes the key altogether; it is not saved as a cap of zero bytes.
  EXPECT_FALSE(config["rules"]["proc:game"].contains("cycleCapBytes"));
  EXPECT_EQ(vantry({"rule", "proc:game", "quit", "--cycle-allowance", "lots"}).status, 2);
}

}  // namespace
}  // namespace vantry::testing
