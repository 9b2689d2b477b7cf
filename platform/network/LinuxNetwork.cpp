/*
 * Answers which network the machine is using by joining three sources: the /proc route tables pick
 * the default interface, NetworkManager adds metering and names for it over the bus, and sysfs
 * settles its device type. The free functions parse text and map values without any I/O, while the
 * class fetches their input through an injected file reader and bus opener. A source that gives
 * nothing reads as empty or absent, so the answer gets poorer rather than failing. Methods that
 * talk to NetworkManager go through networkManagerAnswers() first, because the helpers behind it
 * dereference the optional bus unchecked.
 */
#include "platform/network/LinuxNetwork.hpp"

#include <algorithm>
#include <sstream>

#include "support/AtomicFile.hpp"

namespace vantry {

namespace {

const std::string kManagerPath = "/org/freedesktop/NetworkManager";
const std::string kManagerInterface = "org.freedesktop.NetworkManager";
const std::string kDeviceInterface = "org.freedesktop.NetworkManager.Device";
const std::string kWirelessInterface = "org.freedesktop.NetworkManager.Device.Wireless";
const std::string kActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
const std::string kAccessPointInterface = "org.freedesktop.NetworkManager.AccessPoint";
const std::string kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
const std::string kSettingsInterface = "org.freedesktop.NetworkManager.Settings";
const std::string kConnectionInterface = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr std::uint32_t kMeteredYes = 1;
constexpr std::uint32_t kMeteredGuessYes = 3;
constexpr std::uint32_t kDeviceTypeWiFi = 2;
constexpr unsigned long kRouteUp = 0x1;

// Splits on runs of whitespace, so padded columns keep their index. A blank line gives an empty
// vector, which is why callers check the size before they index.
std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string field;
  while (in >> field) out.push_back(field);
  return out;
}

// The whole text must be a number: "0003" gives 3, while "3x" gives nothing because one character
// of two was used. An empty or too large text makes stoul throw, which also ends as absent.
std::optional<unsigned long> hex(const std::string& text) {
  try {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used, 16);
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Text of nothing but whitespace has no first character to keep and returns early; substr() with
// npos as its start would throw.
std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// Folds an empty string into absent, so that users of DeviceFacts have one form of "no name" to
// test for.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// NetworkManager says "/" for an object path that is not set.
std::optional<std::string> setPath(std::optional<std::string> path) {
  if (!path || *path == "/" || path->empty()) return std::nullopt;
  return path;
}

// The connection name and uuid in the reply of Settings.Connection.GetSettings
// (a{sa{sv}}: setting group -> key -> value; the names are in the "connection" group).
std::vector<std::string> connectionNames(sd_bus_message* reply) {
  std::vector<std::string> names;
  // The sd-bus read position moves through the nested containers in step with these calls: enter
  // returns above zero for an entry, zero at the end and below zero on an error. On an error the
  // names gathered so far are returned.
  if (sd_bus_message_enter_container(reply, 'a', "{sa{sv}}") < 0) return names;
  while (sd_bus_message_enter_container(reply, 'e', "sa{sv}") > 0) {
    const char* group = nullptr;
    if (sd_bus_message_read(reply, "s", &group) < 0 || sd_bus_message_enter_container(reply, 'a', "{sv}") < 0) break;
    const bool connection = std::string_view(group) == "connection";
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read(reply, "s", &key) < 0) return names;
      const char* value = nullptr;
      // Each value has to be read or skipped before its entry is left, since an entry with unread
      // content cannot be exited. A name that does not read as a string therefore falls through to
      // the skip.
      if (connection && (std::string_view(key) == "id" || std::string_view(key) == "uuid") &&
          sd_bus_message_read(reply, "v", "s", &value) > 0) {
        if (*value != '\0') names.emplace_back(value);
      } else if (sd_bus_message_skip(reply, "v") < 0) {
        return names;
      }
      sd_bus_message_exit_container(reply);
    }
    // Two levels to leave: first the group's array of settings, then the group's own entry.
    sd_bus_message_exit_container(reply);
    sd_bus_message_exit_container(reply);
  }
  return names;
}

}  // namespace

std::optional<NetworkDeviceType> deviceTypeOfConnection(std::string_view connectionType) {
  if (connectionType == "802-11-wireless" || connectionType == "wifi") return NetworkDeviceType::wifi;
  if (connectionType == "802-3-ethernet" || connectionType == "ethernet") return NetworkDeviceType::ethernet;
  if (connectionType == "gsm" || connectionType == "cdma") return NetworkDeviceType::mobileBroadband;
  if (connectionType == "bluetooth") return NetworkDeviceType::bluetooth;
  // A type such as "vpn" ends here, and deviceTypeFromSysfs() then decides from the kernel's files
  // alone.
  return std::nullopt;
}

