// The tray icon against a real (private) session bus and a small StatusNotifierWatcher of
// the test's own, as a panel would meet it: the companion registers its item with a watcher
// that is there first or comes later; the watcher reads the icon, the tooltip and the menu
// layout, and clicks: limits on and off, open the dashboard, quit. The busiest
// applications of the day are entries of the menu.
#include <sys/stat.h>

#include <map>

#include "SessionBusCompanion.hpp"

namespace vantry::testing {
namespace {

using namespace std::chrono_literals;

// The companion's bus name carries two objects: the item under this interface, with its icon,
// tooltip and activation, and the menu under the next one, with its layout and click events. The
// tests play the panel: they read both through client_, send clicks, and follow signals whose
// handlers run when that connection is processed. A TestWatcher on the same connection receives
// the item's registration, so waits for registrations and signals pump the bus, while waits for a
// file or a bus name can simply poll.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The watcher a panel runs: it takes org.kde.StatusNotifierWatcher and notes each item
// registered with it, and who registered it.
class TestWatcher {
 public:
  // The sender is the connection that made the call, as the bus reports it; the service is the
  // name the caller passed as its argument. They are kept apart because the two can differ for the
  // same process.
  struct Registration {
    std::string sender;
    std::string service;
  };

  // The object is exported before the name is requested, so a companion that reacts to the name's
  // appearance finds the method already there.
  explicit TestWatcher(BusConnection& bus) : bus_(bus) {
    object_ = bus_.addObject("/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", vtable(), this);
    bus_.requestName("org.kde.StatusNotifierWatcher");
  }
  // The connection is borrowed and lives on after the watcher, so the name has to be given up
  // explicitly; closing the connection would come too late.
  ~TestWatcher() { sd_bus_release_name(bus_.get(), "org.kde.StatusNotifierWatcher"); }

  // Grows while the bus is processed, in order of arrival. Repeated registrations are kept, which
  // lets a test require exactly one.
  std::vector<Registration> registrations;

 private:
  // The user data is the `this` given to addObject. The string that is read belongs to the
  // message, so it is copied into the registration before the handler returns. A negative result
  // is handed back to sd-bus, which answers the caller with an error; otherwise the caller gets an
  // empty reply.
  static int registerItem(sd_bus_message* call, void* self, sd_bus_error*) {
    const char* service = nullptr;
    if (const int result = sd_bus_message_read(call, "s", &service); result < 0) return result;
    static_cast<TestWatcher*>(self)->registrations.push_back({sd_bus_message_get_sender(call), service});
    return sd_bus_reply_method_return(call, "");
  }
  // Accepts a host without noting it, since the property below reports a registered host in any
  // case.
  static int registerHost(sd_bus_message* call, void*, sd_bus_error*) { return sd_bus_reply_method_return(call, ""); }
  // One getter serves three properties and tells them apart by name; what is neither of the first
  // two is the list of registered items. In that part the result is carried along, so the first
  // failed append stops the later ones and is what sd-bus gets back. The "b" type takes an int in
  // the variable arguments, hence the 1.
  static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* self,
                      sd_bus_error*) {
    const std::string_view property(name);
    if (property == "ProtocolVersion") return sd_bus_message_append(reply, "i", 0);
    if (property == "IsStatusNotifierHostRegistered") return sd_bus_message_append(reply, "b", 1);
    int result = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& item : static_cast<TestWatcher*>(self)->registrations) {
      if (result >= 0) result = sd_bus_message_append(reply, "s", item.service.c_str());
    }
    return result < 0 ? result : sd_bus_message_close_container(reply);
  }
  // The table is static because sd-bus keeps a pointer to it for as long as the object is
  // registered; a local array would dangle. The unprivileged flag lets ordinary callers reach the
  // methods. The signals are declared as part of the interface, though this watcher emits none.
  static const sd_bus_vtable* vtable() {
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &TestWatcher::registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", &TestWatcher::registerHost, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", &TestWatcher::property, 0, 0),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", &TestWatcher::property, 0, 0),
        SD_BUS_PROPERTY("ProtocolVersion", "i", &TestWatcher::property, 0, 0),
        SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
        SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
        SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
        SD_BUS_VTABLE_END};
    return table;
  }

  // Borrowed: the connection must outlive the watcher, whose destructor still uses it.
  BusConnection& bus_;
  BusSlot object_;
};

