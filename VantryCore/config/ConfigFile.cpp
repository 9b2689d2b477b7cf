#include "config/ConfigFile.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <sys/stat.h>

#include "support/AtomicFile.hpp"

namespace vantry {

namespace {

enum class Presence { missing, present };

Presence presence(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return Presence::present;
  // Any error other than "not there" (a folder we may not search, say) means a file may
  // well exist; reading it then fails and the file is treated as damaged.
  return (errno == ENOENT || errno == ENOTDIR) ? Presence::missing : Presence::present;
}

// The whole file, or absent when it cannot be read or is larger than the limit.
std::optional<std::string> readBounded(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(info.st_size) > ConfigFile::kMaxFileBytes) return std::nullopt;
  try {
    std::string contents = readFile(path);
    if (contents.size() > ConfigFile::kMaxFileBytes) return std::nullopt;
    return contents;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

ConfigFile::ConfigFile(std::filesystem::path url) : url_(std::move(url)) {}

std::filesystem::path ConfigFile::backupURL() const {
  std::filesystem::path backup = url_;
  backup += ".bad";
  return backup;
}

std::string ConfigFile::encode(const Config& config) {
  // Objects are std::map-backed, so members come out sorted by key. Text that is not valid
  // UTF-8 (an odd process name) is written with replacement characters rather than failing.
  return config.toJson().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

ConfigRead<Config> ConfigFile::decode(std::string_view text) {
  // Skip (do not build) containers below the depth limit: a hostile file of millions of
  // nested brackets then costs a bounded parser stack, not a tree of millions of nodes.
  nlohmann::json::parser_callback_t limitDepth =
      [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (event == nlohmann::json::parse_event_t::object_start ||
            event == nlohmann::json::parse_event_t::array_start) {
          return static_cast<std::size_t>(depth) <= kMaxParseDepth;
        }
        return true;
      };
  nlohmann::json json = nlohmann::json::parse(text, limitDepth, /*allow_exceptions=*/false);
  if (json.is_discarded()) return ConfigReadError{"The file is not valid JSON"};
  return Config::fromJson(json);
}

std::optional<Config> ConfigFile::read() const {
  if (presence(url_) == Presence::missing) return Config();
  if (auto contents = readBounded(url_)) {
    auto read = decode(*contents);
    if (auto* config = std::get_if<Config>(&read)) return std::move(*config);
  }
  return std::nullopt;
}

std::optional<int> ConfigFile::setAside() const {
  // rename() replaces an older backup in one step, so at most one backup exists.
  if (std::rename(url_.c_str(), backupURL().c_str()) == 0) return std::nullopt;
  return errno;
}

ConfigLoad ConfigFile::load() const {
  if (auto config = read()) return ConfigLoad{std::move(*config), false, std::nullopt};
  std::optional<std::string> failure;
  if (auto error = setAside()) failure = std::generic_category().message(*error);
  return ConfigLoad{Config(), true, failure};
}

void ConfigFile::save(const Config& config) const {
  // The user's damaged file may hold rules worth mending by hand: it is never overwritten
  // unless it is kept at the backup path.
  if (!read()) {
    if (auto error = setAside()) {
      throw std::system_error(*error, std::generic_category(),
                              "the damaged file " + url_.string() + " could not be moved to " +
                                  backupURL().string() + " and is not overwritten");
    }
  }
  writeFileAtomically(url_, encode(config));
}

}  // namespace vantry
