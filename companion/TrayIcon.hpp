// The companion's tray icon, drawn over its session bus connection by the StatusNotifierItem
// protocol: the object /StatusNotifierItem (org.kde.StatusNotifierItem) under the name
// org.kde.StatusNotifierItem-PID-1, and its menu at /MenuBar (com.canonical.dbusmenu). It
// registers with the org.kde.StatusNotifierWatcher, and again whenever a watcher appears
// (a panel started after the companion). Clicks come from the panel; only the companion's
// own user and root are obeyed (BusPeers). Create, update and destroy on the bus
// connection's thread, which is the one that runs the actions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "companion/BusPeers.hpp"
#include "companion/DesktopState.hpp"
#include "companion/TrayMenu.hpp"
#include "platform/dbus/BusConnection.hpp"

namespace vantry {

class TrayIcon {
 public:
  static constexpr const char* kItemPath = "/StatusNotifierItem";
  static constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
  static constexpr const char* kMenuPath = "/MenuBar";
  static constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
  static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

  // Runs `action` for a click on a menu item (or opening the dashboard on a click on the
  // icon itself), on the connection's thread from within processPending().
  using Act = std::function<void(TrayAction action)>;

  // Exports both objects, takes the item's name and asks the watcher, if one runs, to show
  // it. Raises DbusError when the objects cannot be exported.
  TrayIcon(BusConnection& bus, BusPeers& peers, Act act);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Takes the newest state: the icon, tooltip and menu follow, each told to the panel
  // only when it changed.
  void update(const DesktopState& state);

 private:
  static const sd_bus_vtable* itemVtable();
  static const sd_bus_vtable* menuVtable();
  static int itemProperty(sd_bus* bus, const char* path, const char* interface, const char* name,
                          sd_bus_message* reply, void* self, sd_bus_error* error);
  static int menuProperty(sd_bus* bus, const char* path, const char* interface, const char* name,
                          sd_bus_message* reply, void* self, sd_bus_error* error);
  static int activate(sd_bus_message* call, void* self, sd_bus_error* error);
  static int ignoreClick(sd_bus_message* call, void* self, sd_bus_error* error);
  static int getLayout(sd_bus_message* call, void* self, sd_bus_error* error);
  static int getGroupProperties(sd_bus_message* call, void* self, sd_bus_error* error);
  static int getProperty(sd_bus_message* call, void* self, sd_bus_error* error);
  static int event(sd_bus_message* call, void* self, sd_bus_error* error);
  static int eventGroup(sd_bus_message* call, void* self, sd_bus_error* error);
  static int aboutToShow(sd_bus_message* call, void* self, sd_bus_error* error);
  static int aboutToShowGroup(sd_bus_message* call, void* self, sd_bus_error* error);

  void registerWithWatcher();
  void emit(const char* path, const char* interface, const char* member);
  // Runs the action of a "clicked" event on `id`; false when there is no such item.
  bool click(int id);

  BusConnection& bus_;
  BusPeers& peers_;
  Act act_;
  std::string name_;
  DesktopState state_;
  std::vector<TrayMenuItem> menu_;
  std::uint32_t revision_ = 1;
  BusSlot item_;
  BusSlot menuObject_;
  BusSlot watcherAppears_;
  BusSlot registration_;
};

}  // namespace vantry