// One item of a dbusmenu layout as a host reads it.
struct LayoutItem {
  int id = 0;
  // Properties are sorted by the type of their value, strings here and booleans below; readLayout
  // drops values of other types.
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> flags;
  std::vector<LayoutItem> children;

  // A separator shows as "-", so a test can compare a whole menu as a plain list of strings. An
  // item with neither type nor label gives an empty string.
  std::string label() const {
    if (texts.contains("type") && texts.at("type") == "separator") return "-";
    return texts.contains("label") ? texts.at("label") : "";
  }
  // An absent property means enabled, as dbusmenu lets a menu leave out properties that have their
  // default value.
  bool enabled() const { return !flags.contains("enabled") || flags.at("enabled"); }
};

// Reads a (ia{sv}av) at the message's position; raises on anything else.
LayoutItem readLayout(sd_bus_message* message) {
  // Turns sd-bus's negative results into an exception and passes the others through. The loops
  // below rely on that: entering a container gives a positive number while there is another
  // element and 0 at the end of the array.
  const auto check = [](int result) {
    if (result < 0) throw std::runtime_error("not a dbusmenu layout");
    return result;
  };
  LayoutItem item;
  check(sd_bus_message_enter_container(message, 'r', "ia{sv}av"));
  std::int32_t id = 0;
  check(sd_bus_message_read(message, "i", &id));
  item.id = id;
  // The properties follow the id as a dictionary. The message is read strictly in sequence, so the
  // order of these steps is the order of the signature.
  check(sd_bus_message_enter_container(message, 'a', "{sv}"));
  while (check(sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
    const char* name = nullptr;
    check(sd_bus_message_read(message, "s", &name));
    char type = 0;
    const char* contents = nullptr;
    // Peeking does not move the read position. For a variant, the contents are the signature of
    // the value inside, which decides how it can be read.
    check(sd_bus_message_peek_type(message, &type, &contents));
    if (std::string_view(contents) == "s") {
      const char* text = nullptr;
      check(sd_bus_message_read(message, "v", "s", &text));
      // Assigning to a std::string copies the text, which otherwise lives only as long as the
      // message.
      item.texts[name] = text;
    } else if (std::string_view(contents) == "b") {
      int flag = 0;
      check(sd_bus_message_read(message, "v", "b", &flag));
      item.flags[name] = flag != 0;
    } else {
      // A value of another type still has to be consumed: sd-bus refuses to leave a container that
      // has unread elements.
      check(sd_bus_message_skip(message, "v"));
    }
    check(sd_bus_message_exit_container(message));
  }
  check(sd_bus_message_exit_container(message));
  check(sd_bus_message_enter_container(message, 'a', "v"));
  // The children come as variants that each wrap the same structure, so the function calls itself
  // with the message positioned inside the variant. The nested call consumes exactly one
  // structure, after which the variant can be left and the next child entered.
  while (check(sd_bus_message_enter_container(message, 'v', "(ia{sv}av)")) > 0) {
    item.children.push_back(readLayout(message));
    check(sd_bus_message_exit_container(message));
  }
  // Closes the array of children, then the structure entered at the start, which leaves the
  // message just behind this item for the caller.
  check(sd_bus_message_exit_container(message));
  check(sd_bus_message_exit_container(message));
  return item;
}

class TrayIconTest : public SessionBusCompanion {
 protected:
  // Built from the companion's process id, so it needs a started companion and changes when a test
  // starts another one.
  std::string itemName() const { return "org.kde.StatusNotifierItem-" + std::to_string(companion_->pid()) + "-1"; }

  // The whole menu, with the layout's revision.
  std::pair<std::uint32_t, LayoutItem> layout() {
    // The arguments ask for the tree from the root item 0, to unlimited depth (-1), and with an
    // empty list of property names, which means all properties. Passing a null list to the strv
    // call appends that empty array.
    BusMessage call = client_->newMethodCall(itemName(), "/MenuBar", kMenuInterface, "GetLayout");
    EXPECT_GE(sd_bus_message_append(call.get(), "ii", 0, -1), 0);
    EXPECT_GE(sd_bus_message_append_strv(call.get(), nullptr), 0);
    BusMessage reply = client_->call(call);
    std::uint32_t revision = 0;
    // The revision stands before the layout in the reply, so it has to be read first; readLayout
    // continues from where this read stops.
    EXPECT_GE(sd_bus_message_read(reply.get(), "u", &revision), 0);
    return {revision, readLayout(reply.get())};
  }
  // Fetches the layout anew on each call and gives the top level only, in menu order; entries of
  // submenus are not included.
  std::vector<std::string> labels() {
    std::vector<std::string> texts;
    for (const auto& item : layout().second.children) texts.push_back(item.label());
    return texts;
  }
  // The first top-level item whose label matches exactly. The toggle's label changes with the
  // limits, so a test has to look for the label of the current state.
  std::optional<int> idOf(const std::string& label) {
    for (const auto& item : layout().second.children) {
      if (item.label() == label) return item.id;
    }
    return std::nullopt;
  }
  // The arguments are the item's id, the event, a variant with its data and a timestamp. The
  // variant takes two of the values, its type "s" and an empty text. The call returns with the
  // companion's reply, but the effect of a click may come later, so tests wait for it.
  void click(int id) {
    BusMessage call = client_->newMethodCall(itemName(), "/MenuBar", kMenuInterface, "Event");
    ASSERT_GE(sd_bus_message_append(call.get(), "isvu", id, "clicked", "s", "", 0u), 0);
    client_->call(call);
  }
  std::optional<std::string> itemText(const char* property) {
    return client_->stringProperty(itemName(), "/StatusNotifierItem", kItemInterface, property);
  }
  // The tooltip's title and text.
  std::pair<std::string, std::string> toolTip() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    // On success the message is already positioned inside the property's variant, so reading
    // starts at the structure. On failure raw stays null and an empty pair is returned. The
    // error's details are not used and are freed at once.
    const int got = sd_bus_get_property(client_->get(), itemName().c_str(), "/StatusNotifierItem", kItemInterface,
                                        "ToolTip", &error, &raw, "(sa(iiay)ss)");
    sd_bus_error_free(&error);
    BusMessage reply(raw);
    if (got < 0) return {};
    const char* icon = nullptr;
    const char* title = nullptr;
    const char* text = nullptr;
    // The pieces are read in the order of the signature: icon name, pixmaps, title, text. The
    // pixmaps are skipped, but must be passed over to reach the texts.
    if (sd_bus_message_enter_container(raw, 'r', "sa(iiay)ss") < 0 || sd_bus_message_read(raw, "s", &icon) < 0 ||
        sd_bus_message_skip(raw, "a(iiay)") < 0 || sd_bus_message_read(raw, "ss", &title, &text) < 0) {
      return {};
    }
    // The pointers lead into the message; the returned strings are copies made before the message
    // is released.
    return {title, text};
  }
  // The icon's pixmaps by size, each checked to be whole (4 bytes a pixel).
  std::map<int, std::vector<std::uint8_t>> pixmaps() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    const int got = sd_bus_get_property(client_->get(), itemName().c_str(), "/StatusNotifierItem", kItemInterface,
                                        "IconPixmap", &error, &raw, "a(iiay)");
    sd_bus_error_free(&error);
    BusMessage reply(raw);
    std::map<int, std::vector<std::uint8_t>> images;
    // A property that cannot be read gives an empty map, which the comparison of sizes then
    // reports.
    if (got < 0 || sd_bus_message_enter_container(raw, 'a', "(iiay)") < 0) return images;
    while (sd_bus_message_enter_container(raw, 'r', "iiay") > 0) {
      std::int32_t width = 0, height = 0;
      const void* data = nullptr;
      std::size_t size = 0;
      if (sd_bus_message_read(raw, "ii", &width, &height) < 0 || sd_bus_message_read_array(raw, 'y', &data, &size) < 0) {
        return {};
      }
      // For a 16 by 16 image this is 1024 bytes. The cast makes the whole product a std::size_t,
      // the type it is compared with.
      EXPECT_EQ(size, static_cast<std::size_t>(width) * height * 4) << width << "x" << height;
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      // Copied out, since the array belongs to the message. The key is the width, so two images of
      // one width would leave the later one.
      images[width].assign(bytes, bytes + size);
      sd_bus_message_exit_container(raw);
    }
    return images;
  }
  // Follows the menu's LayoutUpdated signals.
  BusSlot followLayout(std::uint32_t& revision) {
    // The handler keeps a reference to the caller's variable, so that variable must outlive the
    // returned slot; callers declare it first and the slot after it. It changes only while the
    // connection is processed.
    return client_->addMatch(
        std::string("type='signal',interface='") + kMenuInterface + "',member='LayoutUpdated'",
        [&revision](sd_bus_message* message) {
          std::int32_t parent = 0;
          sd_bus_message_read(message, "ui", &revision, &parent);
        });
  }
  // Follows the labels that ItemsPropertiesUpdated signals give, by item id.
  BusSlot followLabels(std::map<int, std::string>& labels) {
    // The map is held by reference like the revision above. The signal also carries a second list,
    // of removed properties, which the handler leaves unread. A later signal for the same id
    // overwrites the earlier label, so the map holds the latest one.
    return client_->addMatch(
        std::string("type='signal',interface='") + kMenuInterface + "',member='ItemsPropertiesUpdated'",
        [&labels](sd_bus_message* message) {
          if (sd_bus_message_enter_container(message, 'a', "(ia{sv})") < 0) return;
          while (sd_bus_message_enter_container(message, 'r', "ia{sv}") > 0) {
            std::int32_t id = 0;
            if (sd_bus_message_read(message, "i", &id) < 0 || sd_bus_message_enter_container(message, 'a', "{sv}") < 0) {
              return;
            }
            while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
              const char* name = nullptr;
              const char* text = nullptr;
              if (sd_bus_message_read(message, "s", &name) < 0) return;
              // Reads the value as text for labels alone; what is not read here is skipped, so
              // that the dictionary entry can be left and the next one entered.
              if (std::string_view(name) == "label" && sd_bus_message_read(message, "v", "s", &text) >= 0) {
                labels[id] = text;
              } else {
                sd_bus_message_skip(message, "v");
              }
              sd_bus_message_exit_container(message);
            }
            // Leaves the item's dictionary and then its structure; without both steps the outer
            // loop could not enter the next item.
            sd_bus_message_exit_container(message);
            sd_bus_message_exit_container(message);
          }
        });
  }
};

