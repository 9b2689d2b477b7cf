/*
 * Covers the in-memory buffer that holds usage until it can be written to the store. Blocks are
 * merged by application, hour and restricted flag, the number of entries is bounded, and writing
 * hands them over and empties the buffer. A write that fails must leave the unwritten bytes in
 * place for a later try.
 */
#include "store/UnsavedUsage.hpp"

#include <gtest/gtest.h>

#include "store/StoreTestSupport.hpp"

namespace vantry {
namespace {

using testing::TempFolder;

Date march14(double hours) { return Calendar::utc().midnight(2025, 3, 14).value() + hours * 3600; }

UsageDelta delta(const std::string& id, std::uint64_t in, std::uint64_t out = 0) {
  AppKey key;
  key.id = id;
  key.displayName = id;
  return UsageDelta{key, in, out};
}

// Both directions count: 101 + 5 + 202 + 7 + 1000 = 1315 bytes. In the store, com.a has 310 bytes
// in hour 10 and 1000 in hour 11, so totals from hour 10 give 1310.
TEST(UnsavedUsageTest, KeptBlocksMergePerApplicationHourAndFlagAndAreWrittenOnce) {
  UnsavedUsage unsaved;
  unsaved.keep({delta("com.a", 100, 1), delta("com.b", 5)}, march14(10.1), false);
  unsaved.keep({delta("com.a", 200, 2)}, march14(10.9), false);
  unsaved.keep({delta("com.a", 7)}, march14(10.5), true);
  unsaved.keep({delta("com.a", 1000)}, march14(11.2), false);
  EXPECT_EQ(unsaved.bytes(), 1315u);
  EXPECT_EQ(unsaved.totals(march14(11), TrafficScope::all), (std::map<std::string, std::uint64_t>{{"com.a", 1000}}));
  EXPECT_EQ(unsaved.totals(march14(10), TrafficScope::restrictedOnly),
            (std::map<std::string, std::uint64_t>{{"com.a", 7}}));

  TempFolder folder;
  UsageStore store(folder.file("usage.sqlite"));
  unsaved.writeTo(store);
  EXPECT_TRUE(unsaved.empty());
  EXPECT_EQ(store.totals(march14(10)), (std::map<std::string, std::uint64_t>{{"com.a", 1310}, {"com.b", 5}}));
  EXPECT_EQ(store.totals(march14(11)), (std::map<std::string, std::uint64_t>{{"com.a", 1000}}));
  EXPECT_EQ(store.totals(march14(10), TrafficScope::restrictedOnly), (std::map<std::string, std::uint64_t>{{"com.a", 7}}));
  // The buffer is empty now, so writing again must not add the bytes twice.
  unsaved.writeTo(store);
  EXPECT_EQ(store.totals(march14(10)).at("com.a"), 1310u);
}

// A full buffer still merges into existing entries. The 20 bytes for hour 3 join hour 1 of com.a,
// giving 30, while the 40 restricted bytes and the 80 of com.new have no entry to join and are
// counted as dropped, 120 in all.
TEST(UnsavedUsageTest, AtItsBoundNewHoursJoinTheApplicationsLatestHourAndUnknownAppsAreDropped) {
  UnsavedUsage unsaved;
  for (std::size_t i = 0; i < UnsavedUsage::kMaxEntries - 1; ++i) {
    unsaved.keep({delta("app" + std::to_string(i), 1)}, march14(0), false);
  }
  unsaved.keep({delta("com.a", 10)}, march14(1), false);  // the last free entry
  unsaved.keep({delta("com.a", 20)}, march14(3), false);  // joins hour 1
  unsaved.keep({delta("com.a", 40)}, march14(3), true);   // no restricted entry of com.a
  unsaved.keep({delta("com.new", 80)}, march14(3), false);
  unsaved.keep({delta("app0", 1)}, march14(0), false);    // its own entry still merges

  EXPECT_EQ(unsaved.totals(march14(1), TrafficScope::all), (std::map<std::string, std::uint64_t>{{"com.a", 30}}));
  EXPECT_EQ(unsaved.totals(march14(0), TrafficScope::all).at("app0"), 2u);
  EXPECT_EQ(unsaved.droppedBytes(), 120u);
  EXPECT_EQ(unsaved.bytes(), UnsavedUsage::kMaxEntries - 1 + 1 + 30);
}

TEST(UnsavedUsageTest, AFailedWriteKeepsTheHoursNotYetWritten) {
  TempFolder folder;
  UsageStore store(folder.file("usage.sqlite"));
  UnsavedUsage unsaved;
  unsaved.keep({delta("com.a", 1)}, march14(10), false);
  unsaved.keep({delta("com.a", 2)}, march14(11), false);

  // Another connection holds the write lock: the first part already fails.
  testing::RawConnection other(folder.file("usage.sqlite"));
  other.exec("BEGIN IMMEDIATE");
  EXPECT_THROW(unsaved.writeTo(store), UsageStoreError);
  other.exec("ROLLBACK");
  EXPECT_EQ(unsaved.bytes(), 3u);

  unsaved.writeTo(store);
  EXPECT_TRUE(unsaved.empty());
  // Both hours arrive exactly once: 1 + 2 = 3.
  EXPECT_EQ(store.totals(march14(10)).at("com.a"), 3u);
}

}  // namespace
}  // namespace vantry
