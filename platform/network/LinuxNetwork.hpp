// The network facts of this machine: the condition of the current path (from
// NetworkManager when it runs, else from the routing table) and the active Wi-Fi name.
// Stateless apart from the injected readers; any thread, each call may take up to a few
// seconds when NetworkManager is slow to answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plans/WiFiNameSource.hpp"
#include "restriction/NetworkCondition.hpp"
#include "restriction/NetworkConditionSource.hpp"

namespace vantry {

// The interface of the default route in /proc/net/route or /proc/net/ipv6_route content
// (IPv4 first); absent without a usable default route. Loopback routes do not count.
std::optional<std::string> defaultRouteInterface(std::string_view ipv4Routes, std::string_view ipv6Routes);

// The interfaces in /proc/net/dev content, loopback left out, in file order.
std::vector<std::string> interfaceNames(std::string_view netDev);

// NetworkManager's GENERAL.METERED value for the default device: "yes" (the user marked
// the connection metered) counts as constrained, "yes (guessed)" (a phone hotspot, as
// NetworkManager guesses) as expensive; anything else neither.
NetworkCondition conditionFromMetered(bool connected, std::string_view metered);

// The SSID of the active network in `nmcli -t -f ACTIVE,SSID device wifi list` output
// ("yes:" lines, with nmcli's backslash escapes undone); absent when none is active.
std::optional<std::string> activeSSID(std::string_view nmcliOutput);

// The name, uuid, device type and whether it is Wi-Fi of the active connection on
// `device` in `nmcli -t -f NAME,UUID,TYPE,DEVICE connection show --active` output (fields
// split at unescaped colons, escapes undone). Only the connection's names and type are
// filled in: the Wi-Fi name comes from the scan list, and an Ethernet connection reads as
// plain Ethernet (whether it runs over USB is the device's affair). Absent when no active
// connection uses the device.
struct ActiveConnection {
  NetworkIdentity identity;
  bool isWiFi = false;
};
std::optional<ActiveConnection> activeConnection(std::string_view nmcliOutput, std::string_view device);

// The device type the kernel tells of an interface: `netUevent` is
// /sys/class/net/DEV/uevent (DEVTYPE=wlan, wwan or bluetooth), `deviceUevent` that of its
// device (DEVTYPE=usb_interface for a link over USB). Plain Ethernet without either;
// `known` (NetworkManager's word) goes first except that Ethernet over USB is told as such.
NetworkDeviceType deviceTypeFromSysfs(std::optional<NetworkDeviceType> known, std::string_view netUevent,
                                      std::string_view deviceUevent);

class LinuxNetwork final : public NetworkConditionSource, public WiFiNameSource {
 public:
  // Reads a whole file; absent when it cannot be read.
  using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
  // Runs nmcli with the given arguments; absent when nmcli is missing or fails.
  using NmcliRunner = std::function<std::optional<std::string>(const std::vector<std::string>& arguments)>;

  // The real /proc files and the real nmcli.
  LinuxNetwork();
  LinuxNetwork(FileReader readFile, NmcliRunner nmcli);

  // The path's condition with the network's names: the interface of the default route and
  // its device type, and the connection name and uuid (and the Wi-Fi name on Wi-Fi) as far
  // as NetworkManager knows them.
  NetworkCondition currentCondition() override;
  // The Wi-Fi network the machine is on; absent when unknown.
  std::optional<std::string> currentWiFiName() override;

  // Whether NetworkManager answers: without it no network is known to be metered or a
  // hotspot, and networks are known only by their interface.
  bool networkManagerAnswers();
  // Every name a network may be marked by here: NetworkManager's saved connections (name
  // and uuid), the Wi-Fi networks in range, the interfaces other than loopback and the
  // current network's names. Ascending, no repeats.
  std::vector<std::string> knownNames();

 private:
  FileReader readFile_;
  NmcliRunner nmcli_;
};

}  // namespace vantry
