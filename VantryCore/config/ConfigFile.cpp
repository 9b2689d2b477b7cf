#include "config/ConfigFile.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include "support/AtomicFile.hpp"
#include "support/SystemError.hpp"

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

// The whole file, or why it cannot be read (it is larger than the limit, not a file, or
// the system refuses).
std::variant<std::string, ConfigDamage> readBounded(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return ConfigDamage{"cannot be read: " + errorText(errno)};
  if (!S_ISREG(info.st_mode)) return ConfigDamage{"is not a regular file"};
  const ConfigDamage tooLarge{"is larger than " + std::to_string(ConfigFile::kMaxFileBytes) + " bytes"};
  if (static_cast<std::uintmax_t>(info.st_size) > ConfigFile::kMaxFileBytes) return tooLarge;
  try {
    std::string contents = readFile(path);
    if (contents.size() > ConfigFile::kMaxFileBytes) return tooLarge;
    return contents;
  } catch (const std::system_error& error) {
    return ConfigDamage{"cannot be read: " + error.code().message()};
  }
}

// The 1-based line and byte column of `offset` in `text`.
std::pair<std::size_t, std::size_t> place(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return {line, offset - lineStart + 1};
}

// The parser's own words without its "[json.exception...] parse error at line L, column C: "
// prefix, which gives the place in its own terms.
std::string parserWords(const char* what) {
  std::string_view text(what);
  if (const auto column = text.find("column "); column != std::string_view::npos) {
    if (const auto colon = text.find(": ", column); colon != std::string_view::npos) return std::string(text.substr(colon + 2));
  }
  return std::string(text);
}

// Where a readable JSON text names the key that made it unreadable: the first `"name":`.
void locateKey(std::string_view text, const ConfigReadError& error, ConfigDamage& damage) {
  std::string name;
  constexpr std::string_view kWrongKind = "Wrong kind of value for key ";
  constexpr std::string_view kRule = "Rule ";
  const std::string_view description = error.description;
  if (description.starts_with(kWrongKind)) {
    name = description.substr(kWrongKind.size());
  } else if (description.starts_with(kRule)) {
    name = description.substr(kRule.size(), description.find(": ") - kRule.size());
  }
  if (name.empty()) return;
  const std::string quoted = nlohmann::json(name).dump();
  for (auto at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
    auto after = at + quoted.size();
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t' || text[after] == '\r' || text[after] == '\n')) ++after;
    if (after < text.size() && text[after] == ':') {
      std::tie(damage.line, damage.column) = place(text, at);
      return;
    }
  }
}

std::string utcStamp(Date at) {
  const auto seconds = static_cast<std::time_t>(std::floor(at.seconds));
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H%M%SZ", &parts);
  return text;
}

}  // namespace

std::string ConfigDamage::text() const {
  if (!line) return description;
  std::string where = "line " + std::to_string(*line);
  if (column) where += ", column " + std::to_string(*column);
  return where + ": " + description;
}

ConfigFileDamaged::ConfigFileDamaged(const std::filesystem::path& file, ConfigDamage damage)
    : std::runtime_error("the configuration file " + file.string() + " is damaged (" + damage.text() +
                         ") and is not written over"),
      damage_(std::move(damage)) {}

ConfigFile::ConfigFile(std::filesystem::path url) : url_(std::move(url)) {}

std::filesystem::path ConfigFile::backupURL(Date at, int copy) const {
  std::filesystem::path backup = url_;
  backup += "." + utcStamp(at) + (copy > 1 ? "-" + std::to_string(copy) : "") + ".bad";
  return backup;
}

std::string ConfigFile::encode(const Config& config) {
  // Objects are std::map-backed, so members come out sorted by key. Text that is not valid
  // UTF-8 (an odd process name) is written with replacement characters rather than failing.
  return config.toJson().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::variant<Config, ConfigDamage> ConfigFile::decode(std::string_view text) {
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
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text, limitDepth);
  } catch (const nlohmann::json::parse_error& error) {
    ConfigDamage damage{parserWords(error.what())};
    // `byte` counts the characters read, the offending one included.
    std::tie(damage.line, damage.column) = place(text, error.byte > 0 ? error.byte - 1 : 0);
    return damage;
  } catch (const nlohmann::json::exception& error) {
    // A number too large for any number type (1e999) is refused by the parser as out of
    // range, with no place in the text.
    std::string_view words(error.what());
    if (const auto end = words.find("] "); words.starts_with("[") && end != std::string_view::npos) {
      words.remove_prefix(end + 2);
    }
    return ConfigDamage{std::string(words)};
  }
  if (json.is_discarded()) return ConfigDamage{"The file is not valid JSON"};
  auto read = Config::fromJson(json);
  if (auto* config = std::get_if<Config>(&read)) return std::move(*config);
  const auto& error = std::get<ConfigReadError>(read);
  ConfigDamage damage{error.description};
  locateKey(text, error, damage);
  return damage;
}

std::variant<Config, ConfigDamage> ConfigFile::check() const {
  if (presence(url_) == Presence::missing) return Config();
  auto contents = readBounded(url_);
  if (auto* damage = std::get_if<ConfigDamage>(&contents)) return std::move(*damage);
  return decode(std::get<std::string>(contents));
}

std::optional<Config> ConfigFile::read() const {
  auto checked = check();
  if (auto* config = std::get_if<Config>(&checked)) return std::move(*config);
  return std::nullopt;
}

std::variant<std::filesystem::path, int> ConfigFile::setAside(Date now) const {
  // A hard link fails rather than replace what stands at the name, so no earlier copy is
  // ever lost; the name in use then moves on to the next copy number.
  constexpr int kMostCopies = 1000;
  for (int copy = 1; copy <= kMostCopies; ++copy) {
    const auto backup = backupURL(now, copy);
    if (::link(url_.c_str(), backup.c_str()) == 0) {
      if (::unlink(url_.c_str()) == 0) return backup;
      const int error = errno;
      ::unlink(backup.c_str());
      return error;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

std::optional<ConfigLoad> ConfigFile::setAsideIfDamaged(Date now) const {
  auto checked = check();
  if (std::holds_alternative<Config>(checked)) return std::nullopt;
  ConfigLoad load{Config(), true, std::get<ConfigDamage>(std::move(checked)), std::nullopt, std::nullopt};
  auto moved = setAside(now);
  if (auto* backup = std::get_if<std::filesystem::path>(&moved)) {
    load.backup = std::move(*backup);
  } else {
    load.backupFailure = errorText(std::get<int>(moved));
  }
  return load;
}

ConfigLoad ConfigFile::load(Date now) const {
  if (auto recovered = setAsideIfDamaged(now)) return std::move(*recovered);
  // Read again: a file that reads well stays the one in force.
  auto config = read();
  return ConfigLoad{config.value_or(Config()), false, std::nullopt, std::nullopt, std::nullopt};
}

void ConfigFile::save(const Config& config) const {
  // The user's damaged file may hold rules worth mending by hand: it is never written over.
  auto checked = check();
  if (auto* damage = std::get_if<ConfigDamage>(&checked)) throw ConfigFileDamaged(url_, std::move(*damage));
  writeFileAtomically(url_, encode(config));
}

}  // namespace vantry
