// A read-only look at the usage database, as reports take it, beside a writer.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "store/StoreTestSupport.hpp"
#include "store/UsageStore.hpp"

namespace vantry {
namespace {

using testing::TempFolder;

Date march14(double hours) { return Calendar::utc().midnight(2025, 3, 14).value() + hours * 3600; }

AppKey app(std::string id) {
  AppKey key;
  // Built before the id is moved away, since the name is derived from it.
  key.displayName = "Name of " + id;
  key.id = std::move(id);
  return key;
}

class UsageStoreReadOnlyTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return folder.file("usage.sqlite"); }
  TempFolder folder;
};

TEST_F(UsageStoreReadOnlyTest, AMissingDatabaseIsNotCreated) {
  // A read-write open would create the file; read-only access has to fail and leave the folder
  // empty.
  EXPECT_THROW(UsageStore(path(), StoreAccess::readOnly), UsageStoreError);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(UsageStoreReadOnlyTest, ReadsWhatAWriterBesideItRecordsAndRefusesToWrite) {
  UsageStore writer(path());
  writer.add(app("com.a"), 100, 10, march14(9.5), false);
  writer.add(app("com.a"), 7, 3, march14(10.2), true);
  writer.add(app("com.b"), 1, 2, march14(11), false);

  UsageStore reader(path(), StoreAccess::readOnly);
  // Hours holding a moment of [9:30, 11:00): 9:00 and 10:00, not 11:00.
  EXPECT_EQ(reader.usage(march14(9.5), march14(11)),
            (std::vector<UsageRecord>{{"com.a", march14(9), false, 100, 10}, {"com.a", march14(10), true, 7, 3}}));
  // 10:54 falls into the hour row of 10:00, so the row grows from 7 and 3 to 8 and 4. The reader's
  // window ends at 10:30 but still returns the whole row, because usage is kept per hour and
  // cannot be split.
  writer.add(app("com.a"), 1, 1, march14(10.9), true);
  EXPECT_EQ(reader.usage(march14(10), march14(10.5)),
            (std::vector<UsageRecord>{{"com.a", march14(10), true, 8, 4}}))
      << "a commit of the writer is seen at once";
  ASSERT_EQ(reader.knownApps().size(), 2u);
  EXPECT_EQ(reader.knownApps()[0].displayName, "Name of com.a");

  try {
    reader.add(app("com.c"), 1, 1, march14(12), false);
    FAIL() << "a read-only store wrote";
  } catch (const UsageStoreError& error) {
    // The low byte is the primary result code; SQLite may add detail in the higher bits.
    EXPECT_EQ(error.code() & 0xff, SQLITE_READONLY) << error.description();
  }
  // Still the two applications of the writer: the refused call left no entry for com.c.
  EXPECT_EQ(writer.knownApps().size(), 2u);
}

}  // namespace
}  // namespace vantry