NetworkDeviceType deviceTypeFromSysfs(std::optional<NetworkDeviceType> known, std::string_view netUevent,
                                      std::string_view deviceUevent) {
  // Matches whole lines only: "DEVTYPE=wlan" is found in "DEVTYPE=wlan\nIFINDEX=3" but not in
  // "DEVTYPE=wlan0". After a partial hit the search goes on behind it, as a true line may still
  // follow.
  const auto hasLine = [](std::string_view text, std::string_view line) {
    std::size_t at = 0;
    while ((at = text.find(line, at)) != std::string_view::npos) {
      const bool starts = at == 0 || text[at - 1] == '\n';
      const std::size_t end = at + line.size();
      if (starts && (end == text.size() || text[end] == '\n' || text[end] == '\r')) return true;
      at = end;
    }
    return false;
  };
  const bool overUsb = hasLine(deviceUevent, "DEVTYPE=usb_interface");
  // Ethernet is the one known type that is not final. A known Wi-Fi adapter on USB stays wifi, but
  // a known ethernet with a usb_interface line goes on to become usbEthernet.
  if (known && *known != NetworkDeviceType::ethernet) return *known;
  if (hasLine(netUevent, "DEVTYPE=wlan")) return NetworkDeviceType::wifi;
  if (hasLine(netUevent, "DEVTYPE=wwan")) return NetworkDeviceType::mobileBroadband;
  if (hasLine(netUevent, "DEVTYPE=bluetooth")) return NetworkDeviceType::bluetooth;
  // A phone shared over USB (RNDIS, CDC Ethernet, NCM) is an Ethernet link on a USB device.
  return overUsb ? NetworkDeviceType::usbEthernet : NetworkDeviceType::ethernet;
}

std::optional<std::string> defaultRouteInterface(std::string_view ipv4Routes, std::string_view ipv6Routes) {
  std::istringstream v4{std::string(ipv4Routes)};
  std::string line;
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  while (std::getline(v4, line)) {
    const auto f = fields(line);
    // Column 7, the mask, is the last one read, hence at least 8 fields. The header row is dropped
    // by its first word.
    if (f.size() < 8 || f[0] == "Iface" || f[0] == "lo") continue;
    const auto flags = hex(f[3]);
    // A default route has both destination and mask zero. For example "wlan0 00000000 0101A8C0
    // 0003 0 0 600 00000000" has flags 3, 3 & 1 is set, and wlan0 is returned. The first matching
    // row wins.
    if (f[1] == "00000000" && f[7] == "00000000" && flags && (*flags & kRouteUp)) return f[0];
  }
  std::istringstream v6{std::string(ipv6Routes)};
  // destination prefix source prefix next-hop metric refcount use flags interface
  while (std::getline(v6, line)) {
    const auto f = fields(line);
    // The interface is the tenth column, so shorter rows cannot be used. Catch-all entries on lo
    // lead to no network and would otherwise pass for a default route.
    if (f.size() < 10 || f[9] == "lo") continue;
    const auto flags = hex(f[8]);
    // The IPv6 default is ::/0, written as 32 zero digits and prefix length 00. Both are compared,
    // since a longer prefix can also start from the zero address.
    if (f[0] == std::string(32, '0') && f[1] == "00" && flags && (*flags & kRouteUp)) return f[9];
  }
  return std::nullopt;
}

std::vector<std::string> interfaceNames(std::string_view netDev) {
  std::vector<std::string> names;
  std::istringstream in{std::string(netDev)};
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the colon rather than at whitespace matters because a counter may follow it
    // directly: "  eth0:1234 5" still gives "eth0".
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    const std::string name = trim(std::string_view(line).substr(0, colon));
    if (!name.empty() && name != "lo") names.push_back(name);
  }
  return names;
}

NetworkCondition conditionFromMetered(bool connected, std::uint32_t metered) {
  NetworkCondition condition{connected, false, false, {}};
  // The metered value is ignored without a connection, so a disconnected condition carries neither
  // flag.
  if (!connected) return condition;
  condition.constrained = metered == kMeteredYes;
  condition.expensive = metered == kMeteredGuessYes;
  return condition;
}

