// One open SQLite connection with the store's error, statement and transaction rules.
// Owned by UsageStore, which serialises every use of it under its own lock; not
// thread-safe on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/UsageStoreError.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vantry {

// Largest counter SQLite's signed integers hold; unsigned counters are bound clamped to it.
inline constexpr std::uint64_t kMaxStoredCount = 9223372036854775807ULL;

enum class SqliteAccess { readWrite, readOnly };

class SqliteConnection {
 public:
  // Opens read-write, creating the file, in full-mutex mode; or, `readOnly`, an existing
  // file without ever writing to it or its folder. Throws UsageStoreError with the open
  // result code; no handle stays open then.
  explicit SqliteConnection(const std::filesystem::path& path, SqliteAccess access = SqliteAccess::readWrite);
  ~SqliteConnection();

  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* handle() const { return db_; }

  // Runs SQL text without results (sqlite3_exec); throws on failure.
  void execute(const char* sql);

  // Runs `body` between "BEGIN IMMEDIATE" and "COMMIT". A failed body or commit is rolled
  // back and its error rethrown; a connection still inside the transaction after two
  // rollbacks raises a "could not roll back" error instead.
  void transaction(const std::function<void()>& body);

  // The error for a failed call: the connection's current error text and `code`.
  UsageStoreError error(int code) const;

 private:
  friend class SqliteStatement;

  // Prepared statements kept for reuse, by SQL text; finalised before the connection closes.
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  sqlite3* db_ = nullptr;
};

enum class StatementReuse { once, cached };

// A prepared statement, finalised on destruction. Binding and stepping throw
// UsageStoreError built from the connection.
class SqliteStatement {
 public:
  // A `cached` statement is taken from and handed back to the connection's cache (reset,
  // bindings cleared), saving the preparation on hot paths.
  SqliteStatement(SqliteConnection& connection, std::string_view sql, StatementReuse reuse = StatementReuse::once);
  ~SqliteStatement();

  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Parameters are numbered from 1. Text is copied; absent text binds NULL.
  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bindOptional(int index, const std::optional<std::string>& text);
  SqliteStatement& bindInteger(int index, std::int64_t value);
  // Binds min(value, 2^63 - 1).
  SqliteStatement& bindCount(int index, std::uint64_t value);
  SqliteStatement& bindReal(int index, double value);

  // Steps once: true when a row is ready, false when the statement is done.
  bool step();
  // Steps until the statement is done (rows are skipped).
  void run();

  std::int64_t integer(int column) const;
  // The integer column read as a count: negative values read as 0.
  std::uint64_t count(int column) const;
  double real(int column) const;
  bool isNull(int column) const;
  // Whether the column holds an integer (not NULL, a real or text).
  bool isInteger(int column) const;
  // Absent for NULL.
  std::optional<std::string> text(int column) const;

 private:
  SqliteConnection& connection_;
  sqlite3_stmt* statement_ = nullptr;
  std::optional<std::string> cacheKey_;  // present for a cached statement
};

}  // namespace vantry
