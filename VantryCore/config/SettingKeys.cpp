/*
 * Turns typed text into a setting's JSON value, shows a stored value as text again, and puts a
 * changed value into a Config. A setting's kind picks both the parsing and the display branch, and
 * kSettings ties each key to its kind. Amounts, rates, durations and counts share one number
 * reader, scaled, and differ only in the unit table they hand it. applySetting joins the steps:
 * parse the text, write the value into a JSON copy, let Config read that copy, then compare the
 * value that comes back. The caller's Config is not changed, and a refusal comes back as a string
 * in place of the new Config.
 */
#include "config/SettingKeys.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vantry {

namespace {

// The order of the rows is the order settingKeys() gives them in. The size is written out, so a
// new row needs the 20 raised too: a row too many does not compile, while a size too large would
// leave a setting with an empty key at the end.
constexpr std::array<SettingKey, 20> kSettings = {{
    {"slowEnabled", SettingKind::toggle, "Slow applications down while limits are on"},
    {"slowBytesPerSecond", SettingKind::rate,
     "Rate of each slowed application, for example 500KB/s: its download rate, and its upload rate unless one is set"},
    {"slowUploadBytesPerSecond", SettingKind::rateOrSame,
     "Upload rate of each slowed application, for example 100KB/s; same: uploads share slowBytesPerSecond"},
    {"slowBurstBytes", SettingKind::bytes, "What each application may use at full speed before it is slowed, for example 50MB"},
    {"alertBytes", SettingKind::bytes, "Burst alert: this much within the alert window, for example 200MB"},
    {"alertWindowSeconds", SettingKind::seconds, "Burst alert window, for example 10m"},
    {"alertDailyBytes", SettingKind::bytes, "Daily alert: this much in one day, for example 1GB"},
    {"alertFrontmostFactor", SettingKind::count, "Alert thresholds are this many times higher for the application in front"},
    {"alertEscalationFactor", SettingKind::count, "A repeated alert waits for this many times the threshold"},
    {"heavyUseBytes", SettingKind::bytes, "Daily use from which an application is shown as heavy, for example 1GB"},
    {"hotspotTrigger", SettingKind::toggle, "A personal hotspot switches limits on"},
    {"launchAtLogin", SettingKind::toggle, "Start at login"},
    {"showInDock", SettingKind::toggle, "Show an icon in the dock or task bar (kept for other front ends)"},
    {"metricsAddress", SettingKind::textOrNone,
     "Also serve /metrics on this HOST:PORT, for a Prometheus elsewhere (needs metricsTokenFile); none: loopback only"},
    {"metricsTokenFile", SettingKind::textOrNone, "A file of your own (mode 0600) holding the bearer token /metrics asks for on metricsAddress"},
    {"metricsCertFile", SettingKind::textOrNone, "The PEM certificate (with its chain) /metrics on metricsAddress is served with over TLS"},
    {"metricsKeyFile", SettingKind::textOrNone, "The PEM private key of metricsCertFile"},
    {"recordDestinations", SettingKind::toggle, "Keep each application's traffic by destination; off removes what was kept"},
    {"destinationsPerHour", SettingKind::count, "Destinations kept per application and hour; the rest count as other"},
    {"resolveDestinations", SettingKind::toggle, "Look up the names of unnamed destinations by reverse DNS"},
}};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
  return result;
}

// The result is a view into the caller's text and lives only as long as that text. Text of nothing
// but spaces gives an empty view.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A number with an optional unit from `units`: the product as a whole count, absent when
// the number is malformed, negative, fractional after scaling or beyond 2^63 - 1 (what the
// file's unsigned fields hold exactly in every JSON reader).
std::optional<std::uint64_t> scaled(std::string_view text, const std::vector<std::pair<std::string_view, double>>& units) {
  // "1.5 GB" splits into the number "1.5" and the unit "gb", and 1.5 times 1e9 gives 1500000000.
  text = trimmed(text);
  // Only digits and dots count as the number, so a sign or an exponent ends it: "-5" leaves no
  // number at all and "1e3" leaves the unknown unit "e3". Both are refused.
  std::size_t end = 0;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
  const std::string_view number = text.substr(0, end);
  const std::string unit = lower(trimmed(text.substr(end)));
  // from_chars would take ".5" and "5.", so those forms have to be turned away before it runs.
  if (number.empty() || number.front() == '.' || number.back() == '.') return std::nullopt;
  double value = 0;
  const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars stops at the first character it cannot use: for "1.2.3" it reads 1.2 and stops
  // short of the end, which the pointer comparison catches.
  if (parsed.ec != std::errc() || parsed.ptr != number.data() + number.size()) return std::nullopt;
  for (const auto& [name, factor] : units) {
    if (unit != name) continue;
    const double product = value * factor;
    // 9.2e18 lies just below 2^63, so the cast that follows cannot overflow. The floor test
    // refuses parts of a byte: "1.5kb" is 1500 and passes, "0.5b" does not.
    if (!std::isfinite(product) || product >= 9.2e18 || product != std::floor(product)) return std::nullopt;
    return static_cast<std::uint64_t>(product);
  }
  return std::nullopt;
}

