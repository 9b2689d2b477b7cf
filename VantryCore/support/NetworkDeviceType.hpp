// The kinds of device a network is reached through, with their texts (as the configuration
// writes them). Plain values; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace vantry {

// `usbEthernet` is an Ethernet link over USB, as a tethered phone gives; `mobileBroadband`
// a cellular modem.
enum class NetworkDeviceType { ethernet, wifi, mobileBroadband, bluetooth, usbEthernet };

// "ethernet", "wifi", "mobileBroadband", "bluetooth" or "usbEthernet".
std::string_view deviceTypeText(NetworkDeviceType type);
// The type with that text; absent for any other text.
std::optional<NetworkDeviceType> deviceTypeFromText(std::string_view text);

}  // namespace vantry
