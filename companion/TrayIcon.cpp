/*
 * Puts the companion's icon and its menu on the bus as two objects, one for StatusNotifierItem and
 * one for dbusmenu, and answers the desktop panels that show them. New data comes in through
 * update(), which replaces state_ and menu_ first and then signals only what changed; panels
 * answer a signal by reading the values back through the handlers. Clicks take the other way, from
 * the event handlers through click() to the act_ callback. The handlers first ask peers_ whether
 * the caller is admitted, and the menu's revision_ rises only when its structure changes.
 */
#include "companion/TrayIcon.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

namespace vantry {

namespace {

constexpr std::uint32_t kMenuVersion = 3;

using PropertyValue = std::variant<std::string, bool>;

// An item's dbusmenu properties; defaults that hosts assume anyway are sent too, so a
// host that reads only what it is given still shows the item right.
std::vector<std::pair<std::string, PropertyValue>> propertiesOf(const TrayMenuItem& item) {
  // The names and their order depend only on the kind of item, so two of these lists are equal
  // exactly when a panel would see the same thing. changedItems() relies on this to find what to
  // send.
  std::vector<std::pair<std::string, PropertyValue>> properties;
  if (item.id == 0) {  // the root holds the menu and shows nothing of its own
    properties.emplace_back("children-display", std::string("submenu"));
    return properties;
  }
  if (item.separator) {
    // A separator gets a type in place of a label, so asking for the label of one through
    // GetProperty ends in an error.
    properties.emplace_back("type", std::string("separator"));
  } else {
    properties.emplace_back("label", item.label);
  }
  properties.emplace_back("enabled", item.enabled);
  properties.emplace_back("visible", true);
  if (!item.children.empty()) properties.emplace_back("children-display", std::string("submenu"));
  return properties;
}

// An empty list asks for everything, which is also how update() gets all properties of a changed
// item.
bool wanted(const std::vector<std::string>& names, const std::string& name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// A variant carries its own type, so the signature names first "v" and then the type inside.
// sd-bus takes a D-Bus boolean as an int, hence the cast.
int appendValue(sd_bus_message* reply, const PropertyValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return sd_bus_message_append(reply, "v", "s", text->c_str());
  }
  return sd_bus_message_append(reply, "v", "b", static_cast<int>(std::get<bool>(value)));
}

// a{sv} of the item's properties named in `names` (all when empty).
int appendProperties(sd_bus_message* reply, const TrayMenuItem& item, const std::vector<std::string>& names) {
  // The first failure stays in `result` and the remaining steps are skipped. Containers may then
  // be left open, so a caller that gets a negative value must drop the message and not send it.
  int result = sd_bus_message_open_container(reply, 'a', "{sv}");
  for (const auto& [name, value] : propertiesOf(item)) {
    if (result < 0 || !wanted(names, name)) continue;
    result = sd_bus_message_open_container(reply, 'e', "sv");
    if (result >= 0) result = sd_bus_message_append(reply, "s", name.c_str());
    if (result >= 0) result = appendValue(reply, value);
    if (result >= 0) result = sd_bus_message_close_container(reply);
  }
  return result < 0 ? result : sd_bus_message_close_container(reply);
}

// (ia{sv}av): the item, and its children down to `depth` levels (-1: all).
int appendLayout(sd_bus_message* reply, const TrayMenuItem& item, int depth, const std::vector<std::string>& names) {
  // The children are wrapped in variants because a D-Bus signature cannot describe a type that
  // contains itself. As in appendProperties(), the first error is kept and returned.
  int result = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
  if (result >= 0) result = sd_bus_message_append(reply, "i", item.id);
  if (result >= 0) result = appendProperties(reply, item, names);
  if (result >= 0) result = sd_bus_message_open_container(reply, 'a', "v");
  // At depth 0 the array of children is still opened and closed, as the signature demands it, but
  // stays empty. Depth 1 gives the direct children, which are then written with depth 0. A
  // negative depth is passed on unchanged and so never runs out.
  if (depth != 0) {
    for (const auto& child : item.children) {
      if (result >= 0) result = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
      if (result >= 0) result = appendLayout(reply, child, depth < 0 ? depth : depth - 1, names);
      if (result >= 0) result = sd_bus_message_close_container(reply);
    }
  }
  if (result >= 0) result = sd_bus_message_close_container(reply);
  return result < 0 ? result : sd_bus_message_close_container(reply);
}

// sd-bus allocates both the array and each text in it, and the caller has to free them. Every text
// is copied before it is freed, and a pointer that is still null is accepted by the loop and by
// free alike. A message that cannot be read gives no value, which is different from an empty list.
std::optional<std::vector<std::string>> readStrings(sd_bus_message* message) {
  char** strings = nullptr;
  if (sd_bus_message_read_strv(message, &strings) < 0) return std::nullopt;
  std::vector<std::string> values;
  for (char** each = strings; each && *each; ++each) {
    values.emplace_back(*each);
    std::free(*each);
  }
  std::free(strings);
  return values;
}

// The icons are square, so the one size is sent as both width and height. An empty list gives a
// valid empty array, which is how the overlay and attention icons are answered.
int appendPixmaps(sd_bus_message* reply, const std::vector<TrayPixmap>& pixmaps) {
  int result = sd_bus_message_open_container(reply, 'a', "(iiay)");
  for (const auto& pixmap : pixmaps) {
    if (result >= 0) result = sd_bus_message_open_container(reply, 'r', "iiay");
    if (result >= 0) result = sd_bus_message_append(reply, "ii", pixmap.size, pixmap.size);
    if (result >= 0) result = sd_bus_message_append_array(reply, 'y', pixmap.argb.data(), pixmap.argb.size());
    if (result >= 0) result = sd_bus_message_close_container(reply);
  }
  return result < 0 ? result : sd_bus_message_close_container(reply);
}

// Whether two menus have the same items in the same places (ids, separators, submenus),
// whatever their texts and switches.
bool sameShape(const std::vector<TrayMenuItem>& a, const std::vector<TrayMenuItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A property signal can only name items the panel already has. Any added, removed or moved
    // item therefore counts as another shape and makes the panel read the layout again.
    if (a[i].id != b[i].id || a[i].separator != b[i].separator || !sameShape(a[i].children, b[i].children)) {
      return false;
    }
  }
  return true;
}

// The items of `after` whose properties differ from `before`'s, for menus of the same shape.
void changedItems(const std::vector<TrayMenuItem>& before, const std::vector<TrayMenuItem>& after,
                  std::vector<const TrayMenuItem*>& changed) {
  // Uses the same index in both lists without a check, so sameShape() must have been true for
  // them. The collected pointers point into `after` and are good only as long as that menu is not
  // changed.
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (propertiesOf(before[i]) != propertiesOf(after[i])) changed.push_back(&after[i]);
    changedItems(before[i].children, after[i].children, changed);
  }
}