// Names must be lower case, since scaled lowers the typed unit before comparing. The empty name is
// what a bare number matches; without it "200000000" would be refused.
const std::vector<std::pair<std::string_view, double>>& byteUnits() {
  static const std::vector<std::pair<std::string_view, double>> units = {
      {"", 1},        {"b", 1},          {"kb", 1e3},          {"mb", 1e6},          {"gb", 1e9},   {"tb", 1e12},
      {"k", 1e3},     {"m", 1e6},        {"g", 1e9},           {"kib", 1024.0},      {"mib", 1048576.0},
      {"gib", 1073741824.0}, {"bytes", 1}};
  return units;
}

// The units must come largest first, as the first one that divides the value exactly wins: 1500000
// is no whole number of MB, so it becomes "1500KB". Zero divides by everything and would read
// "0TB", hence the test that leaves it without a unit.
std::string withUnit(std::uint64_t value, const std::array<std::pair<const char*, std::uint64_t>, 4>& units) {
  for (const auto& [name, factor] : units) {
    if (value != 0 && value % factor == 0) return std::to_string(value / factor) + name;
  }
  return std::to_string(value);
}

}  // namespace

std::span<const SettingKey> settingKeys() { return kSettings; }

// A key that is left out and a key stored as null give the same result, and applySetting relies on
// this when it compares values.
nlohmann::json settingValue(const nlohmann::json& config, const SettingKey& setting) {
  auto it = config.find(std::string(setting.key));
  return it == config.end() ? nlohmann::json() : *it;
}

// The key must match exactly, case included. The returned copy may be kept, because its views
// point at string literals.
std::optional<SettingKey> findSettingKey(std::string_view key) {
  for (const auto& setting : kSettings) {
    if (setting.key == key) return setting;
  }
  return std::nullopt;
}

// Absence and null mean different things here: an absent result is a refusal, while a JSON null is
// the accepted value behind "none" and "same".
std::optional<nlohmann::json> parseSettingText(SettingKind kind, std::string_view text) {
  switch (kind) {
    case SettingKind::toggle: {
      const std::string word = lower(trimmed(text));
      if (word == "on" || word == "true" || word == "yes" || word == "1") return true;
      if (word == "off" || word == "false" || word == "no" || word == "0") return false;
      return std::nullopt;
    }
    case SettingKind::bytes:
      if (auto value = scaled(text, byteUnits())) return *value;
      return std::nullopt;
    case SettingKind::textOrNone: {
      const std::string_view value = trimmed(text);
      if (value.empty()) return std::nullopt;
      // Only the comparison is lowered; any other text keeps its case, as a file path must. The
      // word "none" itself can therefore not be stored as a text.
      if (lower(value) == "none") return nlohmann::json();
      return std::string(value);
    }
    case SettingKind::rateOrSame:
      // "same" has to be tried before falling through, since the plain rate branch would refuse it
      // as a malformed number.
      if (lower(trimmed(text)) == "same") return nlohmann::json();
      [[fallthrough]];
    case SettingKind::rate: {
      std::string_view rate = trimmed(text);
      // At most one suffix comes off: "500KB/s" becomes "500KB" and then 500000. A lone "/s" is
      // not longer than the suffix, so it stays and is refused for having no number.
      for (std::string_view suffix : {"/s", "ps"}) {
        if (rate.size() > suffix.size() && lower(rate.substr(rate.size() - suffix.size())) == suffix) {
          rate.remove_suffix(suffix.size());
          break;
        }
      }
      if (auto value = scaled(rate, byteUnits())) return *value;
      return std::nullopt;
    }
    case SettingKind::seconds: {
      static const std::vector<std::pair<std::string_view, double>> units = {
          {"", 1}, {"s", 1}, {"sec", 1}, {"m", 60}, {"min", 60}, {"h", 3600}};
      // Durations are stored as floating-point numbers, though only whole seconds pass: "1.5m"
      // gives 90, while "0.5" is refused.
      if (auto value = scaled(text, units)) return static_cast<double>(*value);
      return std::nullopt;
    }
    case SettingKind::count:
      // The single empty unit makes "5" pass and "5k" fail.
      if (auto value = scaled(text, {{"", 1}})) return *value;
      return std::nullopt;
  }
  return std::nullopt;
}

