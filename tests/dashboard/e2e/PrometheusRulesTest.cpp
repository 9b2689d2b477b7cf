// The Prometheus rules shipped for a household, checked by promtool and tested by it on
// what two real companions serve: each companion runs with its metrics endpoint on an
// address of its own (127.0.0.2 and 127.0.0.3) over TLS with a token, as the household's
// machines would; what they serve in three states (counting, then degraded once their
// recorded usage ran out, then the second one stopped) becomes promtool's input series.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>

#include "dashboard/e2e/EndToEnd.hpp"

namespace vantry::e2e {
namespace {

constexpr std::uint64_t kRecordedBytes = 691800;  // the log's three counted blocks
constexpr const char* kToken = "household-token-0123456789abcdef";
const fs::path kRules = fs::path(VANTRY_SOURCE_DIR) / "contrib" / "prometheus" / "vantry-rules.yml";

// The status stays -1 when the command could not be started or did not exit by itself, so a caller
// that compares with 0 treats both as failure.
struct Outcome {
  int status = -1;
  std::string said;
};

// Standard error is folded into the output, so a failing tool's complaint ends up in the assertion
// message. The redirection applies to the last command only if the string holds several.
Outcome run(const std::string& command) {
  Outcome outcome;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) outcome.said += buffer;
  // The pipe is closed only after it was read to its end, so the command can finish writing before
  // its status is taken. If popen failed, the -1 used here does not count as a normal exit and
  // becomes the outcome's status.
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// One scrape: every sample by its series text ("name{labels}"), as the endpoint wrote it.
using Samples = std::map<std::string, double>;

// Gives no value when the connection or the TLS check fails or the answer is not 200. The polling
// loops take that as "not yet", and the check after the second companion's stop expects it.
std::optional<Samples> scrape(const std::string& host, int port, const fs::path& certificate) {
  httplib::SSLClient client(host, port);
  // The certificate is self-signed, so the same file serves as the authority the client checks it
  // against.
  client.set_ca_cert_path(certificate.c_str());
  client.enable_server_certificate_verification(true);
  const auto answer = client.Get("/metrics", {{"Authorization", std::string("Bearer ") + kToken}});
  if (!answer || answer->status != 200) return std::nullopt;
  Samples samples;
  std::istringstream lines(answer->body);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    // Label values may hold spaces, so the split is at the last one: x{name="My App"} 5 gives the
    // key x{name="My App"} and the value 5. This relies on lines that carry no timestamp after the
    // value.
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// The series text with the labels Prometheus adds to every scraped sample.
std::string withTarget(const std::string& series, const std::string& instance) {
  const std::string target = "instance=\"" + instance + "\",job=\"vantry\"";
  const auto brace = series.find('{');
  if (brace == std::string::npos) return series + "{" + target + "}";
  return series.substr(0, brace + 1) + target + "," + series.substr(brace + 1);
}

// Seventeen significant digits bring a double back unchanged when it is read again, so promtool
// gets the very values the expectations are worked out from. The text can look odd: 3.8 is written
// as 3.7999999999999998.
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A label's value in a series text; empty when it has none.
std::string label(const std::string& series, const std::string& name) {
  // The value is taken as raw text between the quotes. A label that is missing and one that is
  // empty give the same result, so callers compare with the value they want.
  const std::regex pattern(name + "=\"([^\"]*)\"");
  std::smatch match;
  return std::regex_search(series, match, pattern) ? match[1].str() : "";
}

// One household machine and what was scraped from it. The companion is held by pointer because the
// home has to be configured before the process is started in it.
struct Machine {
  Machine(fs::path home, std::string host, double corrected)
      : home(std::move(home)), host(std::move(host)), corrected(corrected) {}

  fs::path home;
  std::string host;
  double corrected = 0;  // GB the plan's current cycle has used, as its correction says
  std::unique_ptr<Companion> companion;
  int port = 0;
  // The host and port as Prometheus would name the target. It is empty until the companion has
  // reported its port, and the input series and expectations are built from it.
  std::string instance;
  // The two scrapes kept for promtool: the first taken when the whole log was counted, the second
  // when the companion first reported itself degraded.
  Samples counting, degraded;
};

TEST(PrometheusRulesTest, TheShippedRulesHoldOnWhatTwoCompanionsServe) {
  // The rules are checked by themselves first, so a mistake in them shows up before the slow part
  // with the companions begins.
  const Outcome checked = run("/usr/bin/promtool check rules " + kRules.string());
  ASSERT_EQ(checked.status, 0) << checked.said;

  // The process id keeps runs at the same time apart, and the removal clears what an earlier run
  // with the same id may have left.
  const fs::path root = fs::temp_directory_path() / ("vantry-rules-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path certificate = root / "cert.pem", key = root / "key.pem", token = root / "token";
  std::ofstream(token) << kToken << "\n";
  fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
  // One certificate covers both companions, so it names both addresses: the client compares the
  // host it connects to with them. The key is left without a passphrase so that nothing has to be
  // typed.
  const Outcome made = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                           "-subj /CN=vantry-household -addext subjectAltName=IP:127.0.0.2,IP:127.0.0.3 -keyout " +
                           key.string() + " -out " + certificate.string());
  ASSERT_EQ(made.status, 0) << made.said;

  // Against the cap of 10, the corrections are 55 % and 38 % alone but 9.3 of 10, or 93 %,
  // together. That is what lets the household alert fire while the alert for a single machine
  // stays silent; new numbers must keep both true.
  Machine machines[2] = {{root / "laptop", "127.0.0.2", 5.5}, {root / "desktop", "127.0.0.3", 3.8}};
  const fs::path log = fs::path(VANTRY_FIXTURES) / "dashboard-log.csv";
  for (Machine& machine : machines) {
    fs::create_directories(machine.home);
    vantryOutput(machine.home, {"plan", "add", "Home", "--cap", "10", "--wifi", "HomeNet"});
    vantryOutput(machine.home, {"plan", "correct", "Home", number(machine.corrected)});
    // Port 0 lets the system choose a free port. The chosen one is read further down from the
    // companion's own message.
    vantryOutput(machine.home, {"config", "set", "metricsAddress", machine.host + ":0"});
    vantryOutput(machine.home, {"config", "set", "metricsTokenFile", token.string()});
    vantryOutput(machine.home, {"config", "set", "metricsCertFile", certificate.string()});
    vantryOutput(machine.home, {"config", "set", "metricsKeyFile", key.string()});
    // Both companions are started before either is waited for, so they work through the log side
    // by side. The flag makes all their counted bytes limited ones, which the totals below depend
    // on.
    machine.companion = std::make_unique<Companion>(machine.home, log, std::vector<std::string>{"--limits-on"});
  }
  const std::regex served("served on https://([0-9.]+):([0-9]+)/metrics");
  for (Machine& machine : machines) {
    // The match points into the text it was found in, so that text is kept.
    std::string said;
    std::smatch match;
    ASSERT_TRUE(waitFor([&] {
      said = machine.companion->errors();
      return std::regex_search(said, match, served);
    }, 30s)) << machine.companion->errors();
    machine.port = std::stoi(match[2].str());
    machine.instance = machine.host + ":" + std::to_string(machine.port);
    // The scrape waits for the last recorded byte, because the counters would otherwise still be
    // growing and the first segment would hold a partial count.
    ASSERT_TRUE(waitFor([&] { return machine.companion->meteredBytes() == kRecordedBytes; }, 60s))
        << machine.companion->errors();
    const auto counting = scrape(machine.host, machine.port, certificate);
    ASSERT_TRUE(counting) << machine.companion->errors();
    machine.counting = *counting;
    ASSERT_EQ(machine.counting.at("vantry_counting_degraded"), 0) << "scraped while its usage still came in";
  }
  // The recorded usage has run out: once no sample came for a while, each companion says
  // its counting is degraded.
  for (Machine& machine : machines) {
    // The scrape that shows the degraded state is itself the one kept, so the stored samples and
    // the condition cannot come from different moments. A failed scrape just leads to another try.
    ASSERT_TRUE(waitFor([&] {
      const auto samples = scrape(machine.host, machine.port, certificate);
      if (!samples || samples->at("vantry_counting_degraded") != 1) return false;
      machine.degraded = *samples;
      return true;
    }, 90s)) << machine.companion->errors();
  }
  // This has to come after the second machine's degraded samples were stored, since it cannot be
  // scraped any more.
  EXPECT_EQ(machines[1].companion->stop(), 0);
  EXPECT_FALSE(scrape(machines[1].host, machines[1].port, certificate)) << "a stopped companion answers nothing";

  // Three segments of ten one-minute samples: counting (the counters start at 0 with the
  // companion), degraded, and the second machine stopped (its target down).
  nlohmann::json series = nlohmann::json::array();
  // The segments cover minutes 0 to 9, 10 to 19 and 20 to 29. The evaluation times below (9m, 19m,
  // 29m) are the last minute of each, so a change of length here moves them too.
  for (int m = 0; m < 2; ++m) {
    const Machine& machine = machines[m];
    for (const auto& [name, counting] : machine.counting) {
      const bool counter = name.starts_with("vantry_app_bytes_total");
      // A series of the first scrape that is gone from the second makes this throw and fails the
      // test.
      const double degraded = machine.degraded.at(name);
      // Prometheus sees an increase only between two samples. With a leading 0 a counter of 500
      // reads "0 500 500 ...", a rise of 500; beginning at 500 it would show no rise at all.
      // Gauges simply hold their value.
      std::string values = counter ? "0" : number(counting);
      for (int i = 1; i < 10; ++i) values += " " + number(counting);
      for (int i = 0; i < 10; ++i) values += " " + number(degraded);
      // In promtool's notation an underscore is a minute without a sample, which is what a stopped
      // target leaves behind.
      for (int i = 0; i < 10; ++i) values += m == 0 ? " " + number(degraded) : " _";
      series.push_back({{"series", withTarget(name, machine.instance)}, {"values", values}});
    }
    std::string up;
    // Prometheus writes this series itself for every target, so it is not among the scraped
    // samples and is made here: 1 throughout for the first machine, 0 from minute 20 for the
    // second.
    for (int i = 0; i < 30; ++i) up += (i == 0 ? "" : " ") + std::string(m == 1 && i >= 20 ? "0" : "1");
    series.push_back({{"series", "up{instance=\"" + machine.instance + "\",job=\"vantry\"}"}, {"values", up}});
  }

  // What the rules should make of it, worked out from the same samples.
  nlohmann::json expressions = nlohmann::json::array();
  double household = 0, cap = 0;
  nlohmann::json machineRatios = nlohmann::json::array();
  for (const Machine& machine : machines) {
    for (const auto& [name, value] : machine.counting) {
      if (!name.starts_with("vantry_plan_used_bytes")) continue;
      // The cap is looked up under the same labels as the usage by exchanging only the metric
      // name, so the rest of the text must match exactly. A plan without a cap series makes the
      // lookup throw.
      const std::string capSeries = "vantry_plan_cap_bytes" + name.substr(std::string("vantry_plan_used_bytes").size());
      household += value;
      // Usage is added up over the machines but the cap is not: both describe the same plan of 10,
      // so the largest is taken, where a sum would give 20 and halve the ratio.
      cap = std::max(cap, machine.counting.at(capSeries));
      ASSERT_EQ(label(name, "counted_by"), "machine");
      machineRatios.push_back({{"labels", withTarget("instance_plan:vantry_plan_used:ratio" +
                                                     name.substr(std::string("vantry_plan_used_bytes").size()),
                                                     machine.instance)},
                               {"value", value / machine.counting.at(capSeries)}});
    }
  }
  // Stops the test before the division by the cap below.
  ASSERT_GT(cap, 0);
  ASSERT_GE(household / cap, 0.9) << "the two corrections together pass 90 %";
  // The brace depth matters: nlohmann turns a list of pairs that each start with a string into an
  // object, and the extra outer pair makes the array of samples promtool expects.
  expressions.push_back({{"expr", "plan:vantry_plan_used_bytes:household"}, {"eval_time", "9m"},
                         {"exp_samples", {{{"labels", "plan:vantry_plan_used_bytes:household{name=\"Home\"}"},
                                           {"value", household}}}}});
  expressions.push_back({{"expr", "plan:vantry_plan_used:ratio"}, {"eval_time", "9m"},
                         {"exp_samples", {{{"labels", "plan:vantry_plan_used:ratio{name=\"Home\"}"},
                                           {"value", household / cap}}}}});
  expressions.push_back({{"expr", "instance_plan:vantry_plan_used:ratio"}, {"eval_time", "9m"},
                         {"exp_samples", machineRatios}});
  // Each application's bytes on the limited network over the day, added up over the
  // machines, and each machine's.
  std::map<std::pair<std::string, std::string>, double> perApp;
  nlohmann::json perMachine = nlohmann::json::array();
  for (const Machine& machine : machines) {
    double total = 0;
    for (const auto& [name, value] : machine.degraded) {
      if (!name.starts_with("vantry_app_bytes_total") || label(name, "limited") != "true") continue;
      perApp[{label(name, "app_id"), label(name, "name")}] += value;
      total += value;
    }
    // Comparing doubles for equality is sound here, as whole numbers of this size are held
    // exactly.
    EXPECT_EQ(total, static_cast<double>(kRecordedBytes)) << "with limits on every byte counted is limited";
    perMachine.push_back({{"labels", "instance:vantry_limited_bytes:increase1d{instance=\"" + machine.instance + "\"}"},
                          {"value", total}});
  }
  nlohmann::json appSamples = nlohmann::json::array();
  for (const auto& [app, bytes] : perApp) {
    // The expression asked of promtool keeps only values above 0, so an application without bytes
    // must not be expected either.
    if (bytes == 0) continue;
    appSamples.push_back({{"labels", "app:vantry_app_limited_bytes:increase1d{app_id=\"" + app.first + "\",name=\"" +
                                         app.second + "\"}"},
                          {"value", bytes}});
  }
  expressions.push_back({{"expr", "app:vantry_app_limited_bytes:increase1d > 0"}, {"eval_time", "19m"},
                         {"exp_samples", appSamples}});
  expressions.push_back({{"expr", "instance:vantry_limited_bytes:increase1d"}, {"eval_time", "19m"},
                         {"exp_samples", perMachine}});

  const nlohmann::json planAt90 = {
      {"exp_labels", {{"name", "Home"}, {"severity", "critical"}}},
      {"exp_annotations",
       {{"summary", "Home is past 90 % of its cap"},
        {"description", "The household has used 90 % or more of the plan Home in this cycle."}}}};
  // The instance holds a port that differs from run to run, so labels and texts are put together
  // from the machine.
  const auto degradedOn = [](const Machine& machine) {
    return nlohmann::json{
        {"exp_labels", {{"instance", machine.instance}, {"job", "vantry"}, {"severity", "warning"}}},
        {"exp_annotations",
         {{"summary", machine.instance + " is not counting every byte"},
          {"description", "The companion on " + machine.instance + " says its sampling is stalled or its usage store fails."}}}};
  };
  const nlohmann::json none = nlohmann::json::array();
  // At 93 % only the 90 % alert is expected; the 75 % and 50 % ones stay silent though their marks
  // are passed too. Degradation starts at minute 10, so it is 2 minutes old at 12m and 9 minutes
  // old at 19m. The second target goes down at minute 20 and is reported at 29m, when its degraded
  // alert is gone because its samples ended.
  nlohmann::json alerts = nlohmann::json::array({
      {{"eval_time", "9m"}, {"alertname", "VantryPlanAt90Percent"}, {"exp_alerts", {planAt90}}},
      {{"eval_time", "9m"}, {"alertname", "VantryPlanAt75Percent"}, {"exp_alerts", none}},
      {{"eval_time", "9m"}, {"alertname", "VantryPlanAt50Percent"}, {"exp_alerts", none}},
      {{"eval_time", "9m"}, {"alertname", "VantryMachinePlanAt90Percent"}, {"exp_alerts", none}},
      {{"eval_time", "9m"}, {"alertname", "VantryCountingDegraded"}, {"exp_alerts", none}},
      {{"eval_time", "12m"}, {"alertname", "VantryCountingDegraded"}, {"exp_alerts", none}},  // not yet 5 minutes
      {{"eval_time", "19m"}, {"alertname", "VantryCountingDegraded"},
       {"exp_alerts", {degradedOn(machines[0]), degradedOn(machines[1])}}},
      {{"eval_time", "19m"}, {"alertname", "VantryCompanionDown"}, {"exp_alerts", none}},
      {{"eval_time", "29m"}, {"alertname", "VantryCompanionDown"},
       {"exp_alerts",
        {{{"exp_labels", {{"instance", machines[1].instance}, {"job", "vantry"}, {"severity", "warning"}}},
          {"exp_annotations", {{"summary", machines[1].instance + " has not answered a scrape for 5 minutes"}}}}}}},
      {{"eval_time", "29m"}, {"alertname", "VantryCountingDegraded"}, {"exp_alerts", {degradedOn(machines[0])}}},
  });

  // JSON is YAML: promtool reads the test as written here.
  const nlohmann::json test = {
      {"rule_files", {kRules.string()}},
      {"evaluation_interval", "1m"},
      {"tests", {{{"interval", "1m"}, {"input_series", series}, {"promql_expr_test", expressions},
                  {"alert_rule_test", alerts}}}}};
  const fs::path testFile = root / "household-test.yml";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // promtool opens it.
  std::ofstream(testFile) << test.dump(2) << "\n";
  const Outcome tested = run("/usr/bin/promtool test rules " + testFile.string());
  EXPECT_EQ(tested.status, 0) << tested.said << "\n" << slurp(testFile);

  EXPECT_EQ(machines[0].companion->stop(), 0);
  // After a failure the folder stays, with the generated test and both homes to look into.
  if (!HasFailure()) fs::remove_all(root);
}

TEST(HouseholdMetricsTest, ACompanionWithoutATokenSaysWhyAndListensOnlyOnLoopback) {
  const fs::path home = fs::temp_directory_path() / ("vantry-no-token-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  // A port on 127.0.0.2 that was free a moment ago.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  // The port stays 0 from the initialisation, which asks the system to pick a free one;
  // getsockname then writes the choice back into the same structure.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7f000002);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  const int port = ntohs(address.sin_port);
  // The port is still 0 if the bind did not work.
  ASSERT_GT(port, 0);
  // A definite port is needed here, unlike port 0 in the test above: the companion is expected not
  // to listen, so it would never announce a chosen one to connect to.
  vantryOutput(home, {"config", "set", "metricsAddress", "127.0.0.2:" + std::to_string(port)});
  Companion companion(home, fs::path(VANTRY_FIXTURES) / "dashboard-log.csv");
  ASSERT_TRUE(companion.url()) << companion.errors() << "the loopback dashboard stays";
  EXPECT_TRUE(waitFor([&] { return companion.errors().find("it needs a token") != std::string::npos; }, 30s))
      << companion.errors();
  EXPECT_NE(companion.errors().find("/metrics is not served on 127.0.0.2:" + std::to_string(port)), std::string::npos)
      << companion.errors();
  httplib::Client client("127.0.0.2", port);
  // The result is false only when no HTTP answer came at all. A refusal such as 401 would count as
  // an answer and fail this check.
  EXPECT_FALSE(client.Get("/metrics")) << "nothing listens on the named address";
  httplib::Client dashboard("127.0.0.1", companion.port());
  const auto metrics = dashboard.Get("/metrics", {{"Authorization", "Bearer " + companion.token()}});
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(companion.stop(), 0);
  fs::remove_all(home);
}

}  // namespace
}  // namespace vantry::e2e
