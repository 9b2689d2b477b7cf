// The start report's lines from the facts the companion gathers: what it says of the
// networks (with or without NetworkManager) and of a usage tool that cannot run.
#include <gtest/gtest.h>

#include <algorithm>

#include "companion/StartReport.hpp"

namespace vantry {
namespace {

// Picks out the report line that begins with a prefix, so the tests can fill a StartFacts, render
// it through StartReport::lines and compare one whole line wherever it stands in the report. The
// first match wins. With no match the result is an empty string, which equals none of the expected
// texts, so a line that is absent fails the comparison instead of dereferencing the end iterator.
std::string lineStarting(const std::vector<std::string>& lines, const std::string& start) {
  const auto found = std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(start); });
  return found == lines.end() ? std::string() : *found;
}

TEST(StartReportTest, TheNetworksLineSaysWhatDetectionIsMissingAndWhatThatMeans) {
  // Both start from the same flags and an empty identity. One then gets a Wi-Fi name and an
  // interface, the other an interface alone, which is the name the advice without NetworkManager
  // has to use: `vantry network limit eth0`.
  NetworkCondition home{true, false, false, {}}, unnamed{true, false, false, {}};
  home.identity.wifiName = "Home";
  home.identity.interfaceName = "wlan0";
  unnamed.identity.interfaceName = "eth0";
  // Value-initialised, so it holds no name to suggest; the advice then shows the placeholder NAME.
  const NetworkCondition offline{};
  struct Case {
    const char* name;
    bool networkManager;
    NetworkCondition network;
    std::string expected;
  } cases[] = {
      {"NetworkManager, named", true, home,
       "Networks: NetworkManager tells metered connections and phone hotspots apart; the current network is "
       "Wi-Fi Home, interface wlan0."},
      {"NetworkManager, offline", true, offline,
       "Networks: NetworkManager tells metered connections and phone hotspots apart; no network is up now."},
      {"no NetworkManager", false, unnamed,
       "Networks: no NetworkManager answers, so no network is known to be metered or a phone hotspot and none "
       "switches limits on by itself; switch them on with `vantry limits on`, or mark this network by its "
       "interface: `vantry network limit eth0`."},
      {"no NetworkManager, offline", false, offline,
       "Networks: no NetworkManager answers, so no network is known to be metered or a phone hotspot and none "
       "switches limits on by itself; switch them on with `vantry limits on`, or mark a network by its "
       "interface: `vantry network limit NAME`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartFacts facts;
    facts.networkManager = c.networkManager;
    facts.network = c.network;
    EXPECT_EQ(lineStarting(StartReport::lines(facts), "Networks: "), c.expected);
  }
}

// Regression: a companion replaying a recorded log said the usage tool counted every
// process's traffic.
TEST(StartReportTest, TheCountingLineSaysWhereUsageComesFrom) {
  struct Case {
    const char* name;
    // Absent means the usage comes from the tool. A value takes precedence over both flags below:
    // the last two cases leave them true and still expect "replayed" and "off".
    std::optional<std::string> otherSource;
    bool usageToolRuns;
    bool countsEveryone;
    std::string expected;
  } cases[] = {
      {"the tool with its capabilities", std::nullopt, true, true,
       "Counting: on: /usr/bin/vantry-usage counts every process's traffic."},
      {"the tool missing", std::nullopt, false, true,
       "Counting: off: the usage tool /usr/bin/vantry-usage is missing; nothing is counted until it is there."},
      {"a recorded log", "/home/me/usage.csv", true, true,
       "Counting: replayed: the usage comes from the recorded log /home/me/usage.csv; the usage tool is not run."},
      {"nothing", "none", true, true, "Counting: off: --source none; nothing is counted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartFacts facts;
    // Set in every case, also where the expected line must not claim that this tool counts
    // anything.
    facts.usageTool = "/usr/bin/vantry-usage";
    facts.otherSource = c.otherSource;
    facts.usageToolRuns = c.usageToolRuns;
    facts.countsEveryone = c.countsEveryone;
    EXPECT_EQ(lineStarting(StartReport::lines(facts), "Counting: "), c.expected);
  }
}

}  // namespace
}  // namespace vantry