TEST_F(TrayIconTest, AWatcherThatIsThereFirstGetsTheItemAndItsMenuSwitchesLimits) {
  // The watcher is on the bus before the companion starts, so this covers registration at
  // start-up; the test further down covers the other order.
  TestWatcher watcher(*client_);
  startCompanion();
  ASSERT_TRUE(pumpUntil([&] { return !watcher.registrations.empty(); })) << companion_->err();
  // The wait ends with the first registration; this makes sure the same item was not registered
  // twice by then.
  ASSERT_EQ(watcher.registrations.size(), 1u);
  EXPECT_EQ(watcher.registrations[0].service, itemName());
  EXPECT_EQ(client_->objectPathProperty(itemName(), "/StatusNotifierItem", kItemInterface, "Menu"), "/MenuBar");
  EXPECT_EQ(client_->boolProperty(itemName(), "/StatusNotifierItem", kItemInterface, "ItemIsMenu"), true);
  EXPECT_EQ(client_->uint32Property(itemName(), "/MenuBar", kMenuInterface, "Version"), 3u);
  EXPECT_EQ(itemText("IconName"), "") << "the icon is drawn, not taken from a theme";
  // Kept for comparison with the icon after the click. The map is ordered by size, so the list of
  // sizes below comes out ascending.
  const auto unlimitedIcon = pixmaps();
  std::vector<int> sizes;
  for (const auto& [size, bytes] : unlimitedIcon) sizes.push_back(size);
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 32, 48}));
  EXPECT_EQ(toolTip().first, "Vantry: Limits Off");
  EXPECT_EQ(labels(), (std::vector<std::string>{"Limits Off: This network isn't limited", "Turn on limits", "-",
                                                "Today: 0 MB", "-", "Open dashboard", "Quit"}));

  // Declared before the slot whose handler writes to it, so it is destroyed after the slot. The
  // counters below are placed before their slot for the same reason.
  std::map<int, std::string> updated;
  BusSlot updates = followLabels(updated);
  int newIcons = 0, newToolTips = 0;
  // The match names no member, so both signals of the item arrive at one handler, and each
  // comparison adds 1 or 0 to its counter.
  BusSlot icons = client_->addMatch(std::string("type='signal',interface='") + kItemInterface + "'",
                                    [&](sd_bus_message* message) {
                                      const std::string_view member = sd_bus_message_get_member(message);
                                      newIcons += member == "NewIcon";
                                      newToolTips += member == "NewToolTip";
                                    });
  // The revision is taken before the click and compared afterwards: a toggle changes labels in
  // place, and a host told by property updates need not read the layout again.
  const auto [before, menu] = layout();
  const auto toggle = idOf("Turn on limits");
  ASSERT_TRUE(toggle);
  click(*toggle);
  // The three signals may arrive in different rounds of processing, so the wait is for all of them
  // together. Until the label arrives, the lookup yields an empty string, which does not match.
  ASSERT_TRUE(pumpUntil([&] { return updated[*toggle] == "Turn off limits" && newIcons > 0 && newToolTips > 0; }))
      << "the menu's items, the icon and the tooltip say they changed";
  EXPECT_EQ(limited(), true);
  EXPECT_NE(pixmaps(), unlimitedIcon) << "the icon tells limits are on";
  EXPECT_EQ(toolTip().first, "Vantry: Limits On");
  EXPECT_EQ(labels().front(), "Limits On: Turned on by hand");
  EXPECT_EQ(layout().first, before) << "the same items in the same places: no new layout to read";

  // Looked up under its new label, which also shows that the menu served now, and not just the
  // signal, carries the change.
  const auto offToggle = idOf("Turn off limits");
  ASSERT_TRUE(offToggle);
  click(*offToggle);
  ASSERT_TRUE(pumpUntil([&] { return limited() == false; }));
  EXPECT_EQ(labels()[1], "Turn on limits");

  const auto quit = idOf("Quit");
  ASSERT_TRUE(quit);
  click(*quit);
  EXPECT_EQ(companion_->wait(20s), 0) << "Quit ends the companion as q does";
}