// What NetworkManager said about one interface. The defaults mean "not told": metered 0 leads to
// neither flag in conditionFromMetered().
struct LinuxNetwork::DeviceFacts {
  std::uint32_t metered = 0;
  std::optional<std::string> connectionName, connectionUUID, wifiName;
  std::optional<NetworkDeviceType> deviceType;  // from the active connection's type
};

LinuxNetwork::LinuxNetwork()
    : LinuxNetwork(
          [](const std::string& path) -> std::optional<std::string> {
            // A file that cannot be read, such as the sysfs entry of an interface that just
            // vanished, becomes absent instead of an exception; callers then parse an empty text.
            try {
              return vantry::readFile(path);
            } catch (const std::exception&) {
              return std::nullopt;
            }
          },
          [] { return BusConnection::tryOpen(BusKind::system); }) {}

// The bus is opened through the member openBus_, as the parameter has been moved from by then.
// This relies on openBus_ being declared before bus_ in the class.
LinuxNetwork::LinuxNetwork(FileReader readFile, BusOpener openBus)
    : readFile_(std::move(readFile)), openBus_(std::move(openBus)), bus_(openBus_()) {}

bool LinuxNetwork::reconnect() {
  // The old connection is dropped before the new one is opened. Slots from watchChanges() belong
  // to the old one, so their holder must release them before calling this.
  bus_.reset();
  bus_ = openBus_();
  return bus_.has_value();
}

std::optional<std::string> LinuxNetwork::defaultInterface() {
  return defaultRouteInterface(readFile_("/proc/net/route").value_or(""),
                               readFile_("/proc/net/ipv6_route").value_or(""));
}

std::optional<std::string> LinuxNetwork::ssidOf(const std::string& accessPoint) {
  // Needs bus_ to be present, which callers ensure through networkManagerAnswers().
  const auto ssid = bus_->bytesProperty(std::string(networkManagerName), accessPoint, kAccessPointInterface, "Ssid");
  // An SSID is raw bytes, not necessarily text, and is copied unchanged. A hidden network shows an
  // empty one, which counts as no name.
  if (!ssid || ssid->empty()) return std::nullopt;
  return std::string(ssid->begin(), ssid->end());
}

// Absent means NetworkManager is not there or its reply could not be read. Facts with empty fields
// mean that it answered but knew no more, so the metered value still counts.
std::optional<LinuxNetwork::DeviceFacts> LinuxNetwork::deviceFacts(const std::string& interfaceName) {
  if (!networkManagerAnswers()) return std::nullopt;
  const std::string nm(networkManagerName);
  std::string device;
  try {
    const BusMessage ask = bus_->newMethodCall(nm, kManagerPath, kManagerInterface, "GetDeviceByIpIface");
    if (sd_bus_message_append(ask.get(), "s", interfaceName.c_str()) < 0) return std::nullopt;
    const BusMessage reply = bus_->call(ask);
    const char* path = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &path) <= 0) return std::nullopt;
    // The path points into the reply message, so it is copied before the reply is released at the
    // end of this block.
    device = path;
  } catch (const DbusError&) {
    // A link NetworkManager does not manage (a VPN's tunnel, say): the connection under it
    // is the primary one, whose metered value the manager itself carries.
    DeviceFacts facts;
    facts.metered = bus_->uint32Property(nm, kManagerPath, kManagerInterface, "Metered").value_or(0);
    return facts;
  }
  DeviceFacts facts;
  facts.metered = bus_->uint32Property(nm, device, kDeviceInterface, "Metered").value_or(0);
  const auto active = setPath(bus_->objectPathProperty(nm, device, kDeviceInterface, "ActiveConnection"));
  // Without an active connection there are no names to ask for, but the device's own metered value
  // is kept.
  if (!active) return facts;
  facts.connectionName = nonEmpty(bus_->stringProperty(nm, *active, kActiveInterface, "Id"));
  facts.connectionUUID = nonEmpty(bus_->stringProperty(nm, *active, kActiveInterface, "Uuid"));
  facts.deviceType = deviceTypeOfConnection(bus_->stringProperty(nm, *active, kActiveInterface, "Type").value_or(""));
  // An absent device type also differs from the Wi-Fi number, so the access point is looked up
  // only when the device is known to be Wi-Fi.
  if (bus_->uint32Property(nm, device, kDeviceInterface, "DeviceType") != kDeviceTypeWiFi) return facts;
  // The access point in use; an active Wi-Fi connection names it as its specific object too.
  auto accessPoint = setPath(bus_->objectPathProperty(nm, device, kWirelessInterface, "ActiveAccessPoint"));
  if (!accessPoint) accessPoint = setPath(bus_->objectPathProperty(nm, *active, kActiveInterface, "SpecificObject"));
  if (accessPoint) facts.wifiName = ssidOf(*accessPoint);
  return facts;
}

