// Debian's prometheus on loopback scrapes two companions (two homes, two ports) with each
// one's token; a PromQL sum over their byte counters equals what their reports say.
#include <gtest/gtest.h>

#include <unistd.h>

#include "dashboard/e2e/EndToEnd.hpp"
#include "store/SqliteConnection.hpp"
#include "store/UsageStore.hpp"
#include "support/Calendar.hpp"

namespace vantry::e2e {
namespace {

constexpr std::uint64_t kRecordedBytes = 691800;  // the log's three counted blocks

// Runs an instant query and returns the value of the first series in the result, so it suits
// expressions that yield a single one. An empty result gives no value, which is different from 0.
std::optional<double> query(int port, const std::string& promql) {
  httplib::Client client("127.0.0.1", port);
  auto result = client.Get("/api/v1/query?query=" + httplib::detail::encode_query_param(promql));
  if (!result || result->status != 200) return std::nullopt;
  // Parsing without exceptions lets a broken answer be handled like any other failed try.
  const auto answer = nlohmann::json::parse(result->body, nullptr, false);
  if (answer.is_discarded() || answer["status"] != "success" || answer["data"]["result"].empty()) return std::nullopt;
  // Prometheus gives a sample as a pair of timestamp and value, with the value as a string, hence
  // index 1 and the conversion.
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
    // The report and the later comparison need final numbers, so each companion must have counted
    // its whole log first.
    ASSERT_TRUE(waitFor([&] { return companions[i]->meteredBytes() == kRecordedBytes; }, 60s)) << companions[i]->errors();
    const auto report = nlohmann::json::parse(vantryOutput(homes[i], {"report", "--json"}));
    reported += report["week"].get<std::uint64_t>();
    // Each companion has a token of its own, so each gets its own job with its own credentials
    // file.
    targets += "  - job_name: companion" + std::to_string(i) +
               "\n    scrape_interval: 1s\n    authorization:\n      credentials_file: " +
               (homes[i] / "dashboard-token").string() + "\n    static_configs:\n      - targets: ['127.0.0.1:" +
               std::to_string(companions[i]->port()) + "']\n";
  }
  EXPECT_EQ(reported, 2 * kRecordedBytes);
  // The stream is a temporary and closes with the statement, so the configuration is fully written
  // before Prometheus starts.
  std::ofstream(root / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n"
                                         << targets;

  const int port = freePort();
  Child prometheus({"/usr/bin/prometheus", "--config.file=" + (root / "prometheus.yml").string(),
                    "--storage.tsdb.path=" + (root / "data").string(),
                    "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                   environmentWith({}), root / "prometheus.out", root / "prometheus.err");
  ASSERT_TRUE(prometheus.started());
  // Until a target is up the query has an empty result, and no value never equals 2, so the wait
  // simply goes on.
  EXPECT_TRUE(waitFor([&] { return query(port, "count(up == 1)") == 2.0; }, 90s)) << slurp(root / "prometheus.err");
  // Targets can be up before both counters have arrived, so the sum is polled as well: 691800 from
  // each companion makes 1383600.
  EXPECT_TRUE(waitFor([&] { return query(port, "sum(vantry_app_bytes_total)") == static_cast<double>(reported); }, 60s))
      << query(port, "sum(vantry_app_bytes_total)").value_or(-1);
  EXPECT_EQ(query(port, "sum(vantry_limits_on)"), 0.0);

  prometheus.signal(SIGTERM);
  prometheus.wait(30s);
  EXPECT_EQ(first.stop(), 0);
  EXPECT_EQ(second.stop(), 0);
  fs::remove_all(root);
}

// The companion's /metrics as Prometheus reads it: every vantry_app_bytes_total series and
// its value, and promtool's verdict on the whole text.
struct Scrape {
  // Keyed by the series text with its labels, so the same series can be found again in a later
  // scrape.
  std::map<std::string, double> counters;
  // Stays -1 when the scrape itself failed, so a check for 0 also catches a missing answer.
  int promtoolStatus = -1;
  std::string promtoolSaid;
};

Scrape scrape(Companion& companion, const fs::path& folder) {
  Scrape result;
  httplib::Client client("127.0.0.1", companion.port());
  auto answer = client.Get("/metrics", {{"Authorization", "Bearer " + companion.token()}});
  if (!answer || answer->status != 200) return result;
  std::istringstream lines(answer->body);
  std::string line;
  while (std::getline(lines, line)) {
    // The opening brace in the prefix leaves out the HELP and TYPE lines and any metric whose name
    // merely begins the same way.
    if (!line.starts_with("vantry_app_bytes_total{")) continue;
    const auto space = line.rfind(' ');
    result.counters[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  const fs::path text = folder / "metrics.txt";
  // The whole answer goes to promtool, not only the counters picked out above. The file is closed
  // at the end of this statement, before the command reads it.
  std::ofstream(text) << answer->body;
  FILE* pipe = ::popen(("/usr/bin/promtool check metrics < " + text.string() + " 2>&1").c_str(), "r");
  char buffer[512];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) result.promtoolSaid += buffer;
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  result.promtoolStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Regression: the byte counters summed the kept history, so they began at the whole
// history and fell when old hours aged out, which Prometheus reads as a reset.
TEST(PrometheusScrapeTest, ByteCountersStartAtZeroAndNeverFallWhenHistoryAgesOut) {
  const fs::path home = fs::temp_directory_path() / ("vantry-metrics-history-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  {
    // Ten past days of traffic of the same applications the log has.
    UsageStore store(home / "usage.sqlite");
    // The store lives only in this block, so it is closed before the companion starts on the same
    // home.
    const Calendar calendar = Calendar::current();
    const Date today = calendar.startOfDay(SystemClock().now());
    for (int day = 1; day <= 10; ++day) {
      // Noon keeps each entry inside its day even where the clocks change by an hour.
      const Date noon = *calendar.addingDays(today, -day) + 12 * 3600.0;
      // Together with the next call this is 52.1 million bytes a day, 521 million over the ten
      // days. Against the 691800 of the log, any history that slipped into the counters would be
      // plain to see.
      store.add(AppKey{"proc:firefox", "firefox", true, std::nullopt}, 40'000'000, 3'000'000, noon, day % 2 == 0);
      store.add(AppKey{"proc:apt", "apt", true, std::nullopt}, 9'000'000, 100'000, noon, false);
    }
  }
  Companion companion(home, fs::path(VANTRY_FIXTURES) / "dashboard-log.csv");
  ASSERT_TRUE(companion.url()) << companion.errors();
  ASSERT_TRUE(waitFor([&] { return companion.meteredBytes() == kRecordedBytes; }, 60s)) << companion.errors();

  const Scrape first = scrape(companion, home);
  EXPECT_EQ(first.promtoolStatus, 0) << first.promtoolSaid;
  double sum = 0;
  for (const auto& [series, value] : first.counters) sum += value;
  // Fails as soon as a counter includes anything from the stored days.
  EXPECT_EQ(sum, static_cast<double>(kRecordedBytes)) << "only what this companion counted";

  // The old hours age out of the store, as the daily pruning drops them.
  {
    SqliteConnection database(home / "usage.sqlite");
    // The companion is still running on this database, so the deletion waits up to five seconds
    // for a lock where it would otherwise fail at once.
    database.execute("PRAGMA busy_timeout = 5000");
    // The cut is the start of today: all ten earlier days go, while what was counted today stays.
    const auto cut = static_cast<std::int64_t>(Calendar::current().startOfDay(SystemClock().now()).seconds);
    database.execute(("DELETE FROM usage WHERE hour < " + std::to_string(cut)).c_str());
  }
  const Scrape second = scrape(companion, home);
  EXPECT_EQ(second.promtoolStatus, 0) << second.promtoolSaid;
  for (const auto& [series, value] : first.counters) {
    // A series that vanished would be as wrong as one that fell, so its presence is asserted
    // before its value is looked up.
    ASSERT_TRUE(second.counters.contains(series)) << series;
    EXPECT_GE(second.counters.at(series), value) << series;
  }
  EXPECT_EQ(companion.stop(), 0) << companion.errors();
  fs::remove_all(home);
}

}  // namespace
}  // namespace vantry::e2e
