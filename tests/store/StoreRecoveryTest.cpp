#include "store/StoreRecovery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "DamagedDatabase.hpp"
#include "StoreTestSupport.hpp"
#include "store/UsageStore.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A store of 4,000 hourly rows with a stretch of its pages overwritten: SQLite refuses
// it as a whole, yet most of its rows can still be read one by one.
TEST(StoreRecovery, ADamagedStoreIsSetAsideAndWhatCanBeReadIsCopiedIntoAFreshOne) {
  testing::TempFolder folder;
  const fs::path database = folder.file("usage.sqlite");
  testing::makeUsageDatabase(database, 400, 10);
  const testing::UsageTable original = testing::readUsage(database);
  ASSERT_EQ(original.size(), 4000u);
  EXPECT_EQ(StoreRecovery::damage(database), std::nullopt);
  testing::damagePages(database, 0.5, 3, 7);
  ASSERT_TRUE(StoreRecovery::damage(database).has_value());

  const fs::path kept = StoreRecovery::setAside(database, Date(1'900'000'000));
  EXPECT_EQ(kept.filename(), "usage.sqlite.damaged-20300317T174640Z");
  EXPECT_FALSE(fs::exists(database));
  const std::string keptBytes = contents(kept);
  // A second damaged file set aside in the same second never replaces the first.
  std::ofstream(database) << "not a database at all";
  const fs::path second = StoreRecovery::setAside(database, Date(1'900'000'000));
  EXPECT_EQ(second.filename(), "usage.sqlite.damaged-20300317T174640Z-2");
  EXPECT_EQ(contents(kept), keptBytes);
  EXPECT_EQ(StoreRecovery::unrecovered(database), (std::vector<fs::path>{kept, second}));

  // Counting has gone on in a fresh store meanwhile; its schema is the store's own.
  {
    UsageStore fresh(database);
    fresh.add({{AppKey{"proc:app0", "App 0", true, std::nullopt}, 5, 5}}, Date(1'800'000'000.0), false);
  }
  fs::path reference = folder.file("reference.sqlite");
  { UsageStore made(reference); }
  EXPECT_EQ(testing::schemaOf(database), testing::schemaOf(reference));

  const StoreRecovery::Recovered recovered = StoreRecovery::recover(kept, database);
  EXPECT_GE(recovered.unreadableStretches, 1u);
  const std::uint64_t usageRows = recovered.rowsByTable.at("usage");
  std::printf("recovered %llu of 4000 usage rows, %llu apps, %llu damaged stretches\n",
              static_cast<unsigned long long>(usageRows),
              static_cast<unsigned long long>(recovered.rowsByTable.at("apps")),
              static_cast<unsigned long long>(recovered.unreadableStretches));
  EXPECT_GT(usageRows, 3000u);
  EXPECT_LT(usageRows, 4000u);

  // Every row copied is the original row; the hour counted meanwhile is added to its own.
  const std::tuple<std::string, std::int64_t, int> meanwhile{"proc:app0", 1'800'000'000 - 1'800'000'000 % 3600, 0};
  const testing::UsageTable now = testing::readUsage(database);
  EXPECT_GE(now.size(), usageRows);
  EXPECT_LE(now.size(), usageRows + 1);
  for (const auto& [key, bytes] : now) {
    SCOPED_TRACE(std::get<0>(key) + " " + std::to_string(std::get<1>(key)));
    auto it = original.find(key);
    ASSERT_NE(it, original.end());
    if (key == meanwhile && bytes.first == 5) continue;  // its own row was in the damaged part
    const std::int64_t added = key == meanwhile ? 5 : 0;
    EXPECT_EQ(bytes, std::make_pair(it->second.first + added, it->second.second + added));
  }
  // The daily sums are the hourly rows' own: the kept file's sums are not copied over them.
  testing::RawConnection raw(database);
  EXPECT_EQ(raw.scalar("SELECT (SELECT COUNT(*) FROM usage) = (SELECT SUM(hours) FROM usage_days)"), "1");
  EXPECT_EQ(raw.scalar("SELECT SUM(bytes_in) FROM usage"), raw.scalar("SELECT SUM(bytes_in) FROM usage_days"));
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM usage_day_zone"), "1");
  EXPECT_EQ(contents(kept), keptBytes);  // the kept file is never written
  EXPECT_EQ(StoreRecovery::unrecovered(database), (std::vector<fs::path>{second}));
  EXPECT_EQ(testing::schemaOf(database), testing::schemaOf(reference));

  // A file that is no database at all gives nothing back and fails nothing.
  const StoreRecovery::Recovered nothing = StoreRecovery::recover(second, database);
  EXPECT_TRUE(nothing.rowsByTable.empty());
  EXPECT_TRUE(StoreRecovery::unrecovered(database).empty());
}

}  // namespace
}  // namespace vantry