NetworkCondition LinuxNetwork::currentCondition() {
  const auto device = defaultInterface();
  if (!device) return NetworkCondition{false, false, false, {}};
  // Without NetworkManager nothing tells a metered link apart: connected, neither flag.
  const auto facts = deviceFacts(*device);
  NetworkCondition condition = conditionFromMetered(true, facts ? facts->metered : 0);
  condition.identity.interfaceName = *device;
  if (facts) {
    condition.identity.connectionName = facts->connectionName;
    condition.identity.connectionUUID = facts->connectionUUID;
    condition.identity.wifiName = facts->wifiName;
  }
  const std::string sysfs = "/sys/class/net/" + *device;
  // Read whether or not NetworkManager answered, so the device type is filled in from the kernel's
  // files even when the names stay absent.
  condition.identity.deviceType =
      deviceTypeFromSysfs(facts ? facts->deviceType : std::nullopt, readFile_(sysfs + "/uevent").value_or(""),
                          readFile_(sysfs + "/device/uevent").value_or(""));
  return condition;
}

std::optional<std::string> LinuxNetwork::currentWiFiName() {
  const auto device = defaultInterface();
  if (!device) return std::nullopt;
  const auto facts = deviceFacts(*device);
  return facts ? facts->wifiName : std::nullopt;
}

// A bus error counts as "not there" and leaves bus_ in place; replacing a broken connection is
// left to reconnect().
bool LinuxNetwork::networkManagerAnswers() {
  if (!bus_) return false;
  try {
    return bus_->nameHasOwner(std::string(networkManagerName));
  } catch (const DbusError&) {
    return false;
  }
}

std::vector<std::string> LinuxNetwork::knownNames() {
  std::vector<std::string> names;
  if (networkManagerAnswers()) {
    const std::string nm(networkManagerName);
    for (const auto& saved : bus_->objectPathsProperty(nm, kSettingsPath, kSettingsInterface, "Connections")
                                 .value_or(std::vector<std::string>{})) {
      // The try sits inside the loop, so a failed call costs the names of that one connection and
      // the rest are still listed.
      try {
        const BusMessage reply = bus_->call(bus_->newMethodCall(nm, saved, kConnectionInterface, "GetSettings"));
        for (auto& name : connectionNames(reply.get())) names.push_back(std::move(name));
      } catch (const DbusError&) {
        // a connection removed while we asked
      }
    }
    for (const auto& device : bus_->objectPathsProperty(nm, kManagerPath, kManagerInterface, "Devices")
                                  .value_or(std::vector<std::string>{})) {
      // Devices are not filtered by type: one that yields no access point list adds nothing.
      for (const auto& accessPoint : bus_->objectPathsProperty(nm, device, kWirelessInterface, "AccessPoints")
                                         .value_or(std::vector<std::string>{})) {
        if (auto ssid = ssidOf(accessPoint)) names.push_back(std::move(*ssid));
      }
    }
  }
  // These two sources stand outside the NetworkManager branch, so interface names are offered
  // without it as well.
  for (auto& name : interfaceNames(readFile_("/proc/net/dev").value_or(""))) names.push_back(std::move(name));
  for (auto& name : currentCondition().identity.names()) names.push_back(std::move(name));
  // unique() removes equal neighbours only, so the sort has to come first: "home", "eth0", "home"
  // becomes "eth0", "home", "home" and then loses the last.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<LinuxNetwork::ChangeWatch> LinuxNetwork::watchChanges(std::function<void()> changed) {
  if (!bus_) return std::nullopt;
  // Every NetworkManager object lives under its manager's path, so one match on the path
  // namespace follows the devices, active connections and access points as they come
  // and go. The second match sees NetworkManager itself start or stop.
  auto shared = std::make_shared<std::function<void()>>(std::move(changed));
  ChangeWatch watch;
  watch.properties = bus_->addMatch(
      "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path_namespace='" +
          kManagerPath + "'",
      [shared](sd_bus_message*) { (*shared)(); });
  // The arg0 condition narrows this to NetworkManager's own name; without it, any program joining
  // or leaving the bus would trigger a reading.
  watch.owner = bus_->addMatch("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                               "member='NameOwnerChanged',arg0='" +
                                   std::string(networkManagerName) + "'",
                               [shared](sd_bus_message*) { (*shared)(); });
  return watch;
}

}  // namespace vantry
