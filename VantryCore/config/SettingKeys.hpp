// The configuration's single-value settings by name: their kinds, how users write their
// values ("500KB/s", "50MB", "10m", "on") and how a value is checked, by putting it in the
// configuration's JSON form and reading it back with the file's own rules. Pure values
// and functions; any thread. The command line and any other settings editor share them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "config/Config.hpp"

namespace vantry {

enum class SettingKind {
  toggle,    // on/off, true/false, yes/no, 1/0
  bytes,     // 50MB, 1.5GB, 500KB, 200000000 (decimal units; KiB, MiB, GiB binary)
  rate,      // 500KB/s, 15000 (bytes per second)
  rateOrSame,  // a rate, or "same" for none of its own (stored as null)
  textOrNone,  // any text, or "none" for none (stored as null)
  seconds,   // 600, 600s, 10m, 1h
  count,     // a whole number
};

struct SettingKey {
  std::string_view key;          // the configuration file's key
  SettingKind kind;
  std::string_view description;  // one line for people
};

// Every setting `config get` and `config set` know, in the order they are listed.
std::span<const SettingKey> settingKeys();

// The setting's value in a configuration's JSON form; null when the key is left out.
nlohmann::json settingValue(const nlohmann::json& config, const SettingKey& setting);

// The setting of that name; absent for an unknown one.
std::optional<SettingKey> findSettingKey(std::string_view key);

// The JSON value the text stands for; absent when it is not a value of that kind.
std::optional<nlohmann::json> parseSettingText(SettingKind kind, std::string_view text);

// The value as users write it, in the largest unit that shows it exactly ("15KB/s",
// "50MB", "10m", "on").
std::string settingText(SettingKind kind, const nlohmann::json& value);

// The configuration with the setting changed, or why the text is refused (ready to show
// after the key's name). A value the file's reading rules would not keep as given (a
// zero rate, a wrong kind) is refused rather than silently replaced by a default.
std::variant<Config, std::string> applySetting(const Config& config, const SettingKey& setting, std::string_view text);

}  // namespace vantry
