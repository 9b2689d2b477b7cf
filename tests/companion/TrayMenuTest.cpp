// What the desktop is shown for a snapshot: the state the API and the tray take from it
// (the day's busiest applications, the total, what is slowed, the network and its mark),
// and the tray's look, tooltip, menu and drawn icon for each limiting state.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "companion/DesktopState.hpp"
#include "companion/TrayMenu.hpp"
#include "support/Format.hpp"

namespace vantry {
namespace {

// The smallest row the state needs: id, name and the day's bytes. Other fields keep their
// defaults, so the tests depend on these three alone.
AppRow row(std::string id, std::string name, std::uint64_t today) {
  AppRow app;
  app.id = std::move(id);
  app.name = std::move(name);
  app.today = today;
  return app;
}

// The names come in the order in which they are preferred for display: Wi-Fi, connection, then
// interface, with the UUID between them as the key for marks. An absent value means that the
// system did not report it.
NetworkCondition networkOf(bool connected, std::optional<std::string> wifi, std::optional<std::string> connection,
                           std::optional<std::string> uuid, std::optional<std::string> interface) {
  NetworkCondition network;
  network.connected = connected;
  network.identity.wifiName = std::move(wifi);
  network.identity.connectionName = std::move(connection);
  network.identity.connectionUUID = std::move(uuid);
  network.identity.interfaceName = std::move(interface);
  return network;
}

// Defaults stand for no known network, no marks and nothing slowed, so a test states just the
// input it is about.
DesktopState stateOf(const PipelineSnapshot& snapshot, const std::optional<NetworkCondition>& network = std::nullopt,
                     const NetworkMarks& marks = {}, const std::vector<std::string>& slowed = {}) {
  return desktopState({snapshot, network, marks, slowed, true});
}

TEST(DesktopStateTest, TheBusiestThreeComeByBytesThenNameAndIdleRowsAreLeftOut) {
  PipelineSnapshot snapshot;
  // By bytes Banjo leads with 9 MB, Accordion and Cello tie at 5 MB and go by name, and Drum with
  // 1 MB is fourth and falls off the list. The total still counts it: 5 + 9 + 5 + 1 makes 20 MB.
  snapshot.rows = {row("proc:c", "Cello", 5'000'000), row("proc:idle", "Idle", 0), row("proc:b", "Banjo", 9'000'000),
                   row("proc:a", "Accordion", 5'000'000), row("proc:d", "Drum", 1'000'000)};
  const DesktopState state = stateOf(snapshot);
  ASSERT_EQ(state.topToday.size(), 3u);
  EXPECT_EQ(state.topToday[0].id, "proc:b");
  EXPECT_EQ(state.topToday[1].id, "proc:a") << "equal bytes: by name";
  EXPECT_EQ(state.topToday[2].id, "proc:c");
  EXPECT_EQ(state.todayBytes, 20'000'000u);

  snapshot.rows = {row("proc:idle", "Idle", 0)};
  EXPECT_TRUE(stateOf(snapshot).topToday.empty());
  // An unsigned sum would wrap round to 9 here and show almost no use on the heaviest day; it has
  // to stop at the maximum instead.
  snapshot.rows = {row("proc:x", "X", std::numeric_limits<std::uint64_t>::max()), row("proc:y", "Y", 10)};
  EXPECT_EQ(stateOf(snapshot).todayBytes, std::numeric_limits<std::uint64_t>::max()) << "the total saturates";
}

TEST(DesktopStateTest, SlowingIsNamedOnlyWhileLimitedAndTheNetworkByItsBestKnownName) {
  PipelineSnapshot snapshot;
  snapshot.rows = {row("org.example.Player", "Player", 1)};
  // The second id has no row in the snapshot, so there is no name for it, and it is shown as its
  // id without the "proc:" prefix.
  const std::vector<std::string> slowed = {"org.example.Player", "proc:gone"};
  EXPECT_TRUE(stateOf(snapshot, std::nullopt, {}, slowed).slowing.empty()) << "the filter's list lags a switch-off";
  snapshot.enforcing = true;
  snapshot.reason = RestrictionReason::manual;
  EXPECT_EQ(stateOf(snapshot, std::nullopt, {}, slowed).slowing, (std::vector<std::string>{"Player", "gone"}));

  NetworkMarks marks;
  // The mark is stored under the connection's UUID, not its name, so it applies to the cases below
  // that carry uuid-1.
  marks.mark("uuid-1", NetworkMark::limited);
  struct Case {
    const char* what;
    NetworkCondition network;
    std::optional<std::string> name;
    std::optional<NetworkMark> mark;
  };
  // The first three drop one name after another and expect the next best. The last carries the
  // full set of names and the marked UUID but is not connected, and must give neither a name nor a
  // mark.
  const Case cases[] = {
      {"wifi", networkOf(true, "Cafe", "Cafe 1", "uuid-1", "wlan0"), "Cafe", NetworkMark::limited},
      {"wired", networkOf(true, std::nullopt, "Wired 1", "uuid-2", "eth0"), "Wired 1", std::nullopt},
      {"bare cable", networkOf(true, std::nullopt, std::nullopt, std::nullopt, "eth0"), "eth0", std::nullopt},
      {"offline", networkOf(false, "Cafe", "Cafe 1", "uuid-1", "wlan0"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DesktopState state = stateOf(snapshot, c.network, marks);
    EXPECT_EQ(state.network, c.name);
    EXPECT_EQ(state.networkMark, c.mark);
  }
}

TEST(TrayMenuTest, EachLimitingStateHasItsLookTextsAndSwitch) {
  struct Case {
    const char* what;
    bool limited;
    std::optional<RestrictionReason> reason;
    std::vector<std::string> slowing;
    TrayLook look;
    std::string stateLabel, toggleLabel, tipTitle;
  };
  // The look depends on two things: whether limits are on, and whether something is being slowed
  // at the moment. The reason changes the text of the first entry, not the look, as the "by hand"
  // and "marked" cases show.
  const Case cases[] = {
      {"off", false, std::nullopt, {}, TrayLook::unlimited,
       "Limits Off: This network isn't limited", "Turn on limits", "Vantry: Limits Off"},
      {"by hand", true, RestrictionReason::manual, {}, TrayLook::limited,
       "Limits On: Turned on by hand", "Turn off limits", "Vantry: Limits On"},
      {"slowing", true, RestrictionReason::lowDataMode, {"Player", "Browser"}, TrayLook::slowing,
       "Limits On: Low Data Mode on this network", "Turn off limits", "Vantry: Limits On"},
      {"marked", true, RestrictionReason::userMarked, {}, TrayLook::limited,
       "Limits On: You marked this network as limited", "Turn off limits", "Vantry: Limits On"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopState state;
    state.limited = c.limited;
    state.reason = c.reason;
    state.slowing = c.slowing;
    // Shown as 1.5 GB in the tooltip, so the units are decimal: 1 GB is 1,000,000,000 bytes.
    state.todayBytes = 1'500'000'000;
    EXPECT_EQ(trayLook(state), c.look);
    const auto menu = trayMenu(state);
    // Stops the case here if the menu is too short, as the lines below index into it.
    ASSERT_GE(menu.size(), 3u);
    EXPECT_EQ(menu[0].label, c.stateLabel);
    EXPECT_FALSE(menu[0].enabled);
    const auto* toggle = findTrayItem(menu, TrayMenuID::toggle);
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->label, c.toggleLabel);
    EXPECT_EQ(toggle->action, TrayAction::toggleLimits);
    const auto* slowing = findTrayItem(menu, TrayMenuID::slowing);
    // Compares two yes-or-no answers: the entry is there exactly when something is slowed, so a
    // missing entry and a superfluous one both fail.
    EXPECT_EQ(slowing != nullptr, !c.slowing.empty());
    if (slowing) {
      EXPECT_EQ(slowing->label, "Slowing now: Player, Browser");
    }
    const TrayToolTip tip = trayToolTip(state);
    EXPECT_EQ(tip.title, c.tipTitle);
    EXPECT_NE(tip.text.find("Today: 1.5 GB"), std::string::npos) << tip.text;
    EXPECT_EQ(tip.text.find("Slowing now") != std::string::npos, !c.slowing.empty()) << tip.text;
  }
}

TEST(TrayMenuTest, ApplicationEntriesHoldIdsOfTheirOwnWithRoomForASubmenu) {
  DesktopState state;
  state.todayBytes = 3'000'000;
  state.topToday = {{"proc:a", "Alpha", 2'000'000, {}}, {"proc:b", "Beta", 1'000'000, {}}};
  // The entry for the dashboard stays in the menu and is disabled, so the layout does not depend
  // on this setting.
  state.dashboard = false;
  auto menu = trayMenu(state);
  std::set<int> ids;
  std::vector<const TrayMenuItem*> apps;
  for (const auto& item : menu) {
    // Inserting into the set reports false for an id it already holds, which is how a duplicate is
    // caught. A duplicate would send a click to the wrong entry.
    EXPECT_TRUE(ids.insert(item.id).second) << "id " << item.id << " twice";
    // Only application entries carry an appID. The pointers lead into the menu, so they stay valid
    // as long as no top-level item is added or removed; giving an item children below does not
    // move it.
    if (item.appID) apps.push_back(&item);
  }
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0]->label, "Alpha  2 MB");
  EXPECT_EQ(*apps[1]->appID, "proc:b");
  // The distance between two neighbouring applications is the number of ids one of them may use:
  // its own and those of its submenu.
  EXPECT_EQ(apps[1]->id - apps[0]->id, TrayMenuID::appStride);
  EXPECT_FALSE(findTrayItem(menu, TrayMenuID::dashboard)->enabled) << "no dashboard to open";
  EXPECT_EQ(menu.back().action, TrayAction::quit);

  // A submenu under an entry is found by its ids, which no other item uses.
  TrayMenuItem destination;
  // The first id behind the application's own, inside the range reserved for its submenu.
  destination.id = apps[0]->id + 1;
  destination.label = "example.org";
  for (auto& item : menu) {
    if (item.id == apps[0]->id) item.children.push_back(destination);
  }
  // Finding it shows that the search goes down into children and does not stop at the top level.
  ASSERT_NE(findTrayItem(menu, destination.id), nullptr);
  EXPECT_EQ(findTrayItem(menu, destination.id)->label, "example.org");
  EXPECT_FALSE(ids.contains(destination.id));
}

TEST(TrayMenuTest, AnApplicationsEntryListsWhereItsBytesWentToday) {
  DesktopState state;
  state.topToday = {{"proc:a", "Alpha", 2'000'000, {{"video.test", 1'500'000}, {"", 400'000}}},
                    {"proc:b", "Beta", 1'000'000, {}}};
  auto menu = trayMenu(state);
  // The first application sits at the first id of the range, so it can be found without going by
  // its label.
  const TrayMenuItem* alpha = findTrayItem(menu, TrayMenuID::firstApp);
  ASSERT_NE(alpha, nullptr);
  ASSERT_EQ(alpha->children.size(), 2u);
  EXPECT_EQ(alpha->children[0].label, "video.test  " + Format::bytes(1'500'000));
  EXPECT_EQ(alpha->children[1].label, "Other destinations  " + Format::bytes(400'000));
  EXPECT_FALSE(alpha->children[0].enabled);
  // The second child has the second id behind its parent's. Comparing addresses shows that the
  // search returns the item inside the menu and not a copy.
  EXPECT_EQ(findTrayItem(menu, TrayMenuID::firstApp + 2), &alpha->children[1]);
  // The second application begins one stride further on and was given no destinations, so it must
  // have no submenu, not an empty or borrowed one.
  EXPECT_TRUE(findTrayItem(menu, TrayMenuID::firstApp + TrayMenuID::appStride)->children.empty());
}

TEST(TrayMenuTest, EachLookIsDrawnAsAGaugeThatDiffersInColourAndNeedle) {
  // Four bytes in the order alpha, red, green, blue, as the pixmaps store them. The defaulted
  // comparison lets whole pixels be compared at once.
  struct Pixel {
    std::uint8_t a, r, g, b;
    bool operator==(const Pixel&) const = default;
  };
  const auto at = [](const TrayPixmap& pixmap, int x, int y) {
    // Rows follow each other without padding, so pixel (x, y) starts at (y * size + x) * 4: on a
    // 48 pixel image (24, 2) starts at byte 480.
    const auto* p = &pixmap.argb[(static_cast<std::size_t>(y) * pixmap.size + x) * 4];
    return Pixel{p[0], p[1], p[2], p[3]};
  };
  constexpr Pixel kWhite{255, 255, 255, 255};
  const TrayLook looks[] = {TrayLook::unlimited, TrayLook::limited, TrayLook::slowing};
  // Halfway along a needle pointing `degrees` from straight up, on a `size` image.
  const auto alongNeedle = [](int size, double degrees) {
    // Degrees count clockwise from straight up, so x takes the sine and y the negative cosine,
    // since y grows downwards. On a 48 pixel image the reach is 9.6, and a needle at 0 degrees is
    // sampled at (24, 14).
    const double angle = degrees * M_PI / 180, reach = size / 2.0 * 0.4;
    return std::pair<int, int>(static_cast<int>(size / 2.0 + std::sin(angle) * reach),
                               static_cast<int>(size / 2.0 - std::cos(angle) * reach));
  };
  std::vector<Pixel> rims;
  for (const auto look : looks) {
    const auto pixmaps = trayPixmaps(look);
    ASSERT_FALSE(pixmaps.empty());
    for (const auto& pixmap : pixmaps) {
      SCOPED_TRACE(pixmap.size);
      ASSERT_EQ(pixmap.argb.size(), static_cast<std::size_t>(pixmap.size) * pixmap.size * 4);
      // The corner lies outside the disc and the middle is covered by the hub whatever the
      // needle's angle, so both hold for every look and size.
      EXPECT_EQ(at(pixmap, 0, 0).a, 0) << "outside the disc is clear";
      EXPECT_EQ(at(pixmap, pixmap.size / 2, pixmap.size / 2), kWhite) << "the hub";
    }
    const TrayPixmap& large = pixmaps.back();
    // Near the top edge in the middle column, where the disc's own colour shows. It must be fully
    // opaque, or the colours compared at the end would be blended with the background.
    const Pixel rim = at(large, large.size / 2, 2);
    EXPECT_EQ(rim.a, 255);
    rims.push_back(rim);
    // Samples where the needle of each look would be, so three looks give nine checks. White is
    // expected only where the sampled angle belongs to the look being drawn.
    for (const auto other : looks) {
      SCOPED_TRACE(trayNeedleDegrees(other));
      const auto [x, y] = alongNeedle(large.size, trayNeedleDegrees(other));
      EXPECT_EQ(at(large, x, y) == kWhite, other == look) << "only its own needle is drawn";
    }
  }
  // The rims were collected in the order of the looks. The three pairs are compared separately,
  // since two differences would not rule out that the first and the last are alike.
  EXPECT_NE(rims[0], rims[1]);
  EXPECT_NE(rims[1], rims[2]);
  EXPECT_NE(rims[0], rims[2]);
}

}  // namespace
}  // namespace vantry