// The root of the layout: id 0, holding the menu.
TrayMenuItem rootOf(const std::vector<TrayMenuItem>& menu) {
  // The menu is copied into the root, so a pointer to the root or into it must not outlive this
  // object.
  TrayMenuItem root;
  root.id = 0;
  root.children = menu;
  return root;
}

}  // namespace

// Properties marked CONST have a fixed answer in itemProperty(), and panels may keep it for good.
// Only the icon and the tooltip follow the state. A property that starts to vary needs another
// flag here and a signal in update().
const sd_bus_vtable* TrayIcon::itemVtable() {
  // Static because sd-bus keeps the pointer to the table instead of copying it. The offset 0 makes
  // sd-bus pass the object itself as userdata, which the handlers cast back to TrayIcon. The
  // UNPRIVILEGED flag turns off sd-bus's own privilege check on methods, so who may call is left
  // to peers_.
  static const sd_bus_vtable table[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Category", "s", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Id", "s", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Title", "s", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("WindowId", "i", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconThemePath", "s", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconName", "s", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
      SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
      SD_BUS_PROPERTY("OverlayIconName", "s", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("AttentionIconName", "s", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("AttentionMovieName", "s", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
      SD_BUS_PROPERTY("ItemIsMenu", "b", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Menu", "o", &TrayIcon::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD_WITH_NAMES("ContextMenu", "ii", SD_BUS_PARAM(x) SD_BUS_PARAM(y), "", , &TrayIcon::ignoreClick,
                               SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_NAMES("Activate", "ii", SD_BUS_PARAM(x) SD_BUS_PARAM(y), "", , &TrayIcon::activate,
                               SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_NAMES("SecondaryActivate", "ii", SD_BUS_PARAM(x) SD_BUS_PARAM(y), "", , &TrayIcon::ignoreClick,
                               SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_NAMES("Scroll", "is", SD_BUS_PARAM(delta) SD_BUS_PARAM(orientation), "", , &TrayIcon::ignoreClick,
                               SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("NewTitle", "", 0),
      SD_BUS_SIGNAL("NewIcon", "", 0),
      SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
      SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
      SD_BUS_SIGNAL("NewToolTip", "", 0),
      SD_BUS_SIGNAL_WITH_NAMES("NewStatus", "s", SD_BUS_PARAM(status), 0),
      SD_BUS_VTABLE_END};
  return table;
}

const sd_bus_vtable* TrayIcon::menuVtable() {
  // The signatures here are a contract with the handlers, which read the arguments in just this
  // order and types: "iias" is read in getLayout() as two numbers and then a list of texts. A
  // change on one side has to be made on the other too.
  static const sd_bus_vtable table[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Version", "u", &TrayIcon::menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("TextDirection", "s", &TrayIcon::menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", &TrayIcon::menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconThemePath", "as", &TrayIcon::menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD_WITH_NAMES("GetLayout", "iias", SD_BUS_PARAM(parentId) SD_BUS_PARAM(recursionDepth)
                               SD_BUS_PARAM(propertyNames), "u(ia{sv}av)", SD_BUS_PARAM(revision) SD_BUS_PARAM(layout),
                               &TrayIcon::getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_NAMES("GetGroupProperties", "aias", SD_BUS_PARAM(ids) SD_BUS_PARAM(propertyNames),
                               "a(ia{sv})", SD_BUS_PARAM(properties), &TrayIcon::getGroupProperties,
                               SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_NAMES("GetProperty", "is", SD_BUS_PARAM(id) SD_BUS_PARAM(name), "v", SD_BUS_PARAM(value),
                               &TrayIcon::getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_NAMES("Event", "isvu", SD_BUS_PARAM(id) SD_BUS_PARAM(eventId) SD_BUS_PARAM(data)
                               SD_BUS_PARAM(timestamp), "", , &TrayIcon::event, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_NAMES("EventGroup", "a(isvu)", SD_BUS_PARAM(events), "ai", SD_BUS_PARAM(idErrors),
                               &TrayIcon::eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_NAMES("AboutToShow", "i", SD_BUS_PARAM(id), "b", SD_BUS_PARAM(needUpdate),
                               &TrayIcon::aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_NAMES("AboutToShowGroup", "ai", SD_BUS_PARAM(ids), "aiai",
                               SD_BUS_PARAM(updatesNeeded) SD_BUS_PARAM(idErrors), &TrayIcon::aboutToShowGroup,
                               SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL_WITH_NAMES("ItemsPropertiesUpdated", "a(ia{sv})a(ias)",
                               SD_BUS_PARAM(updatedProps) SD_BUS_PARAM(removedProps), 0),
      SD_BUS_SIGNAL_WITH_NAMES("LayoutUpdated", "ui", SD_BUS_PARAM(revision) SD_BUS_PARAM(parent), 0),
      SD_BUS_SIGNAL_WITH_NAMES("ItemActivationRequested", "iu", SD_BUS_PARAM(id) SD_BUS_PARAM(timestamp), 0),
      SD_BUS_VTABLE_END};
  return table;
}

// The first menu is made from the default state_, so state_ has to be declared before menu_ in the
// class. The process id in the name keeps two companions on one bus apart.
TrayIcon::TrayIcon(BusConnection& bus, BusPeers& peers, Act act)
    : bus_(bus), peers_(peers), act_(std::move(act)),
      name_("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"), menu_(trayMenu(state_)) {
  // Both objects are added before the name is requested and before the watcher is told, so a panel
  // that reacts at once finds something to read.
  item_ = bus_.addObject(kItemPath, kItemInterface, itemVtable(), this);
  menuObject_ = bus_.addObject(kMenuPath, kMenuInterface, menuVtable(), this);
  bus_.requestName(name_);
  // A panel started (or restarted) after the companion brings a new watcher, which knows
  // nothing of the item until it is told again.
  watcherAppears_ = bus_.addMatch(
      std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                  "member='NameOwnerChanged',arg0='") + kWatcherName + "'",
      [this](sd_bus_message* message) {
        // The signal carries the name, its old owner and its new owner. The texts belong to the
        // message and are used only within this call.
        const char* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0) return;
        // An empty new owner means that the watcher has gone, and there is nobody to register with
        // until the next signal.
        if (after != nullptr && *after != '\0') registerWithWatcher();
      });
  // Covers the usual case of a watcher that is already there, for which no change of owner will be
  // signalled.
  registerWithWatcher();
}

// Gives back the name requested in the constructor, so panels that follow the name see the item
// go. The result is not looked at, as nothing could be done about a failure here.
TrayIcon::~TrayIcon() { sd_bus_release_name(bus_.get(), name_.c_str()); }

// Hands the watcher the bus name under which the item is found. It is called at the start and
// again for each new watcher, and each time registration_ takes over the newest call.
void TrayIcon::registerWithWatcher() {
  BusMessage request = bus_.newMethodCall(kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                                          "RegisterStatusNotifierItem");
  if (sd_bus_message_append(request.get(), "s", name_.c_str()) < 0) return;
  // Without a watcher the call fails at once (no such name); the NameOwnerChanged match
  // tries again when one comes.
  registration_ = bus_.callAsync(request, [](sd_bus_message* reply) {
    // A desktop without a tray is an ordinary case and is noted at debug level only. Both the
    // error and its text may be null, so each is checked before it is printed.
    if (sd_bus_message_is_method_error(reply, nullptr)) {
      const sd_bus_error* error = sd_bus_message_get_error(reply);
      spdlog::debug("no tray watcher took the icon: {}", error && error->message ? error->message : "no answer");
    }
  });
}

// A signal that cannot be sent is logged and goes no further, so update() still gets to the
// tooltip and the menu after a failed icon signal.
void TrayIcon::emit(const char* path, const char* interface, const char* member) {
  try {
    peers_.sendSignal([&] { return bus_.newSignal(path, interface, member); });
  } catch (const DbusError& error) {
    spdlog::warn("the tray icon could not tell a change: {}", error.what());
  }
}

// The state is replaced before anything is signalled, because panels read the new values back
// through itemProperty(), which uses state_. What is compared is the look and the tooltip made
// from the states, so a change that shows in neither sends nothing.
void TrayIcon::update(const DesktopState& state) {
  const DesktopState before = std::exchange(state_, state);
  if (trayLook(before) != trayLook(state_)) emit(kItemPath, kItemInterface, "NewIcon");
  if (trayToolTip(before) != trayToolTip(state_)) emit(kItemPath, kItemInterface, "NewToolTip");
  auto menu = trayMenu(state_);
  // An equal menu leaves revision_ as it is and sends no signal.
  if (menu == menu_) return;
  // menu_ is already the new one from here on, and `old` is kept for the comparison only. If a
  // signal fails, the handlers still answer from the new menu.
  const std::vector<TrayMenuItem> old = std::exchange(menu_, std::move(menu));
  try {
    if (sameShape(old, menu_)) {
      // Only texts or switches changed (today's bytes, mostly): the host updates those
      // items in place instead of reading the whole menu again.
      std::vector<const TrayMenuItem*> changed;
      // The pointers lead into menu_, which is not touched again before the signal has been built.
      changedItems(old, menu_, changed);
      peers_.sendSignal([&] {
        BusMessage signal = bus_.newSignal(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated");
        int result = sd_bus_message_open_container(signal.get(), 'a', "(ia{sv})");
        for (const auto* item : changed) {
          if (result >= 0) result = sd_bus_message_open_container(signal.get(), 'r', "ia{sv}");
          if (result >= 0) result = sd_bus_message_append(signal.get(), "i", item->id);
          // All properties of the item are sent, not only those that differ, since the empty list
          // selects everything.
          if (result >= 0) result = appendProperties(signal.get(), *item, {});
          if (result >= 0) result = sd_bus_message_close_container(signal.get());
        }
        if (result >= 0) result = sd_bus_message_close_container(signal.get());
        // The list of removed properties is always empty. Which properties an item has depends on
        // its id, on being a separator and on having children, and sameShape() has just shown
        // these to be equal.
        if (result >= 0) result = sd_bus_message_append(signal.get(), "a(ias)", 0);
        // An empty message stands for failure, so that a half-built one with open containers is
        // never passed on.
        return result >= 0 ? std::move(signal) : BusMessage();
      });
      return;
    }
    // Raised before the signal, so a panel that asks for the layout in reply gets the new number
    // with it. Changes of text alone do not come this far and keep the old number.
    ++revision_;
    peers_.sendSignal([&] {
      BusMessage signal = bus_.newSignal(kMenuPath, kMenuInterface, "LayoutUpdated");
      // The 0 names the root as the changed parent, which asks the panel to read the whole menu
      // again.
      return sd_bus_message_append(signal.get(), "ui", revision_, 0) >= 0 ? std::move(signal) : BusMessage();
    });
  } catch (const DbusError& error) {
    spdlog::warn("the tray menu could not tell a change: {}", error.what());
  }
}

// False means only that no item has this id, which event() reports as an error. A disabled item or
// one without an action is known and gives true, but nothing happens.
bool TrayIcon::click(int id) {
  const TrayMenuItem* item = findTrayItem(menu_, id);
  if (item == nullptr) return false;
  // Whether the item is enabled is checked again here, because the panel may be showing an older
  // menu than menu_. The item lies inside menu_, so it must not be used after act_ should the
  // action lead to an update().
  if (item->enabled && item->action != TrayAction::none) act_(item->action);
  return true;
}

int TrayIcon::itemProperty(sd_bus* bus, const char*, const char*, const char* name, sd_bus_message* reply, void* self,
                           sd_bus_error* error) {
  auto& tray = *static_cast<TrayIcon*>(self);
  // A property handler is not given the request, so the message now being handled is asked for to
  // learn who wants the value. If there is none, there is no caller to check.
  if (sd_bus_message* asking = sd_bus_get_current_message(bus); asking && !tray.peers_.admitted(asking)) {
    return BusPeers::refuse(error);
  }
  const std::string_view property(name);
  const TrayLook look = trayLook(tray.state_);
  // The names are tested one by one, and whatever matches none ends in the empty text at the
  // bottom. A new property of any other type needs its own branch, or its answer will not fit the
  // signature in the table.
  if (property == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
  if (property == "Id") return sd_bus_message_append(reply, "s", "vantry");
  if (property == "Title") return sd_bus_message_append(reply, "s", "Vantry");
  if (property == "Status") return sd_bus_message_append(reply, "s", "Active");
  if (property == "WindowId") return sd_bus_message_append(reply, "i", 0);
  if (property == "IconPixmap") return appendPixmaps(reply, trayPixmaps(look));
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return appendPixmaps(reply, {});
  if (property == "ToolTip") {
    const TrayToolTip tip = trayToolTip(tray.state_);
    // The tooltip is a struct of icon name, pixmaps, title and text, in this order. The name is
    // left empty and the pixmaps are the same as for the icon itself.
    int result = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (result >= 0) result = sd_bus_message_append(reply, "s", "");
    if (result >= 0) result = appendPixmaps(reply, trayPixmaps(look));
    if (result >= 0) result = sd_bus_message_append(reply, "ss", tip.title.c_str(), tip.text.c_str());
    return result < 0 ? result : sd_bus_message_close_container(reply);
  }
  if (property == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
  if (property == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
  // IconName (the icon is the pixmap), IconThemePath, OverlayIconName, AttentionIconName,
  // AttentionMovieName: none.
  return sd_bus_message_append(reply, "s", "");
}

// Checks the caller as itemProperty() does. None of these values depends on the state, so no
// update has to announce them.
int TrayIcon::menuProperty(sd_bus* bus, const char*, const char*, const char* name, sd_bus_message* reply, void* self,
                           sd_bus_error* error) {
  auto& tray = *static_cast<TrayIcon*>(self);
  if (sd_bus_message* asking = sd_bus_get_current_message(bus); asking && !tray.peers_.admitted(asking)) {
    return BusPeers::refuse(error);
  }
  // The last return answers with an empty list of texts. A property of another type added to the
  // table therefore needs a branch before it.
  const std::string_view property(name);
  if (property == "Version") return sd_bus_message_append(reply, "u", kMenuVersion);
  if (property == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (property == "Status") return sd_bus_message_append(reply, "s", "normal");
  return sd_bus_message_append(reply, "as", 0);  // IconThemePath
}

// The call succeeds even when there is no dashboard to open, so a panel does not get an error for
// a plain click. The click position is not read.
int TrayIcon::activate(sd_bus_message* call, void* self, sd_bus_error* error) {
  auto& tray = *static_cast<TrayIcon*>(self);
  if (!tray.peers_.admitted(call)) return BusPeers::refuse(error);
  // Panels that honour ItemIsMenu show the menu instead; others call this on a click.
  if (tray.state_.dashboard) tray.act_(TrayAction::openDashboard);
  return sd_bus_reply_method_return(call, "");
}

// Serves ContextMenu, SecondaryActivate and Scroll. Their arguments differ, two numbers or a
// number and a text, which does not matter because none are read.
int TrayIcon::ignoreClick(sd_bus_message* call, void* self, sd_bus_error* error) {
  auto& tray = *static_cast<TrayIcon*>(self);
  if (!tray.peers_.admitted(call)) return BusPeers::refuse(error);
  return sd_bus_reply_method_return(call, "");
}

int TrayIcon::getLayout(sd_bus_message* call, void* self, sd_bus_error* error) {
  auto& tray = *static_cast<TrayIcon*>(self);
  if (!tray.peers_.admitted(call)) return BusPeers::refuse(error);
  std::int32_t parent = 0, depth = -1;
  // Arguments are read strictly in the order of the signature, so the two numbers must be taken
  // before the list of names.
  if (const int result = sd_bus_message_read(call, "ii", &parent, &depth); result < 0) return result;
  const auto names = readStrings(call);
  if (!names) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "propertyNames is not a list of texts");
  const TrayMenuItem root = rootOf(tray.menu_);
  // Id 0 stands for the root, which is not part of menu_ and is built just for this answer. The
  // local `root` has to live until the layout is written, since `start` may point to it.
  const TrayMenuItem* start = parent == 0 ? &root : findTrayItem(tray.menu_, parent);
  if (start == nullptr) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
  BusMessage reply;
  sd_bus_message* raw = nullptr;
  // The raw pointer is needed for the append calls, while BusMessage takes charge of it right away
  // so that the early returns below need no clean-up of their own.
  if (const int result = sd_bus_message_new_method_return(call, &raw); result < 0) return result;
  reply = BusMessage(raw);
  // The revision goes out with the layout it belongs to, so a panel can match it with the number
  // in LayoutUpdated.
  int result = sd_bus_message_append(raw, "u", tray.revision_);
  if (result >= 0) result = appendLayout(raw, *start, depth, *names);
  if (result < 0) return result;
  // With no bus given, sd-bus sends on the bus the message belongs to. No cookie is asked for,
  // because a reply gets no answer.
  return sd_bus_send(nullptr, raw, nullptr);
}

int TrayIcon::getGroupProperties(sd_bus_message* call, void* self, sd_bus_error* error) {
  auto& tray = *static_cast<TrayIcon*>(self);
  if (!tray.peers_.admitted(call)) return BusPeers::refuse(error);
  const void* data = nullptr;
  std::size_t size = 0;
  // The data stays inside the message and its size is in bytes, so it is divided by the size of
  // one number: 12 bytes are 3 ids. The ids are copied into a vector of their own.
  if (const int result = sd_bus_message_read_array(call, 'i', &data, &size); result < 0) return result;
  std::vector<std::int32_t> ids(static_cast<const std::int32_t*>(data),
                                static_cast<const std::int32_t*>(data) + size / sizeof(std::int32_t));
  const auto names = readStrings(call);
  if (!names) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "propertyNames is not a list of texts");
  sd_bus_message* raw = nullptr;
  if (const int result = sd_bus_message_new_method_return(call, &raw); result < 0) return result;
  BusMessage reply(raw);
  // No ids asks for every item.
  std::vector<const TrayMenuItem*> items;
  if (ids.empty()) {
    // A lambda cannot call itself by name, so it is held in a std::function that it captures by
    // reference. Each item is listed before its children; the root is not included.
    std::function<void(const std::vector<TrayMenuItem>&)> every = [&](const std::vector<TrayMenuItem>& level) {
      for (const auto& item : level) {
        items.push_back(&item);
        every(item.children);
      }
    };
    every(tray.menu_);
  }
  // An id that is not in the menu is passed over without an error, so one outdated id does not
  // cost the panel the answer for the others.
  for (const auto id : ids) {
    if (const auto* item = findTrayItem(tray.menu_, id)) items.push_back(item);
  }
  int result = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
  for (const auto* item : items) {
    if (result >= 0) result = sd_bus_message_open_container(raw, 'r', "ia{sv}");
    if (result >= 0) result = sd_bus_message_append(raw, "i", item->id);
    if (result >= 0) result = appendProperties(raw, *item, *names);
    if (result >= 0) result = sd_bus_message_close_container(raw);
  }
  if (result >= 0) result = sd_bus_message_close_container(raw);
  if (result < 0) return result;
  return sd_bus_send(nullptr, raw, nullptr);
}

int TrayIcon::getProperty(sd_bus_message* call, void* self, sd_bus_error* error) {
  auto& tray = *static_cast<TrayIcon*>(self);
  if (!tray.peers_.admitted(call)) return BusPeers::refuse(error);
  std::int32_t id = 0;
  const char* name = nullptr;
  if (const int result = sd_bus_message_read(call, "is", &id, &name); result < 0) return result;
  const TrayMenuItem* item = findTrayItem(tray.menu_, id);
  if (item == nullptr) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
  // Looks through the same list that the layout is made from, so a single property can never
  // differ from what GetLayout sends. The reply is created only once the name is found; otherwise
  // the error below is the answer.
  for (const auto& [property, value] : propertiesOf(*item)) {
    if (property != name) continue;
    sd_bus_message* raw = nullptr;
    if (const int result = sd_bus_message_new_method_return(call, &raw); result < 0) return result;
    BusMessage reply(raw);
    if (const int result = appendValue(raw, value); result < 0) return result;
    return sd_bus_send(nullptr, raw, nullptr);
  }
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property %s", id, name);
}

// Reads only the id and the kind, and leaves the data and the timestamp unread. An unknown id is
// an error for a click only, while other kinds of event are accepted whatever their id.
int TrayIcon::event(sd_bus_message* call, void* self, sd_bus_error* error) {
  auto& tray = *static_cast<TrayIcon*>(self);
  if (!tray.peers_.admitted(call)) return BusPeers::refuse(error);
  std::int32_t id = 0;
  const char* kind = nullptr;
  if (const int result = sd_bus_message_read(call, "is", &id, &kind); result < 0) return result;
  // Only a click acts; hovering, opening and closing are news of no consequence here.
  if (std::string_view(kind) == "clicked" && !tray.click(id)) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
  }
  return sd_bus_reply_method_return(call, "");
}

// Handles several events in one call. An unknown id does not stop the rest but is collected for
// the reply: with clicks on a known item 4 and an unknown 99, item 4 acts and the reply lists 99.
int TrayIcon::eventGroup(sd_bus_message* call, void* self, sd_bus_error* error) {
  auto& tray = *static_cast<TrayIcon*>(self);
  if (!tray.peers_.admitted(call)) return BusPeers::refuse(error);
  std::vector<std::int32_t> unknown;
  if (const int result = sd_bus_message_enter_container(call, 'a', "(isvu)"); result < 0) return result;
  for (;;) {
    // Entering gives 0 once the array has no more elements, which ends the loop, and a negative
    // number for a message that cannot be read. Clicks handled before such an error have already
    // acted.
    int result = sd_bus_message_enter_container(call, 'r', "isvu");
    if (result < 0) return result;
    if (result == 0) break;
    std::int32_t id = 0;
    const char* kind = nullptr;
    if ((result = sd_bus_message_read(call, "is", &id, &kind)) < 0) return result;
    // The data and timestamp must be skipped even though they are not used, because sd-bus refuses
    // to leave a container that still has unread contents.
    if ((result = sd_bus_message_skip(call, "vu")) < 0) return result;
    if ((result = sd_bus_message_exit_container(call)) < 0) return result;
    // A click reports its unknown id through click(). For other kinds the id is looked up only to
    // be reported, which is stricter than event(), where such ids pass in silence.
    if (std::string_view(kind) == "clicked") {
      if (!tray.click(id)) unknown.push_back(id);
    } else if (!findTrayItem(tray.menu_, id)) {
      unknown.push_back(id);
    }
  }
  sd_bus_message* raw = nullptr;
  if (const int result = sd_bus_message_new_method_return(call, &raw); result < 0) return result;
  BusMessage reply(raw);
  // The length is in bytes, not in elements. With no unknown ids it is 0 and the reply holds an
  // empty array.
  if (const int result = sd_bus_message_append_array(raw, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t));
      result < 0) {
    return result;
  }
  return sd_bus_send(nullptr, raw, nullptr);
}

int TrayIcon::aboutToShow(sd_bus_message* call, void* self, sd_bus_error* error) {
  auto& tray = *static_cast<TrayIcon*>(self);
  if (!tray.peers_.admitted(call)) return BusPeers::refuse(error);
  // The layout is always current: it is told as soon as it changes.
  return sd_bus_reply_method_return(call, "b", 0);
}

// The two empty arrays say that no menu needs reading again and that no id was wrong. The ids in
// the call are not read, so unknown ones are not reported here as eventGroup() does.
int TrayIcon::aboutToShowGroup(sd_bus_message* call, void* self, sd_bus_error* error) {
  auto& tray = *static_cast<TrayIcon*>(self);
  if (!tray.peers_.admitted(call)) return BusPeers::refuse(error);
  return sd_bus_reply_method_return(call, "aiai", 0, 0);
}

}  // namespace vantry