TEST_F(TrayIconTest, GroupCallsActAsTheirSingleFormsAndNameTheIdsTheyDoNotKnow) {
  startCompanion();
  // With no watcher in this test there is no registration to wait for; the item's bus name
  // appearing is the sign that its menu can be called.
  ASSERT_TRUE(waitUntil([&] { return client_->nameHasOwner(itemName()); }, 10s));
  const auto toggle = idOf("Turn on limits");
  ASSERT_TRUE(toggle);

  BusMessage properties = client_->newMethodCall(itemName(), "/MenuBar", kMenuInterface, "GetGroupProperties");
  // One id from the menu and one that is no item, so a single call shows both outcomes. The append
  // below takes its size in bytes, here 8 for two ids.
  const std::int32_t asked[] = {*toggle, 9999};
  ASSERT_GE(sd_bus_message_append_array(properties.get(), 'i', asked, sizeof asked), 0);
  // An array among the variable arguments is given as its count and then its elements: one name,
  // "label".
  ASSERT_GE(sd_bus_message_append(properties.get(), "as", 1, "label"), 0);
  BusMessage answer = client_->call(properties);
  ASSERT_GE(sd_bus_message_enter_container(answer.get(), 'a', "(ia{sv})"), 0);
  std::map<int, std::string> labels;
  while (sd_bus_message_enter_container(answer.get(), 'r', "ia{sv}") > 0) {
    std::int32_t id = 0;
    ASSERT_GE(sd_bus_message_read(answer.get(), "i", &id), 0);
    ASSERT_GE(sd_bus_message_enter_container(answer.get(), 'a', "{sv}"), 0);
    while (sd_bus_message_enter_container(answer.get(), 'e', "sv") > 0) {
      const char* name = nullptr;
      const char* text = nullptr;
      ASSERT_GE(sd_bus_message_read(answer.get(), "s", &name), 0);
      EXPECT_STREQ(name, "label") << "only the properties asked for";
      ASSERT_GE(sd_bus_message_read(answer.get(), "v", "s", &text), 0);
      labels[id] = text;
      sd_bus_message_exit_container(answer.get());
    }
    sd_bus_message_exit_container(answer.get());
    sd_bus_message_exit_container(answer.get());
  }
  EXPECT_EQ(labels, (std::map<int, std::string>{{*toggle, "Turn on limits"}})) << "an unknown id is left out";

  BusMessage events = client_->newMethodCall(itemName(), "/MenuBar", kMenuInterface, "EventGroup");
  // The 2 is the number of events; five values follow for each: id, event, the variant's type and
  // content, and the timestamp. The types must match the signature exactly, hence 0u for the
  // unsigned timestamp.
  ASSERT_GE(sd_bus_message_append(events.get(), "a(isvu)", 2, *toggle, "clicked", "s", "", 0u, 9999, "clicked", "s",
                                  "", 0u),
            0);
  BusMessage unknown = client_->call(events);
  const void* ids = nullptr;
  std::size_t size = 0;
  // The reply lists the ids that were not found. The size is in bytes, so 4 means exactly one id,
  // which makes reading a single value below valid.
  ASSERT_GE(sd_bus_message_read_array(unknown.get(), 'i', &ids, &size), 0);
  ASSERT_EQ(size, sizeof(std::int32_t));
  EXPECT_EQ(*static_cast<const std::int32_t*>(ids), 9999);
  EXPECT_TRUE(pumpUntil([&] { return limited() == true; })) << "the known click acted";

  BusMessage single = client_->newMethodCall(itemName(), "/MenuBar", kMenuInterface, "Event");
  // In the group call an unknown id is merely listed, but a single click on it has nothing else to
  // report and comes back as a D-Bus error, which the client raises as an exception.
  ASSERT_GE(sd_bus_message_append(single.get(), "isvu", 9999, "clicked", "s", "", 0u), 0);
  try {
    client_->call(single);
    ADD_FAILURE() << "a click on no item is an error";
  } catch (const DbusError& error) {
    EXPECT_EQ(error.name(), "org.freedesktop.DBus.Error.InvalidArgs");
  }
}

