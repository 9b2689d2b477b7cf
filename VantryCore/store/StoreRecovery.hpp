// A damaged usage database: telling it from a sound one, setting it aside under a dated
// name so that counting can start again in a fresh file, and copying back what SQLite can
// still read from it. Plain functions on files; callable from any thread, but only one
// recovery into a database at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/Date.hpp"

namespace vantry::StoreRecovery {

// True for the result codes of a damaged file (SQLITE_CORRUPT, SQLITE_NOTADB), extended
// codes included.
bool isDamage(int code);

// What is wrong with the database file, in SQLite's words; absent when the file is
// missing or sound. Reads it without writing (a quick check of its pages).
std::optional<std::string> damage(const std::filesystem::path& database);

// Moves the database and its -wal and -shm files to "<name>.damaged-<UTC time>" beside
// it, "-2", "-3" ... added when that name is taken, so no kept file is ever overwritten;
// returns the new path of the database file. Throws std::system_error.
std::filesystem::path setAside(const std::filesystem::path& database, Date now);

// The damaged files kept beside `database` that have not been recovered yet, oldest first.
std::vector<std::filesystem::path> unrecovered(const std::filesystem::path& database);

struct Recovered {
  std::map<std::string, std::uint64_t> rowsByTable;  // rows copied, per table
  std::uint64_t unreadableStretches = 0;             // damaged parts skipped
};

// Copies every row SQLite can still read from the kept file `damaged` into the database
// at `database` (which the store may have open): usage bytes are added to the hours
// already there, applications and plan history fill in what is missing. The kept file is
// never written (a copy is read); afterwards a "<damaged>.recovered" note marks it done.
// Throws UsageStoreError when the database cannot be written, std::system_error when the
// copy cannot be made.
Recovered recover(const std::filesystem::path& damaged, const std::filesystem::path& database);

}  // namespace vantry::StoreRecovery
