// The network facts of this machine: the condition of the current path (from
// NetworkManager on the system bus when it runs, else from the routing table) and the
// active Wi-Fi name. One thread at a time per object: the bus connection inside is not
// shared. Each reading asks NetworkManager a few questions, bounded by the call timeout.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dbus/BusConnection.hpp"
#include "plans/WiFiNameSource.hpp"
#include "restriction/NetworkCondition.hpp"
#include "restriction/NetworkConditionSource.hpp"
#include "support/NetworkDeviceType.hpp"

namespace vantry {

// The interface of the default route in /proc/net/route or /proc/net/ipv6_route content
// (IPv4 first); absent without a usable default route. Loopback routes do not count.
std::optional<std::string> defaultRouteInterface(std::string_view ipv4Routes, std::string_view ipv6Routes);

// The interfaces in /proc/net/dev content, loopback left out, in file order.
std::vector<std::string> interfaceNames(std::string_view netDev);

// NetworkManager's metered value for a device (its NMMetered number): "yes" (1, the user
// marked the connection metered) counts as constrained, "guess yes" (3, a phone hotspot
// as NetworkManager guesses) as expensive; unknown, "no" and "guess no" as neither.
NetworkCondition conditionFromMetered(bool connected, std::uint32_t metered);

// The device type an active connection's NetworkManager type names ("802-11-wireless",
// "802-3-ethernet", "gsm", "cdma", "bluetooth"); absent for the others (a VPN, a bridge).
// An Ethernet connection reads as plain Ethernet: whether it runs over USB is the device's affair.
std::optional<NetworkDeviceType> deviceTypeOfConnection(std::string_view connectionType);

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
  // Connects to the bus NetworkManager lives on; absent when there is none.
  using BusOpener = std::function<std::optional<BusConnection>()>;

  static constexpr std::string_view networkManagerName = "org.freedesktop.NetworkManager";

  // The real /proc files and the system bus (none when the system bus is unreachable).
  LinuxNetwork();
  // Connects with `openBus` now; without a bus there is no NetworkManager either.
  LinuxNetwork(FileReader readFile, BusOpener openBus);

  // The path's condition with the network's names: the interface of the default route and
  // its device type, and the connection name and uuid (and the Wi-Fi name on Wi-Fi) as far
  // as NetworkManager knows them.
  NetworkCondition currentCondition() override;
  // The Wi-Fi network the default route leaves by; absent when unknown or not Wi-Fi.
  std::optional<std::string> currentWiFiName() override;

  // Whether NetworkManager is on the bus: without it no network is known to be metered or
  // a hotspot, and networks are known only by their interface.
  bool networkManagerAnswers();
  // Every name a network may be marked by here: NetworkManager's saved connections (name
  // and uuid), the Wi-Fi networks in range, the interfaces other than loopback and the
  // current network's names. Ascending, no repeats.
  std::vector<std::string> knownNames();

  // Runs `changed` (from the bus's processPending()) whenever NetworkManager reports a
  // property change on any of its objects, or arrives on or leaves the bus. Absent without
  // a bus. The watch lasts as long as the returned slots, which must not outlive this object.
  struct ChangeWatch {
    BusSlot properties, owner;
  };
  std::optional<ChangeWatch> watchChanges(std::function<void()> changed);
  // The bus connection, for the owner's event loop to wait on; null without a bus.
  BusConnection* bus() { return bus_ ? &*bus_ : nullptr; }
  // Drops the connection (and with it every watch) and connects again, after the bus
  // broke; true when there is a bus now.
  bool reconnect();

 private:
  struct DeviceFacts;
  std::optional<std::string> defaultInterface();
  std::optional<DeviceFacts> deviceFacts(const std::string& interfaceName);
  std::optional<std::string> ssidOf(const std::string& accessPoint);

  FileReader readFile_;
  BusOpener openBus_;
  std::optional<BusConnection> bus_;
};

}  // namespace vantry
