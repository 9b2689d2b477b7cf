// The companion on a damaged usage database counts on in a fresh one and says so for as
// long as the damaged one waits; `vantry store recover` then copies back what it can.
#include <gtest/gtest.h>

#include <signal.h>

#include "DamagedDatabase.hpp"
#include "VantryProgram.hpp"
#include "store/StoreRecovery.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

class StoreRecoverCommand : public testing::VantryHome {};

TEST_F(StoreRecoverCommand, ACompanionOnADamagedDatabaseCountsOnAndItsRowsAreRecoveredLater) {
  const auto database = home_ / "usage.sqlite";
  testing::makeUsageDatabase(database, 400, 10);
  testing::damagePages(database, 0.5, 3, 11);

  auto run = start({"run", "--source", "none", "--json", "--no-dashboard", "--interval", "1"});
  const std::string notice = "\"storeNotice\":\"The usage database was damaged; it is kept as usage.sqlite.damaged-";
  ASSERT_TRUE(testing::waitUntil([&] { return run->out().find(notice) != std::string::npos; }, 30s))
      << run->err();
  EXPECT_FALSE(run->wait(0ms).has_value()) << "the companion stopped: " << run->err();
  EXPECT_EQ(run->err().find("check that you may write"), std::string::npos) << run->err();
  const auto kept = StoreRecovery::unrecovered(database);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(testing::waitUntil([&] {
    return testing::slurpFile(home_ / "notices.jsonl").find("The usage database was damaged") != std::string::npos;
  }, 30s));

  const testing::ProgramResult recovered = vantry({"store", "recover"});
  EXPECT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_NE(recovered.out.find("Recovered " + kept.front().filename().string() + ":"), std::string::npos)
      << recovered.out;
  EXPECT_GT(testing::readUsage(database).size(), 3000u);
  // Once nothing waits, the notice goes.
  const std::size_t seen = run->out().size();
  EXPECT_TRUE(testing::waitUntil(
      [&] { return run->out().find("\"storeNotice\":null", seen) != std::string::npos; }, 30s));
  EXPECT_EQ(vantry({"store", "recover"}).status, 1);  // nothing left to recover

  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(30s), 0);
}

}  // namespace
}  // namespace vantry
