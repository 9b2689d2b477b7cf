/*
 * Maps device types to texts and back by scanning one shared table, so both directions agree.
 */
#include "support/NetworkDeviceType.hpp"

#include <utility>

namespace vantry {

namespace {

// An enumerator without a row here would be written as "ethernet" and read back as that type.
constexpr std::pair<NetworkDeviceType, std::string_view> kDeviceTypeTexts[] = {
    {NetworkDeviceType::ethernet, "ethernet"},
    {NetworkDeviceType::wifi, "wifi"},
    {NetworkDeviceType::mobileBroadband, "mobileBroadband"},
    {NetworkDeviceType::bluetooth, "bluetooth"},
    {NetworkDeviceType::usbEthernet, "usbEthernet"},
};

}  // namespace

std::string_view deviceTypeText(NetworkDeviceType type) {
  for (const auto& [known, text] : kDeviceTypeTexts) {
    if (known == type) return text;
  }
  return "ethernet";
}

std::optional<NetworkDeviceType> deviceTypeFromText(std::string_view text) {
  // The match is exact, case included: "WiFi" gives nullopt.
  for (const auto& [type, known] : kDeviceTypeTexts) {
    if (known == text) return type;
  }
  return std::nullopt;
}

}  // namespace vantry
