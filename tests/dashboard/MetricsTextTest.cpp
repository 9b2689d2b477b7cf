// The /metrics text by Prometheus' rules: Debian's promtool accepts it, every reason
// limits can be on for is a label value, and byte counters only ever grow.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "dashboard/MetricsText.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;

// promtool's verdict on `text`: its exit status and what it said.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  // The process id in the name keeps test processes that run at the same time from writing to each
  // other's file.
  const fs::path file = fs::temp_directory_path() / ("vantry-metrics-" + std::to_string(getpid()) + ".txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << text;
  // A pipe opened for reading carries only standard output, so standard error is joined to it to
  // catch promtool's complaints too.
  const std::string command = "/usr/bin/promtool check metrics < " + file.string() + " 2>&1";
  std::string said;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "cannot run promtool"};
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
  // Closing the pipe waits for the shell and returns its wait status, which still has to be
  // unpacked into an exit code.
  const int status = ::pclose(pipe);
  fs::remove(file);
  // A command ended by a signal has no exit code and gives -1. If promtool is not installed, the
  // shell itself normally starts and exits with 127, so the caller sees that and the shell's
  // message.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

TEST(MetricsTextTest, PromtoolAcceptsTheTextWithOddNamesAndEveryFamily) {
  SampleCounters counters;
  counters.add({{"proc:we\"ird", "line\nbreak\\", 1000, 100}, {"org.example.Viewer", "Viewer", 5, 0}}, false);
  counters.add({{"proc:we\"ird", "line\nbreak\\", 300, 30}}, true);
  MetricsInputs inputs;
  inputs.apps = counters.totals();
  inputs.plans.push_back(PlanUsage(DataPlan("P1", "Home \"Wi-Fi\"", 100, 1, PlanAttachment::wifi("Home")),
                                   PlanCycle(Date(0), Date(86400)), 42, 42, 0, {}, std::nullopt, true, 3, 0));
  inputs.enforcing = true;
  inputs.reason = RestrictionReason::userMarked;
  const std::string text = metricsText(inputs);
  // The cap of 100 is 100000000000 bytes. Less the 42 used and divided by 3, that is
  // 33333333319.33, and the text carries the whole bytes only.
  EXPECT_NE(text.find("vantry_plan_daily_budget_bytes{plan_id=\"P1\",name=\"Home \\\"Wi-Fi\\\"\"} 33333333319"),
            std::string::npos)
      << text;
  const auto [status, said] = promtoolCheck(text);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "") << "no lint remarks either";
}

// Regression: a network the user marked as limited had no reason label, so limits on for
// that reason showed no reason at all.
TEST(MetricsTextTest, EachReasonIsOneLabelValueAndOnlyTheReasonInForceIsOne) {
  struct Case {
    bool enforcing;
    std::optional<RestrictionReason> reason;
    const char* one;  // the label value at 1, or none
  } cases[] = {
      {true, RestrictionReason::lowDataMode, "lowDataMode"}, {true, RestrictionReason::hotspot, "hotspot"},
      {true, RestrictionReason::manual, "manual"},           {true, RestrictionReason::userMarked, "userMarked"},
      {true, RestrictionReason::planLimit, "planLimit"},     {false, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.one ? c.one : "off");
    MetricsInputs inputs;
    inputs.enforcing = c.enforcing;
    inputs.reason = c.reason;
    const std::string text = metricsText(inputs);
    for (const char* value : {"lowDataMode", "hotspot", "manual", "userMarked", "planLimit"}) {
      // The search text ends just before the sample's value, so the value starts at the match plus
      // this length.
      const std::string line = std::string("vantry_limits_reason{reason=\"") + value + "\"} ";
      const auto at = text.find(line);
      // This must stop the test on a miss, because the lines below calculate positions from the
      // match.
      ASSERT_NE(at, std::string::npos) << value;
      EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "one line per value";
      // The null check comes first because a string cannot be built from a null pointer. Building
      // one makes the comparison go by text, not by address.
      const bool isOne = c.one && std::string(c.one) == value;
      // Taking the line break along makes the value exact: 10 would not pass for 1.
      EXPECT_EQ(text.substr(at + line.size(), 2), isOne ? "1\n" : "0\n") << value;
    }
  }
}

TEST(SampleCountersTest, CountersAddUpBlocksByDirectionAndLimitedAndKeepTheFirstName) {
  SampleCounters counters;
  counters.add({{"proc:b", "b", 10, 1}, {"proc:a", "a", 7, 0}}, false);
  counters.add({{"proc:b", "b renamed", 20, 2}}, true);
  // An empty block adds no application and leaves the totals as they were.
  counters.add({}, true);
  const auto totals = counters.totals();
  ASSERT_EQ(totals.size(), 2u);
  // The totals come back in order of id, although proc:b was added first.
  EXPECT_EQ(totals[0].id, "proc:a");
  EXPECT_EQ(totals[1].id, "proc:b");
  EXPECT_EQ(totals[1].name, "b") << "a new name would start new series";
  TrafficCell expected;
  expected.add(10, 1, false);
  expected.add(20, 2, true);
  EXPECT_EQ(totals[1].bytes, expected);
}

}  // namespace
}  // namespace vantry
