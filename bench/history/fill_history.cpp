// fill_history DATABASE APPS DAYS: writes DAYS days of hourly usage for APPS applications,
// ending with the current hour, into a usage database, through the store the companion
// itself writes with. The side-by-side runs start the companion on such a database to
// see what a long history costs it at start-up and in memory.
//
// The applications are "proc:app0000".."proc:app<APPS-1>", the keys the companion gives
// processes of those names that it cannot read, so a recorded usage log naming them
// adds live traffic to the same applications. Every third hour is restricted traffic.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/UsageStore.hpp"
#include "support/Date.hpp"

namespace {

bool parseCount(std::string_view text, int& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value > 0;
}

std::string appName(int app) {
  char name[16];
  std::snprintf(name, sizeof name, "app%04d", app);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantry;
  int apps = 0;
  int days = 0;
  if (argc != 4 || !parseCount(argv[2], apps) || !parseCount(argv[3], days)) {
    std::fprintf(stderr, "usage: fill_history DATABASE APPS DAYS\n");
    return 2;
  }
  const std::filesystem::path database = argv[1];
  try {
    std::vector<UsageDelta> deltas;
    for (int app = 0; app < apps; ++app) {
      deltas.push_back({AppKey{"proc:" + appName(app), appName(app), false, std::nullopt}, 0, 0});
    }
    const Date now = SystemClock().now();
    const int hours = days * 24;
    {
      UsageStore store(database);
      for (int hour = hours - 1; hour >= 0; --hour) {
        // Sizes vary by app and hour so that no two totals are alike.
        for (int app = 0; app < apps; ++app) {
          deltas[static_cast<std::size_t>(app)].bytesIn = 100000 + static_cast<std::uint64_t>((app * 7919 + hour * 104729) % 900000);
          deltas[static_cast<std::size_t>(app)].bytesOut = 20000 + static_cast<std::uint64_t>((app * 31 + hour) % 5000);
        }
        store.add(deltas, now - hour * 3600.0, hour % 3 == 0);
      }
    }
    // Opened again as the companion's next start opens it: the store takes its row
    // statistics now that the table has rows, as it does once on every real database.
    UsageStore reopened(database);
  } catch (const UsageStoreError& error) {
    std::fprintf(stderr, "fill_history: %s\n", error.message().c_str());
    return 1;
  }
  return 0;
}
