// Stores one Config as a JSON file at a location the caller chooses. Reading never changes
// anything: a damaged file is answered as a ConfigDamage saying what is wrong and where.
// Only load() sets a damaged file aside, under a dated name that never replaces another
// copy, and no save ever writes over a damaged file. Not synchronised: the caller
// serialises loads and saves of one file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "config/Config.hpp"
#include "support/Date.hpp"

namespace vantry {

// What is wrong with a configuration file that does not read.
struct ConfigDamage {
  explicit ConfigDamage(std::string description, std::optional<std::size_t> line = std::nullopt,
                        std::optional<std::size_t> column = std::nullopt)
      : description(std::move(description)), line(line), column(column) {}

  std::string description;          // "syntax error while parsing object - unexpected '}'"
  std::optional<std::size_t> line;  // 1-based, where the fault was found; absent when unknown
  std::optional<std::size_t> column;  // 1-based byte column on that line

  // "line 3, column 5: DESCRIPTION", or the description alone without a place.
  std::string text() const;

  friend bool operator==(const ConfigDamage&, const ConfigDamage&) = default;
};

// The result of ConfigFile::load.
struct ConfigLoad {
  Config config;
  bool recoveredFromCorruption = false;  // the file was damaged
  std::optional<ConfigDamage> damage;    // what was wrong, when it was damaged
  // Where the damaged file now lies; absent when nothing was damaged or it could not be
  // moved (then backupFailure says why and the file still stands where it was).
  std::optional<std::filesystem::path> backup;
  std::optional<std::string> backupFailure;
};

// Raised by ConfigFile::save when a damaged file stands at the path.
class ConfigFileDamaged : public std::runtime_error {
 public:
  ConfigFileDamaged(const std::filesystem::path& file, ConfigDamage damage);
  const ConfigDamage& damage() const { return damage_; }

 private:
  ConfigDamage damage_;
};

class ConfigFile {
 public:
  // Larger files are treated as damaged: a real configuration is a few kilobytes, and a
  // bound keeps a runaway file from exhausting memory.
  static constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;
  // Containers nested deeper than this are skipped while parsing; the configuration's own
  // structure is five levels deep, so nothing that is read is affected.
  static constexpr std::size_t kMaxParseDepth = 64;

  explicit ConfigFile(std::filesystem::path url);

  const std::filesystem::path& url() const { return url_; }
  // Where a damaged file found at `at` is set aside: "<file>.<UTC time>.bad", with "-2",
  // "-3"... before ".bad" for a second copy in the same second (`copy` 2, 3...).
  std::filesystem::path backupURL(Date at, int copy = 1) const;

  // The stored configuration, or the defaults when there is no file; the damage when the
  // file cannot be read or understood. Never moves or writes anything.
  std::variant<Config, ConfigDamage> check() const;
  // check() without the damage's detail.
  std::optional<Config> read() const;
  // The stored configuration; the defaults when there is no file (nothing is created); the
  // defaults with recoveredFromCorruption when the file cannot be read or understood,
  // after moving it to a new backup path for `now` (no earlier copy is ever replaced; a
  // failure of that move is reported in backupFailure).
  ConfigLoad load(Date now) const;
  // Moves a damaged file to a new backup path for `now`; absent when the file reads (or
  // is missing) and nothing was moved. The load() answer otherwise.
  std::optional<ConfigLoad> setAsideIfDamaged(Date now) const;
  // Writes the configuration pretty-printed with sorted keys, atomically, creating missing
  // folders. Throws ConfigFileDamaged when a damaged file stands at the path (it is left
  // as it is), std::system_error when a folder or the file cannot be written; the old
  // file then stays as it was.
  void save(const Config& config) const;

  // The file content for a configuration.
  static std::string encode(const Config& config);
  // Parses and reads file content; the damage for text that is not JSON or not a Config.
  static std::variant<Config, ConfigDamage> decode(std::string_view text);

 private:
  // Moves the file to the first free backup path for `now`: the path it went to, or the
  // errno value when that fails.
  std::variant<std::filesystem::path, int> setAside(Date now) const;

  std::filesystem::path url_;
};

}  // namespace vantry
