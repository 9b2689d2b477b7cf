// python3-dbusmock's NetworkManager on a PrivateBus, driven through its mock methods: add
// devices, access points and connections, change properties (which signals the change as
// NetworkManager does). Test thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PrivateBus.hpp"
#include "TestNamespace.hpp"
#include "platform/dbus/BusConnection.hpp"
#include "platform/system/Spawn.hpp"

namespace vantry::testing {

class NetworkManagerMock {
 public:
  static constexpr const char* name = "org.freedesktop.NetworkManager";
  static constexpr const char* deviceInterface = "org.freedesktop.NetworkManager.Device";
  static constexpr const char* managerPath = "/org/freedesktop/NetworkManager";

  NetworkManagerMock(PrivateBus& bus, const std::string& python) : control_(bus.connect()) {
    bus.startMock(python, "networkmanager", name);
  }

  // Adds a Wi-Fi device on `interfaceName`, activated; returns its object path.
  std::string addWiFiDevice(const std::string& id, const std::string& interfaceName) {
    return callForString("AddWiFiDevice", "ssi", id.c_str(), interfaceName.c_str(), 100);
  }
  std::string addEthernetDevice(const std::string& id, const std::string& interfaceName) {
    return callForString("AddEthernetDevice", "ssi", id.c_str(), interfaceName.c_str(), 100);
  }
  std::string addAccessPoint(const std::string& device, const std::string& id, const std::string& ssid) {
    return callForString("AddAccessPoint", "ssssuuuyu", device.c_str(), id.c_str(), ssid.c_str(),
                         "00:11:22:33:44:55", 2u, 2437u, 54000u, static_cast<std::uint8_t>(80), 0x100u);
  }
  // A saved Wi-Fi connection named after `ssid`; returns its settings path.
  std::string addWiFiConnection(const std::string& device, const std::string& id, const std::string& ssid) {
    return callForString("AddWiFiConnection", "ssss", device.c_str(), id.c_str(), ssid.c_str(), "wpa-psk");
  }
  // Activates `connection` on `device` through `accessPoint`; returns the active connection.
  std::string activate(const std::string& device, const std::string& connection, const std::string& accessPoint,
                       const std::string& id) {
    return callForString("AddActiveConnection", "assssu", 1, device.c_str(), connection.c_str(),
                         accessPoint.c_str(), id.c_str(), 2u);
  }
  // Gives `device` NetworkManager's Metered property (an NMMetered number); the manager's
  // own path gives the manager's.
  void addMetered(const std::string& device, std::uint32_t metered) {
    const char* interface = device == managerPath ? "org.freedesktop.NetworkManager" : deviceInterface;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(control_.get(), name, device.c_str(), "org.freedesktop.DBus.Mock",
                                     "AddProperty", &error, nullptr, "ssv", interface, "Metered", "u", metered);
    sd_bus_error_free(&error);
    if (r < 0) throw DbusError("AddProperty Metered", -r);
  }
  // Changes the Metered property, with PropertiesChanged as NetworkManager sends it.
  void setMetered(const std::string& device, std::uint32_t metered) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_set_property(control_.get(), name, device.c_str(), deviceInterface, "Metered", &error, "u",
                                      metered);
    sd_bus_error_free(&error);
    if (r < 0) throw DbusError("Set Metered", -r);
  }
  // A Wi-Fi device on `interfaceName` joined to the network `ssid`; returns the device.
  std::string joinWiFi(const std::string& interfaceName, const std::string& ssid) {
    const auto device = addWiFiDevice("wifi" + std::to_string(devices_), interfaceName);
    const auto ap = addAccessPoint(device, "ap" + std::to_string(devices_), ssid);
    const auto connection = addWiFiConnection(device, "saved" + std::to_string(devices_), ssid);
    activate(device, connection, ap, std::to_string(devices_));
    ++devices_;
    return device;
  }
  // A saved connection NetworkManager keeps, with its name and uuid.
  void addSavedConnection(const std::string& id, const std::string& uuid) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(control_.get(), name, "/org/freedesktop/NetworkManager/Settings",
                                     "org.freedesktop.NetworkManager.Settings", "AddConnection", &error, nullptr,
                                     "a{sa{sv}}", 1, "connection", 3, "id", "s", id.c_str(), "uuid", "s",
                                     uuid.c_str(), "type", "s", "802-11-wireless");
    sd_bus_error_free(&error);
    if (r < 0) throw DbusError("AddConnection", -r);
  }
  std::string activeUUID(const std::string& active) {
    return control_.stringProperty(name, active, "org.freedesktop.NetworkManager.Connection.Active", "Uuid")
        .value_or("");
  }

 private:
  template <typename... Args>
  std::string callForString(const char* member, const char* types, Args... args) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(control_.get(), name, "/org/freedesktop", "org.freedesktop.DBus.Mock", member,
                                     &error, &reply, types, args...);
    const std::string message = error.message ? error.message : "";
    sd_bus_error_free(&error);
    if (r < 0) throw DbusError(std::string(member) + ": " + message, -r);
    BusMessage owned(reply);
    const char* path = nullptr;
    if (sd_bus_message_read(owned.get(), "s", &path) < 0) throw DbusError(std::string(member) + " reply", 0);
    return path;
  }

  BusConnection control_;
  int devices_ = 0;
};

// Gives the namespace a link `link` that carries its default route: one end of a veth pair
// whose other end stays in the namespace too, the gateway a documentation address, so
// nothing could ever leave by it.
inline void routeDefaultVia(const TestNamespace& ns, const std::string& link) {
  const std::string ip = TestNamespace::ipProgram();
  const std::vector<std::vector<std::string>> steps = {
      {ip, "-n", ns.name(), "link", "add", link, "type", "veth", "peer", "name", link + "p"},
      {ip, "-n", ns.name(), "link", "set", link + "p", "up"},
      {ip, "-n", ns.name(), "link", "set", link, "up"},
      {ip, "-n", ns.name(), "address", "add", "192.0.2.2/24", "dev", link},
      {ip, "-n", ns.name(), "route", "add", "default", "via", "192.0.2.1", "dev", link},
  };
  for (const auto& step : steps) {
    SpawnOptions options;
    options.argv = step;
    if (exitStatusOf(spawnProcess(options).wait()) != 0) throw std::runtime_error("cannot set up " + link);
  }
}

}  // namespace vantry::testing
