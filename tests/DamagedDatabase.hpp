// A real usage database damaged the way a failing disk or a torn copy damages one: a
// store filled with known rows, then some of its pages overwritten with noise. Use from
// the test's own thread.
#pragma once

#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "store/UsageStore.hpp"

namespace vantry::testing {

// (app id, hour, restricted) → (bytes in, bytes out).
using UsageTable = std::map<std::tuple<std::string, std::int64_t, int>, std::pair<std::int64_t, std::int64_t>>;

// A database with `apps` applications, each with traffic in `hours` hours; closed again.
inline void makeUsageDatabase(const std::filesystem::path& path, int apps, int hours) {
  UsageStore store(path);
  for (int hour = 0; hour < hours; ++hour) {
    std::vector<UsageDelta> deltas;
    for (int app = 0; app < apps; ++app) {
      const std::string id = "proc:app" + std::to_string(app);
      deltas.push_back({AppKey{id, "App " + std::to_string(app), true, std::nullopt},
                        static_cast<std::uint64_t>(1000 + app), static_cast<std::uint64_t>(hour + 1)});
    }
    store.add(deltas, Date(1'800'000'000.0 + hour * 3600.0), hour % 2 == 1);
  }
}

// Every usage row SQLite can read, or what it read up to the first failure.
inline UsageTable readUsage(const std::filesystem::path& path) {
  UsageTable rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT app_id, hour, restricted, bytes_in, bytes_out FROM usage", -1, &statement,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        rows[{reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), sqlite3_column_int64(statement, 1),
              sqlite3_column_int(statement, 2)}] = {sqlite3_column_int64(statement, 3),
                                                     sqlite3_column_int64(statement, 4)};
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

// The statements that made every table and index, in order.
inline std::vector<std::string> schemaOf(const std::filesystem::path& path) {
  std::vector<std::string> schema;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name", -1, &statement,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string entry;
        for (int column = 0; column < 3; ++column) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
          entry += std::string(text ? text : "NULL") + "|";
        }
        schema.push_back(entry);
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return schema;
}

// Overwrites `count` pages starting at `fraction` of the file with noise from `seed`.
inline void damagePages(const std::filesystem::path& path, double fraction, int count, unsigned seed) {
  constexpr std::size_t kPage = 4096;
  const std::size_t pages = std::filesystem::file_size(path) / kPage;
  const std::size_t first = static_cast<std::size_t>(static_cast<double>(pages) * fraction);
  std::mt19937 random(seed);
  std::vector<unsigned char> noise(kPage * static_cast<std::size_t>(count));
  for (auto& byte : noise) byte = static_cast<unsigned char>(random());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  const bool written = ::pwrite(fd, noise.data(), noise.size(), static_cast<off_t>(first * kPage)) ==
                       static_cast<ssize_t>(noise.size());
  ::close(fd);
  if (!written) throw std::runtime_error("cannot damage " + path.string());
}

}  // namespace vantry::testing
