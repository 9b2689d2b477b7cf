// The companion's D-Bus API on the session bus: the name org.vantry.Companion, the object
// /org/vantry/Companion with the interface org.vantry.Companion1 (companion/dbus/ holds its
// introspection). Properties tell the limiting state and its reason, the current network
// and its mark, today's bytes and what is slowed; methods switch limits, allow an
// application for the session and set an application's rule; signals tell when limits or
// their reason change and when an alert is raised, beside PropertiesChanged. Every read
// and call is checked with BusPeers. Create, publish and destroy on the bus connection's
// thread, which is the one that runs the actions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/BusPeers.hpp"
#include "companion/DesktopState.hpp"
#include "platform/dbus/BusConnection.hpp"

namespace vantry {

class CompanionBus {
 public:
  static constexpr const char* kName = "org.vantry.Companion";
  static constexpr const char* kPath = "/org/vantry/Companion";
  static constexpr const char* kInterface = "org.vantry.Companion1";

  // What the methods do, run on the connection's thread from within processPending().
  struct Actions {
    // Switches limits on or off by hand; answers whether they are on afterwards.
    std::function<bool(bool on)> setLimits;
    std::function<void(const std::string& appID)> allowForSession;
    // Sets a rule (allowance absent: kept); answers what was done. Raises UsageError for
    // a wrong request.
    std::function<std::string(const std::string& appID, const std::string& action,
                              std::optional<std::int64_t> allowanceMegabytes)>
        setRule;
  };

  // Exports the object and takes the name. Raises DbusError when the name is another
  // connection's (a companion of the same user on this bus already, or a program of
  // another user, whom the error names).
  CompanionBus(BusConnection& bus, BusPeers& peers, Actions actions);
  ~CompanionBus();
  CompanionBus(const CompanionBus&) = delete;
  CompanionBus& operator=(const CompanionBus&) = delete;

  // Takes the newest state: PropertiesChanged for what differs from the last one, and
  // LimitedChanged when limits or their reason changed.
  void publish(const DesktopState& state);

  // AlertRaised: `kind` burst, daily or plan; `subject` the application's or plan's id.
  void alert(const std::string& kind, const std::string& subject, const std::string& text);

 private:
  static const sd_bus_vtable* vtable();
  static int property(sd_bus* bus, const char* path, const char* interface, const char* name, sd_bus_message* reply,
                      void* self, sd_bus_error* error);
  static int setLimits(sd_bus_message* call, void* self, sd_bus_error* error);
  static int allowForSession(sd_bus_message* call, void* self, sd_bus_error* error);
  static int setRule(sd_bus_message* call, void* self, sd_bus_error* error);
  // Appends the value of `property` in `state`; -ENOENT for a name the interface lacks.
  static int appendProperty(sd_bus_message* message, const DesktopState& state, std::string_view property);
  static const char* signatureOf(std::string_view property);

  // PropertiesChanged for `names` with their values now.
  BusMessage propertiesChanged(const std::vector<std::string>& names);

  BusConnection& bus_;
  BusPeers& peers_;
  Actions actions_;
  DesktopState state_;  // as last published; limits off until the first
  BusSlot object_;
};

}  // namespace vantry
