#include "store/SqliteConnection.hpp"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <sqlite3.h>

namespace vantry {
namespace {

// SQLite creates a missing database file with mode 0644 (less the umask) and gives its
// journal files the database's mode; usage history is private, so a new file is made
// owner-only before SQLite opens it. An existing file keeps its mode.
void createPrivately(const std::filesystem::path& path) {
  if (path.empty() || path.native().front() == ':') return;  // in-memory or temporary
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

// Opens an existing database for reading only. A database in WAL mode needs its shared
// memory file, which SQLite cannot create in a folder we may not write to (it answers
// "unable to open" or "readonly" then). When no writer is at work (no -wal file, or an
// empty one) the file is then opened as immutable, which reads it without any locking or
// side file.
int openReadOnly(const std::filesystem::path& path, sqlite3** db) {
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX;
  int result = sqlite3_open_v2(path.c_str(), db, flags, nullptr);
  if (result == SQLITE_OK) {
    // The open is lazy: the first statement is what finds the side files missing.
    result = sqlite3_exec(*db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) return result;
  }
  // A log with content may hold commits the main file does not have yet; only without
  // one is reading the main file alone the whole truth.
  std::error_code error;
  const auto logSize = std::filesystem::file_size(path.string() + "-wal", error);
  const int primary = result & 0xff;
  const bool sideFilesMissing = primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY;
  if (!sideFilesMissing || (!error && logSize > 0)) return result;
  sqlite3_close(*db);
  *db = nullptr;
  // In a URI '%', '?' and '#' end or escape the path, so they are percent-encoded.
  std::string uri = "file:";
  for (const char c : path.string()) {
    if (c == '%' || c == '?' || c == '#') {
      constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      uri += c;
    }
  }
  uri += "?immutable=1";
  return sqlite3_open_v2(uri.c_str(), db, flags | SQLITE_OPEN_URI, nullptr);
}

}  // namespace

SqliteConnection::SqliteConnection(const std::filesystem::path& path, SqliteAccess access) {
  sqlite3* db = nullptr;
  int result = SQLITE_OK;
  if (access == SqliteAccess::readWrite) {
    createPrivately(path);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    result = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  } else {
    result = openReadOnly(path, &db);
  }
  if (result != SQLITE_OK || db == nullptr) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : "unable to open database";
    sqlite3_close(db);
    throw UsageStoreError(std::move(message), result);
  }
  db_ = db;
}

SqliteConnection::~SqliteConnection() {
  // Closing fails while statements are open, so the cache goes first.
  for (auto& [sql, statement] : cache_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

UsageStoreError SqliteConnection::error(int code) const {
  return UsageStoreError(db_ != nullptr ? sqlite3_errmsg(db_) : "database closed", code);
}

void SqliteConnection::execute(const char* sql) {
  const int result = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) throw error(result);
}

void SqliteConnection::transaction(const std::function<void()>& body) {
  execute("BEGIN IMMEDIATE");
  // Rolls back after a failed body or commit. Returns the error to raise when the
  // connection could not leave the transaction, absent when it did.
  auto rollBack = [this](const std::string& causeDescription) -> std::optional<UsageStoreError> {
    int result = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (sqlite3_get_autocommit(db_) == 0) result = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (sqlite3_get_autocommit(db_) != 0) return std::nullopt;
    return UsageStoreError(
        "could not roll back; the connection is still inside a transaction (" + causeDescription + ")", result);
  };
  try {
    body();
    execute("COMMIT");
  } catch (const UsageStoreError& cause) {
    if (auto stuck = rollBack(cause.description())) throw *stuck;
    throw;
  } catch (const std::exception& cause) {
    if (auto stuck = rollBack(cause.what())) throw *stuck;
    throw;
  }
}

SqliteStatement::SqliteStatement(SqliteConnection& connection, std::string_view sql, StatementReuse reuse)
    : connection_(connection) {
  if (reuse == StatementReuse::cached) {
    cacheKey_ = std::string(sql);
    if (auto found = connection.cache_.find(*cacheKey_); found != connection.cache_.end()) {
      statement_ = found->second;
      connection.cache_.erase(found);  // taken: a nested use of the same text prepares its own
      return;
    }
  }
  const unsigned flags = reuse == StatementReuse::cached ? SQLITE_PREPARE_PERSISTENT : 0;
  const int result = sqlite3_prepare_v3(connection.handle(), sql.data(), static_cast<int>(sql.size()), flags,
                                        &statement_, nullptr);
  if (result != SQLITE_OK) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    throw connection.error(result);
  }
}

SqliteStatement::~SqliteStatement() {
  if (cacheKey_ && statement_ != nullptr) {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    if (connection_.cache_.emplace(*cacheKey_, statement_).second) return;
  }
  sqlite3_finalize(statement_);
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  const int result = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (result != SQLITE_OK) throw connection_.error(result);
  return *this;
}

SqliteStatement& SqliteStatement::bindOptional(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  const int result = sqlite3_bind_null(statement_, index);
  if (result != SQLITE_OK) throw connection_.error(result);
  return *this;
}

SqliteStatement& SqliteStatement::bindInteger(int index, std::int64_t value) {
  const int result = sqlite3_bind_int64(statement_, index, value);
  if (result != SQLITE_OK) throw connection_.error(result);
  return *this;
}

SqliteStatement& SqliteStatement::bindCount(int index, std::uint64_t value) {
  return bindInteger(index, static_cast<std::int64_t>(std::min(value, kMaxStoredCount)));
}

SqliteStatement& SqliteStatement::bindReal(int index, double value) {
  const int result = sqlite3_bind_double(statement_, index, value);
  if (result != SQLITE_OK) throw connection_.error(result);
  return *this;
}

bool SqliteStatement::step() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  throw connection_.error(result);
}

void SqliteStatement::run() {
  while (step()) {
  }
}

std::int64_t SqliteStatement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::uint64_t SqliteStatement::count(int column) const {
  const std::int64_t value = integer(column);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

double SqliteStatement::real(int column) const { return sqlite3_column_double(statement_, column); }

bool SqliteStatement::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

bool SqliteStatement::isInteger(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_INTEGER;
}

std::optional<std::string> SqliteStatement::text(int column) const {
  const unsigned char* value = sqlite3_column_text(statement_, column);
  if (value == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value), static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

}  // namespace vantry
