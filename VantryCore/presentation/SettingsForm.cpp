/*
 * Turns a configuration into the JSON the settings editor shows, and writes an edited form back
 * onto it. Applying builds the form again from the current configuration, so that each number sent
 * can be compared with what that setting shows as, and only a differing one is converted back. The
 * kind checks all come before the first assignment, which is what leaves the configuration
 * untouched when a field is refused. Both directions share the same keys, so a key renamed in one
 * must be renamed in the other.
 */
#include "presentation/SettingsForm.hpp"

#include "presentation/Conversions.hpp"
#include "presentation/Messages.hpp"

namespace vantry::Presentation {

nlohmann::json settingsForm(const Config& config) {
  // An absent upload rate is shown as 0, the same number that clears it when the form comes back.
  return {{"slowEnabled", config.slowEnabled},
          {"slowBurstMB", slowBurstMegabytes(config.slowBurstBytes)},
          {"slowKBps", slowSpeedKilobytes(config.slowBytesPerSecond)},
          {"uploadKBps", config.slowUploadBytesPerSecond ? slowSpeedKilobytes(*config.slowUploadBytesPerSecond) : 0},
          {"alertMB", bytesToMegabytes(config.alertBytes)},
          {"alertMinutes", secondsToMinutes(config.alertWindowSeconds)},
          {"alertDailyMB", bytesToMegabytes(config.alertDailyBytes)},
          {"hotspotTrigger", config.hotspotTrigger},
          {"launchAtLogin", config.launchAtLogin},
          {"labels",
           {{"slowEnabled", std::string(slowEnabledLabel)},
            {"slowBurstMB", std::string(slowBurstLabel)},
            {"slowKBps", std::string(slowSpeedLabel)},
            {"uploadKBps", std::string(slowUploadSpeedLabel)},
            {"alertMB", std::string(burstLabel)},
            {"alertMinutes", std::string(windowLabel)},
            {"alertDailyMB", std::string(dailyLabel)},
            {"hotspotTrigger", "Limit on personal hotspots"},
            {"slowSection", std::string(slowSectionTitle)},
            {"alertSection", std::string(alertSettingsTitle)},
            {"networkSection", "Limited networks"},
            {"launchAtLogin", "Start when I log in"},
            {"startSection", "Start"}}}};
}

std::optional<std::string> applySettingsForm(Config& config, const nlohmann::json& body) {
  // Taken before the assignments below, so every comparison is with the setting as it stood when
  // the call began.
  const nlohmann::json shown = settingsForm(config);
  // The first field of the wrong kind, checked before any field is applied.
  for (const char* key : {"slowEnabled", "hotspotTrigger", "launchAtLogin"}) {
    if (body.contains(key) && !body[key].is_boolean()) return std::string(key) + " must be true or false";
  }
  for (const char* key : {"slowBurstMB", "slowKBps", "uploadKBps", "alertMB", "alertMinutes", "alertDailyMB"}) {
    // A number with a decimal point, such as 5.0, is parsed as floating point and so is refused as
    // well.
    if (body.contains(key) && !body[key].is_number_integer()) return std::string(key) + " must be a whole number";
  }
  // An absent field and an unedited one both come out as nullopt. With no upload rate set the form
  // shows 0, so a 0 sent back changes nothing; with a rate that shows as 200, a 0 differs and goes
  // on to clear it.
  const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    if (!body.contains(key) || body[key] == shown[key]) return std::nullopt;
    return body[key].get<std::int64_t>();
  };
  // Booleans lose nothing in conversion, so writing an unedited one back is harmless and needs no
  // comparison.
  const auto flag = [&](const char* key) -> std::optional<bool> {
    if (!body.contains(key)) return std::nullopt;
    return body[key].get<bool>();
  };
  if (auto v = flag("slowEnabled")) config.slowEnabled = *v;
  if (auto v = flag("hotspotTrigger")) config.hotspotTrigger = *v;
  if (auto v = flag("launchAtLogin")) config.launchAtLogin = *v;
  if (auto v = integer("slowBurstMB")) config.slowBurstBytes = slowBurstBytesFromMegabytes(*v, config.slowBurstBytes);
  if (auto v = integer("slowKBps")) config.slowBytesPerSecond = slowSpeedBytesFromKilobytes(*v, config.slowBytesPerSecond);
  if (auto v = integer("uploadKBps")) {
    // The sign is tested before converting, because clearing means storing nullopt, not a rate of
    // 0.
    config.slowUploadBytesPerSecond = *v > 0 ? std::optional(slowSpeedBytesFromKilobytes(*v, 0)) : std::nullopt;
  }
  if (auto v = integer("alertMB")) config.alertBytes = megabytesToBytes(*v, 1);
  if (auto v = integer("alertMinutes")) config.alertWindowSeconds = minutesToSeconds(*v);
  if (auto v = integer("alertDailyMB")) config.alertDailyBytes = megabytesToBytes(*v, 1);
  return std::nullopt;
}

}  // namespace vantry::Presentation