TEST_F(TrayIconTest, AWatcherThatComesLaterIsToldOfTheItem) {
  startCompanion();
  ASSERT_TRUE(waitUntil([&] { return client_->nameHasOwner(itemName()); }, 10s));
  // No watcher yet: the item waits, then a panel starts.
  TestWatcher watcher(*client_);
  // The watcher answers on the test's own connection, so the registration is only received while
  // that connection is pumped; sleeping alone would never see it.
  ASSERT_TRUE(pumpUntil([&] { return !watcher.registrations.empty(); })) << companion_->err();
  EXPECT_EQ(watcher.registrations.back().service, itemName());
  EXPECT_TRUE(client_->nameHasOwner(watcher.registrations.back().sender)) << "registered by the companion's connection";
}

TEST_F(TrayIconTest, OpenDashboardHandsTheLauncherPageToTheDesktopsOpener) {
  const fs::path opened = outputFolder() / "opened";
  fs::create_directories(opened);
  fs::permissions(opened, fs::perms::all);
  putProgram("xdg-open", "echo \"$1\" > " + (opened / "page").string());
  // The companion's user reads the script to run it.
  fs::permissions(*pathPrefix_ / "xdg-open", fs::perms::others_read, fs::perm_options::add);
  TestWatcher watcher(*client_);
  startCompanion();
  ASSERT_TRUE(pumpUntil([&] { return !watcher.registrations.empty(); }));
  const auto open = idOf("Open dashboard");
  ASSERT_TRUE(open);
  click(*open);
  // The opener is a separate process and reports through a file, so this waits for the file and
  // needs no bus traffic.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(opened / "page"); }, 10s)) << companion_->err();
  const std::string page = slurpFile(opened / "page");
  EXPECT_TRUE(page.starts_with(home_.string())) << page;
  EXPECT_EQ(page.find("token"), std::string::npos) << "no secret on the opener's command line: " << page;
  // A panel that does not show the menu on a click activates the item instead.
  fs::remove(opened / "page");
  // The page file has just been removed, so its return can only come from this call. The two
  // numbers are the screen position that Activate takes.
  BusMessage activate = client_->newMethodCall(itemName(), "/StatusNotifierItem", kItemInterface, "Activate");
  ASSERT_GE(sd_bus_message_append(activate.get(), "ii", 0, 0), 0);
  client_->call(activate);
  EXPECT_TRUE(waitUntil([&] { return fs::exists(opened / "page"); }, 10s)) << "activating opens the dashboard too";

  // Without a dashboard the item is there but greyed.
  companion_.reset();
  // The first companion must have let go of its bus name before the second starts, or the two
  // could overlap.
  ASSERT_TRUE(waitUntil([&] { return !client_->nameHasOwner(kApiName); }, 10s));
  startCompanion({"--no-dashboard"});
  ASSERT_TRUE(waitUntil([&] { return client_->nameHasOwner(itemName()); }, 10s));
  for (const auto& item : layout().second.children) {
    if (item.label() == "Open dashboard") {
      EXPECT_FALSE(item.enabled());
    }
  }
}