// Shows values straight from the JSON, so each branch must cope with a type it does not expect;
// most fall back to the raw JSON text, while a toggle that is not a boolean reads "off".
std::string settingText(SettingKind kind, const nlohmann::json& value) {
  switch (kind) {
    case SettingKind::toggle:
      return value.is_boolean() && value.get<bool>() ? "on" : "off";
    case SettingKind::textOrNone:
      if (value.is_null()) return "none";
      return value.is_string() ? value.get<std::string>() : value.dump();
    case SettingKind::rateOrSame:
      if (value.is_null()) return "same as slowBytesPerSecond";
      [[fallthrough]];
    case SettingKind::bytes:
    case SettingKind::rate: {
      // Fractions and values that are not numbers are shown raw; get would throw on a string.
      if (!value.is_number_unsigned() && !value.is_number_integer()) return value.dump();
      const auto bytes = value.get<std::uint64_t>();
      const std::string text = withUnit(bytes, {{{"TB", 1'000'000'000'000}, {"GB", 1'000'000'000}, {"MB", 1'000'000}, {"KB", 1000}}});
      // Plain digits mean withUnit found no fitting unit, so the word is spelled out: 1234 reads
      // "1234 bytes/s" as a rate and "1234 bytes" as an amount, while 15000 reads "15KB/s".
      const bool bare = text == std::to_string(bytes);
      if (kind != SettingKind::bytes) return text + (bare ? " bytes/s" : "/s");
      return bare ? text + " bytes" : text;
    }
    case SettingKind::seconds: {
      if (!value.is_number()) return value.dump();
      const double seconds = value.get<double>();
      // Must come before the cast, which is undefined for negative or too large values. A fraction
      // such as 2.5 is shown as "2.5s".
      if (seconds != std::floor(seconds) || seconds < 0 || seconds > 1e15) return value.dump() + "s";
      const auto whole = static_cast<std::uint64_t>(seconds);
      // Hours are tried before minutes: 7200 gives "2h", 5400 gives "90m" and 90 gives "90s". Zero
      // divides by both and is kept for "0s".
      if (whole != 0 && whole % 3600 == 0) return std::to_string(whole / 3600) + "h";
      if (whole != 0 && whole % 60 == 0) return std::to_string(whole / 60) + "m";
      return std::to_string(whole) + "s";
    }
    case SettingKind::count:
      return value.dump();
  }
  return value.dump();
}

std::variant<Config, std::string> applySetting(const Config& config, const SettingKey& setting, std::string_view text) {
  const auto value = parseSettingText(setting.kind, text);
  if (!value) {
    // Each sentence starts with a verb because the caller puts the key's name in front of it.
    switch (setting.kind) {
      case SettingKind::toggle: return "takes on or off, not \"" + std::string(text) + "\"";
      case SettingKind::bytes: return "takes an amount of data such as 50MB, 1.5GB or 500KB, not \"" + std::string(text) + "\"";
      case SettingKind::rate: return "takes a rate such as 500KB/s or 2MB/s, not \"" + std::string(text) + "\"";
      case SettingKind::rateOrSame:
        return "takes a rate such as 100KB/s, or same, not \"" + std::string(text) + "\"";
      case SettingKind::textOrNone: return "takes a text, or none";
      case SettingKind::seconds: return "takes a duration such as 600, 90s, 10m or 1h, not \"" + std::string(text) + "\"";
      case SettingKind::count: return "takes a whole number such as 5, not \"" + std::string(text) + "\"";
    }
  }
  nlohmann::json json = config.toJson();
  // A null is written as a null, not by removing the key, so Config::fromJson sees "none" and
  // "same" as explicit values.
  json[std::string(setting.key)] = *value;
  auto read = Config::fromJson(json);
  if (auto* error = std::get_if<ConfigReadError>(&read)) return "cannot take \"" + std::string(text) + "\": " + error->description;
  // Reading without an error is not enough, so the new Config is turned into JSON once more for
  // the comparison. A null that toJson leaves out still compares equal, because settingValue gives
  // null for a missing key.
  Config changed = std::get<Config>(std::move(read));
  // Lenient keys fall back to their defaults instead of failing; a value that did not
  // survive the reading as given is one the file does not accept.
  if (settingValue(changed.toJson(), setting) != *value) {
    return "cannot be " + std::string(trimmed(text)) + (setting.kind == SettingKind::count ? "" : " (it must be above 0)");
  }
  return changed;
}

}  // namespace vantry
