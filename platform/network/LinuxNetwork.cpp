#include "platform/network/LinuxNetwork.hpp"

#include <algorithm>
#include <sstream>

#include "platform/system/CommandRunner.hpp"
#include "support/AtomicFile.hpp"

namespace vantry {

namespace {

constexpr double kNmcliTimeoutSeconds = 3;
constexpr unsigned long kRouteUp = 0x1;

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string field;
  while (in >> field) out.push_back(field);
  return out;
}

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

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// One line of nmcli's terse output split at colons that are not escaped, with the
// backslash escapes undone.
std::vector<std::string> terseFields(std::string_view line) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      out.back().push_back(line[++i]);
    } else if (line[i] == ':') {
      out.emplace_back();
    } else {
      out.back().push_back(line[i]);
    }
  }
  return out;
}

std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<ActiveConnection> activeConnection(std::string_view nmcliOutput, std::string_view device) {
  std::istringstream in{std::string(nmcliOutput)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto f = terseFields(line);
    if (f.size() != 4 || f[3] != device) continue;
    ActiveConnection connection;
    connection.identity.connectionName = nonEmpty(std::move(f[0]));
    connection.identity.connectionUUID = nonEmpty(std::move(f[1]));
    connection.isWiFi = f[2] == "802-11-wireless" || f[2] == "wifi";
    if (connection.isWiFi) {
      connection.identity.deviceType = NetworkDeviceType::wifi;
    } else if (f[2] == "802-3-ethernet" || f[2] == "ethernet") {
      connection.identity.deviceType = NetworkDeviceType::ethernet;
    } else if (f[2] == "gsm" || f[2] == "cdma") {
      connection.identity.deviceType = NetworkDeviceType::mobileBroadband;
    } else if (f[2] == "bluetooth") {
      connection.identity.deviceType = NetworkDeviceType::bluetooth;
    }
    return connection;
  }
  return std::nullopt;
}

NetworkDeviceType deviceTypeFromSysfs(std::optional<NetworkDeviceType> known, std::string_view netUevent,
                                      std::string_view deviceUevent) {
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
    if (f.size() < 8 || f[0] == "Iface" || f[0] == "lo") continue;
    const auto flags = hex(f[3]);
    if (f[1] == "00000000" && f[7] == "00000000" && flags && (*flags & kRouteUp)) return f[0];
  }
  std::istringstream v6{std::string(ipv6Routes)};
  // destination prefix source prefix next-hop metric refcount use flags interface
  while (std::getline(v6, line)) {
    const auto f = fields(line);
    if (f.size() < 10 || f[9] == "lo") continue;
    const auto flags = hex(f[8]);
    if (f[0] == std::string(32, '0') && f[1] == "00" && flags && (*flags & kRouteUp)) return f[9];
  }
  return std::nullopt;
}

std::vector<std::string> interfaceNames(std::string_view netDev) {
  std::vector<std::string> names;
  std::istringstream in{std::string(netDev)};
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    const std::string name = trim(std::string_view(line).substr(0, colon));
    if (!name.empty() && name != "lo") names.push_back(name);
  }
  return names;
}

NetworkCondition conditionFromMetered(bool connected, std::string_view metered) {
  const std::string value = trim(metered);
  NetworkCondition condition{connected, false, false, {}};
  if (!connected) return condition;
  if (value == "yes") condition.constrained = true;
  if (value == "yes (guessed)") condition.expensive = true;
  return condition;
}

std::optional<std::string> activeSSID(std::string_view nmcliOutput) {
  std::istringstream in{std::string(nmcliOutput)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("yes:")) continue;
    std::string ssid;
    for (std::size_t i = 4; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      ssid.push_back(line[i]);
    }
    if (!ssid.empty()) return ssid;
  }
  return std::nullopt;
}

LinuxNetwork::LinuxNetwork()
    : LinuxNetwork(
          [](const std::string& path) -> std::optional<std::string> {
            try {
              return vantry::readFile(path);
            } catch (const std::exception&) {
              return std::nullopt;
            }
          },
          [](const std::vector<std::string>& arguments) -> std::optional<std::string> {
            std::vector<std::string> command{"nmcli"};
            command.insert(command.end(), arguments.begin(), arguments.end());
            auto result = runCommand(command, kNmcliTimeoutSeconds);
            if (!result || result->exitStatus != 0) return std::nullopt;
            return result->output;
          }) {}

LinuxNetwork::LinuxNetwork(FileReader readFile, NmcliRunner nmcli)
    : readFile_(std::move(readFile)), nmcli_(std::move(nmcli)) {}

NetworkCondition LinuxNetwork::currentCondition() {
  const auto device = defaultRouteInterface(readFile_("/proc/net/route").value_or(""),
                                            readFile_("/proc/net/ipv6_route").value_or(""));
  if (!device) return NetworkCondition{false, false, false, {}};
  // Without NetworkManager nothing tells a metered link apart: connected, neither flag.
  const auto metered = nmcli_({"-t", "-g", "GENERAL.METERED", "device", "show", *device});
  NetworkCondition condition = conditionFromMetered(true, metered.value_or(""));
  condition.identity.interfaceName = *device;
  std::optional<NetworkDeviceType> nmType;
  const auto active = nmcli_({"-t", "-f", "NAME,UUID,TYPE,DEVICE", "connection", "show", "--active"});
  if (auto connection = active ? activeConnection(*active, *device) : std::nullopt) {
    condition.identity.connectionName = connection->identity.connectionName;
    condition.identity.connectionUUID = connection->identity.connectionUUID;
    nmType = connection->identity.deviceType;
    if (connection->isWiFi) condition.identity.wifiName = currentWiFiName();
  }
  const std::string sysfs = "/sys/class/net/" + *device;
  condition.identity.deviceType = deviceTypeFromSysfs(nmType, readFile_(sysfs + "/uevent").value_or(""),
                                                      readFile_(sysfs + "/device/uevent").value_or(""));
  return condition;
}

std::optional<std::string> LinuxNetwork::currentWiFiName() {
  const auto output = nmcli_({"-t", "-f", "ACTIVE,SSID", "device", "wifi", "list", "--rescan", "no"});
  if (!output) return std::nullopt;
  return activeSSID(*output);
}

bool LinuxNetwork::networkManagerAnswers() {
  const auto running = nmcli_({"-t", "-f", "RUNNING", "general"});
  return running && trim(*running) == "running";
}

std::vector<std::string> LinuxNetwork::knownNames() {
  std::vector<std::string> names;
  if (const auto saved = nmcli_({"-t", "-f", "NAME,UUID", "connection", "show"})) {
    std::istringstream in(*saved);
    for (std::string line; std::getline(in, line);) {
      for (auto& field : terseFields(trim(line))) {
        if (!field.empty()) names.push_back(std::move(field));
      }
    }
  }
  if (const auto inRange = nmcli_({"-t", "-f", "SSID", "device", "wifi", "list", "--rescan", "no"})) {
    std::istringstream in(*inRange);
    for (std::string line; std::getline(in, line);) {
      auto fields = terseFields(trim(line));
      if (fields.size() == 1 && !fields.front().empty()) names.push_back(std::move(fields.front()));
    }
  }
  for (auto& name : interfaceNames(readFile_("/proc/net/dev").value_or(""))) names.push_back(std::move(name));
  for (auto& name : currentCondition().identity.names()) names.push_back(std::move(name));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace vantry
