// Stores one Config as a JSON file at a location the caller chooses. Loading never fails:
// a damaged file is set aside as "<file>.bad" and the defaults are answered, and no save
// ever replaces a damaged file that could not be set aside. Not synchronised: the caller
// serialises loads and saves of one file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/Config.hpp"

namespace vantry {

// The result of ConfigFile::load.
struct ConfigLoad {
  Config config;
  bool recoveredFromCorruption = false;  // the file was damaged
  // Why a damaged file could not be moved to the backup path; absent when it was moved
  // (or nothing was damaged). The file then still stands where it was.
  std::optional<std::string> backupFailure;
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
  // The path with ".bad" appended.
  std::filesystem::path backupURL() const;

  // The stored configuration; the defaults when there is no file (nothing is created); the
  // defaults with recoveredFromCorruption when the file cannot be read or understood, after
  // moving it over the backup path (a failure of that move is reported in backupFailure).
  ConfigLoad load() const;
  // The stored configuration, or the defaults when there is no file; absent when the file
  // cannot be read or understood. Never moves or writes anything.
  std::optional<Config> read() const;
  // Writes the configuration pretty-printed with sorted keys, atomically, creating missing
  // folders. A damaged file standing at the path is first moved to the backup path. Throws
  // std::system_error when that move, a folder or the file cannot be written; the old
  // file then stays as it was.
  void save(const Config& config) const;

  // The file content for a configuration.
  static std::string encode(const Config& config);
  // Parses and reads file content; an error for text that is not JSON or not a Config.
  static ConfigRead<Config> decode(std::string_view text);

 private:
  // Moves the file to the backup path; the errno value when that fails.
  std::optional<int> setAside() const;

  std::filesystem::path url_;
};

}  // namespace vantry
