/*
 * Checks how a connection runs a body inside a transaction and how SQLite failures turn into
 * errors with a code and a message. A failing body must be rolled back and its own error passed
 * on, unless the rollback fails as well.
 */
#include "store/SqliteConnection.hpp"

#include <gtest/gtest.h>

#include "store/StoreTestSupport.hpp"

namespace vantry {
namespace {

// Refuses ROLLBACK statements, so a connection cannot leave its transaction.
int refuseRollback(void*, int action, const char* operation, const char*, const char*, const char*) {
  // SQLite asks the authorizer while preparing a statement, so a denied ROLLBACK fails with
  // SQLITE_AUTH before it runs.
  if (action == SQLITE_TRANSACTION && operation != nullptr && std::string(operation) == "ROLLBACK") {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

class SqliteConnectionTest : public ::testing::Test {
 protected:
  testing::TempFolder folder;
  SqliteConnection db{folder.file("t.sqlite")};
  void SetUp() override { db.execute("CREATE TABLE t(x INTEGER)"); }
  std::string count() {
    SqliteStatement query(db, "SELECT COUNT(*) FROM t");
    query.step();
    return std::to_string(query.integer(0));
  }
};

TEST_F(SqliteConnectionTest, FailedBodyIsRolledBackAndItsErrorRethrown) {
  try {
    db.transaction([&] {
      db.execute("INSERT INTO t VALUES(1)");
      throw UsageStoreError("body failed", 1);
    });
    FAIL();
  } catch (const UsageStoreError& error) {
    EXPECT_EQ(error.message(), "body failed");
  }
  EXPECT_EQ(count(), "0");
  // A second transaction can begin only if the first one was really closed.
  db.transaction([&] { db.execute("INSERT INTO t VALUES(2)"); });
  EXPECT_EQ(count(), "1");
}

TEST_F(SqliteConnectionTest, ConnectionStuckInsideTheTransactionSaysSoWithTheCause) {
  try {
    db.transaction([&] {
      db.execute("INSERT INTO t VALUES(1)");
      sqlite3_set_authorizer(db.handle(), refuseRollback, nullptr);
      throw UsageStoreError("body failed", 19);
    });
    FAIL();
  } catch (const UsageStoreError& error) {
    EXPECT_EQ(error.message(),
              "could not roll back; the connection is still inside a transaction "
              "(UsageStore SQLite error 19: body failed)");
    // The code is that of the failed rollback; the body's error 19 survives in the message.
    EXPECT_EQ(error.code(), SQLITE_AUTH);
  }
  sqlite3_set_authorizer(db.handle(), nullptr, nullptr);
  // Works only because the transaction is still open, which confirms what the error said. The
  // inserted row then disappears.
  db.execute("ROLLBACK");
  EXPECT_EQ(count(), "0");
}

TEST_F(SqliteConnectionTest, StatementErrorsCarryTheConnectionsMessageAndCode) {
  try {
    SqliteStatement statement(db, "SELECT nope FROM t");
    FAIL();
  } catch (const UsageStoreError& error) {
    EXPECT_EQ(error.code(), SQLITE_ERROR);
    EXPECT_EQ(error.description(), "UsageStore SQLite error 1: no such column: nope");
  }
}

TEST(UsageStoreErrorTest, DescribesItselfWithCodeAndMessage) {
  const UsageStoreError error("database is locked", 5);
  EXPECT_EQ(error.description(), "UsageStore SQLite error 5: database is locked");
  EXPECT_EQ(error.code(), 5);
  EXPECT_EQ(error.message(), "database is locked");
}

}  // namespace
}  // namespace vantry
