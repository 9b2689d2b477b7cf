// Debian's prometheus on loopback scrapes two companions (two homes, two ports) with each
// one's token; a PromQL sum over their byte counters equals what their reports say.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tools/dashboard/e2e/EndToEnd.hpp"

namespace vantry::e2e {
namespace {

// Replays the same log in two companions with separate homes and adds up the week's bytes from
// their reports once both have counted everything. It then writes a configuration with one job per
// companion and starts Prometheus, in that order because the ports and token files are there only
// when the companions listen. The companions keep running until the last query has been answered.
constexpr std::uint64_t kRecordedBytes = 691800;  // the log's three counted blocks

// Any failure gives nullopt, including an empty result before the first scrape. Compared with a
// number that is simply false, so waitFor keeps asking. Just the first series is read; its value
// is a pair of time and number, the number written as text.
std::optional<double> query(int port, const std::string& promql) {
  httplib::Client client("127.0.0.1", port);
  auto result = client.Get("/api/v1/query?query=" + httplib::detail::encode_query_param(promql));
  if (!result || result->status != 200) return std::nullopt;
  const auto answer = nlohmann::json::parse(result->body, nullptr, false);
  if (answer.is_discarded() || answer["status"] != "success" || answer["data"]["result"].empty()) return std::nullopt;
  return std::stod(answer["data"]["result"][0]["value"][1].get<std::string>());
}

TEST(PrometheusScrapeTest, SumOfTheScrapedCountersEqualsTheReports) {
  const fs::path root = fs::temp_directory_path() / ("vantry-prometheus-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path homes[2] = {root / "first", root / "second"};
  for (const auto& home : homes) fs::create_directories(home);

  const fs::path log = fs::path(VANTRY_FIXTURES) / "dashboard-log.csv";
  Companion first(homes[0], log), second(homes[1], log);
  Companion* companions[2] = {&first, &second};
  std::uint64_t reported = 0;
  std::string targets;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(companions[i]->url()) << companions[i]->errors();
    ASSERT_TRUE(waitFor([&] { return companions[i]->meteredBytes() == kRecordedBytes; }, 60s)) << companions[i]->errors();
    const auto report = nlohmann::json::parse(vantryOutput(homes[i], {"report", "--json"}));
    reported += report["week"].get<std::uint64_t>();
    // Prometheus sends the content of credentials_file as a bearer token, so each job proves
    // itself to its own companion.
    targets += "  - job_name: companion" + std::to_string(i) +
               "\n    scrape_interval: 1s\n    authorization:\n      credentials_file: " +
               (homes[i] / "dashboard-token").string() + "\n    static_configs:\n      - targets: ['127.0.0.1:" +
               std::to_string(companions[i]->port()) + "']\n";
  }
  EXPECT_EQ(reported, 2 * kRecordedBytes);
  std::ofstream(root / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n"
                                         << targets;

  const int port = freePort();
  Child prometheus({"/usr/bin/prometheus", "--config.file=" + (root / "prometheus.yml").string(),
                    "--storage.tsdb.path=" + (root / "data").string(),
                    "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                   environmentWith({}), root / "prometheus.out", root / "prometheus.err");
  ASSERT_TRUE(prometheus.started());
  // up == 1 keeps the targets whose latest scrape worked, so the count reaches 2 when both do.
  EXPECT_TRUE(waitFor([&] { return query(port, "count(up == 1)") == 2.0; }, 90s)) << slurp(root / "prometheus.err");
  // The expected sum is 2 * 691800 = 1383600, a whole number that a double holds exactly, so == is
  // fine here.
  EXPECT_TRUE(waitFor([&] { return query(port, "sum(vantry_app_bytes_total)") == static_cast<double>(reported); }, 60s))
      << query(port, "sum(vantry_app_bytes_total)").value_or(-1);
  EXPECT_EQ(query(port, "sum(vantry_limits_on)"), 0.0);

  prometheus.signal(SIGTERM);
  prometheus.wait(30s);
  EXPECT_EQ(first.stop(), 0);
  EXPECT_EQ(second.stop(), 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vantry::e2e