TEST_F(TrayIconTest, TheDaysBusiestApplicationsAreEntriesOfTheMenu) {
  const auto downloader = startDownloader("trayapp", 2'000'000);
  const std::string& name = downloader.name;
  std::uint32_t layoutRevision = 0;
  // Followed before the companion starts, so the signal for its first new entry cannot be missed.
  BusSlot layouts = followLayout(layoutRevision);
  companion_ = start({"run", "--source", downloader.log.string(), "--json"}, kCompanionUser);
  ASSERT_TRUE(waitUntil([&] { return client_->nameHasOwner(itemName()); }, 20s)) << companion_->err();
  // Fetches the menu on each call, so it can be polled. It compares the start of the label,
  // because the amount follows the name and grows while the log is replayed.
  const auto entry = [&]() -> std::optional<LayoutItem> {
    for (const auto& item : layout().second.children) {
      if (item.label().starts_with(name)) return item;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(waitUntil([&] { return entry().has_value(); }, 20s)) << ::testing::PrintToString(labels());
  EXPECT_TRUE(pumpUntil([&] { return layoutRevision > 0; })) << "a new entry is a new layout, and the host is told";
  const auto app = *entry();
  // Top-level entries such as "Quit" and the applications share one id space, so the applications
  // begin at a number of their own.
  EXPECT_GE(app.id, 100) << "application entries keep ids of their own, with room for a submenu";
  EXPECT_NE(app.label().find(" MB"), std::string::npos) << app.label();
  const auto all = labels();
  const auto today = std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("Today: "); });
  ASSERT_NE(today, all.end());
  EXPECT_NE(*today, "Today: 0 MB");
  // The end is checked before the next label is read, as the day's total could be the last entry.
  EXPECT_TRUE(std::next(today) != all.end() && std::next(today)->starts_with(name)) << "under the day's total";
  // Where its bytes went, in a submenu of the entry, once the blocks are kept.
  ASSERT_TRUE(waitUntil([&] { return entry() && !entry()->children.empty(); }, 20s)) << app.label();
  const auto destination = entry()->children.front();
  // Two spaces part the name from the amount, and the amount itself is left open because it
  // depends on how much was replayed.
  EXPECT_TRUE(destination.label().starts_with("video.example.test  ")) << destination.label();
  EXPECT_FALSE(destination.enabled());
  // A destination takes its id from the range behind its application's own id.
  EXPECT_GT(destination.id, app.id);
}

}  // namespace
}  // namespace vantry::testing
