/*
 * Checks the words, lights and buttons one app row is shown with. Rows are built in memory and
 * handed to functions that return text, flags or an indicator, so the tests share no state and
 * need no order. A path yields an origin label, which the display name adds in brackets under some
 * conditions. The status picks the light and buttons, while weekly use, action and id decide on
 * the picker and the heavy-use marker.
 */
#include <gtest/gtest.h>

#include "presentation/RowIndicator.hpp"
#include "presentation/RowNames.hpp"

namespace vantry::Presentation {
namespace {

// The id must be built before name is moved from. Rows start out as system rows, so tests of
// ordinary apps clear the flag.
AppRow systemRow(std::string name, std::optional<std::string> path) {
  AppRow r;
  r.id = "proc:" + name;
  r.name = std::move(name);
  r.isSystem = true;
  r.path = std::move(path);
  return r;
}

using Label = std::optional<std::string>;

// Several rules can fit one path, so their order decides: /Library/Application
// Support/Acme/bin/agent gives Acme, although its parent folder is bin. The parent folder is the
// last resort, as for /opt/homebrew/bin/git, and a file directly under the root has none.
TEST(OriginLabelTest, FirstMatchingRuleWins) {
  struct Case {
    Label path;
    bool isSystem;
    Label label;
  } cases[] = {
      {std::nullopt, true, std::nullopt},
      {"/usr/local/bin/wget", false, "system"},
      {"/usr/libexec/x", true, "system"},
      {"/System/Library/CoreServices/x", false, "system"},
      {"/bin/sh", false, "system"},
      {"/sbin/ping", false, "system"},
      {"/lib/systemd/systemd-resolved", true, "system"},
      {"/Library/Apple/usr/bin/y", false, "system"},
      {"/var/lib/flatpak/app/org.videolan.VLC/x86_64/stable/0123/files", false, "Flatpak"},
      {"/home/me/.local/share/flatpak/exports/share/applications/org.videolan.VLC.desktop", false, "Flatpak"},
      {"/snap/firefox", false, "snap"},
      {"/usr/share/applications/org.example.Viewer.desktop", false, "system"},
      {"/Applications/Foo.app/Contents/Library/Helpers/h", true, "Foo"},
      {"/Applications/Foo.app/Contents/MacOS/Foo", false, "MacOS"},
      {"/Library/Application Support/Acme/bin/agent", false, "Acme"},
      {"/Users/me/Library/Application Support/Tool", false, "Tool"},
      {"/opt/homebrew/bin/git", false, "bin"},
      {"/tool", false, std::nullopt},
      {"/Users/me/bin/tool", false, "bin"},
      {"/Applications/.app/Contents/h", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("(none)"));
    // A bundle named just ".app" gives an empty label, which the comparison of optionals keeps
    // apart from no label.
    EXPECT_EQ(originLabel(c.path, c.isSystem), c.label);
  }
}

// The label is left out when it repeats the name apart from case (foo in Foo.app) or is empty (z).
// A system row without a path has no origin label, yet y still falls back to "system".
TEST(DisplayNameTest, SystemRowsNameTheirOrigin) {
  struct Case {
    std::string name;
    Label path;
    std::string shown;
    std::optional<std::string> origin;
  } cases[] = {
      {"x", "/usr/libexec/x", "x (system)", "system"},
      {"h", "/Applications/Foo.app/Contents/Library/Helpers/h", "h (Foo)", "Foo"},
      {"foo", "/Applications/Foo.app/Contents/Library/Helpers/foo", "foo", std::nullopt},
      {"y", std::nullopt, "y (system)", "system"},
      {"z", "/Applications/.app/Contents/z", "z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppRow r = systemRow(c.name, c.path);
    EXPECT_EQ(displayName(r), c.shown);
    auto [name, origin] = nameParts(r);
    EXPECT_EQ(origin, c.origin);
    // With an origin, the name part lacks the bracketed suffix; without one, it is the whole shown
    // text.
    EXPECT_EQ(name, c.origin ? c.name : c.shown);
  }
  AppRow plain = systemRow("Mail", "/usr/libexec/x");
  plain.isSystem = false;
  EXPECT_EQ(displayName(plain), "Mail");
  // Applications carry a label only for how they were packaged.
  struct App {
    Label path;
    std::string shown;
  } apps[] = {{"/usr/share/applications/org.example.Viewer.desktop", "Viewer"},
              {"/usr/local/bin/viewer", "Viewer"},
              {std::nullopt, "Viewer"},
              {"/var/lib/flatpak/app/org.example.Viewer/x86_64/stable/1/files", "Viewer (Flatpak)"},
              {"/snap/viewer", "Viewer (snap)"}};
  for (const App& app : apps) {
    SCOPED_TRACE(app.shown);
    AppRow r = systemRow("Viewer", app.path);
    r.isSystem = false;
    EXPECT_EQ(displayName(r), app.shown);
  }
  AppRow snapped = systemRow("Viewer", "/snap/viewer");
  snapped.isSystem = false;
  EXPECT_EQ(nameParts(snapped), std::make_pair(std::string("Viewer"), Label("snap")));
  // Brackets too short to be an origin stay part of the name.
  AppRow brackets = systemRow("ab", std::nullopt);
  brackets.isSystem = false;
  brackets.name = "ab (c)";
  EXPECT_EQ(nameParts(brackets), std::make_pair(std::string("ab (c)"), Label()));
}

// With only an id to go by, the "proc:" prefix is cut and a bundle path shrinks to the bundle's
// name. Mail.app without a folder and a path not ending in .app stay whole.
TEST(DisplayNameTest, BareIDs) {
  struct Case {
    const char* id;
    const char* shown;
  } cases[] = {{"proc:backupd", "backupd"},
               {"/Applications/Mail.app", "Mail"},
               {"com.apple.Safari", "com.apple.Safari"},
               {"Mail.app", "Mail.app"},
               {"/usr/bin/curl", "/usr/bin/curl"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(displayNameForID(c.id), c.shown);
  }
  EXPECT_EQ(ignoredAppName("proc:backupd", std::nullopt), "backupd");
  // Unlike displayNameForID, this keeps the full bundle path when there is no row; a given row
  // supplies its display name instead.
  EXPECT_EQ(ignoredAppName("/Applications/Mail.app", std::nullopt), "/Applications/Mail.app");
  EXPECT_EQ(ignoredAppName("proc:x", systemRow("x", "/usr/libexec/x")), "x (system)");
}

// Home must match whole path components, or /Users/meg/tool would become ~g/tool for the home
// /Users/me. A home of / shortens nothing, although every absolute path starts with it.
TEST(LocationHelpTest, HomeBecomesTilde) {
  struct Case {
    Label path;
    std::string home;
    Label help;
  } cases[] = {{"/Users/me/bin/tool", "/Users/me", "~/bin/tool"},
               {"/Users/meg/tool", "/Users/me", "/Users/meg/tool"},
               {"/Users/me", "/Users/me", "~"},
               {"/bin/tool", "/", "/bin/tool"},
               {"/bin/tool", "", "/bin/tool"},
               {std::nullopt, "/Users/me", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("(none)"));
    AppRow r = systemRow("t", c.path);
    EXPECT_EQ(locationHelp(r, c.home), c.help);
  }
}

// The light does not settle the Allow button: attention comes with it for customLeaveFailed and
// partiallyLimited, but without it for customFailed and quitRefused.
TEST(RowIndicatorTest, StatusesMapToLightsAndButtons) {
  struct Case {
    AppStatus status;
    RowIndicator light;
    bool allow;
  } cases[] = {
      {AppStatus::customFailed("x"), RowIndicator::attention, false},
      {AppStatus::customLeaveFailed("x"), RowIndicator::attention, true},
      {AppStatus::unlimited(), RowIndicator::idle, false},
      {AppStatus::quit(), RowIndicator::limited, true},
      {AppStatus::paused(), RowIndicator::limited, true},
      {AppStatus::customActive(), RowIndicator::limited, true},
      {AppStatus::allowed(), RowIndicator::allowed, false},
      {AppStatus::quitRefused(), RowIndicator::attention, false},
      {AppStatus::partiallyLimited(), RowIndicator::attention, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status.kind));
    EXPECT_EQ(indicator(c.status), c.light);
    EXPECT_EQ(showsAllowButton(c.status), c.allow);
    EXPECT_EQ(showsRevokeAllowButton(c.status), c.status.kind == AppStatus::Kind::allowed);
  }
  EXPECT_EQ(indicatorHelp(RowIndicator::idle), "Not limited");
  EXPECT_EQ(indicatorHelp(RowIndicator::limited), "Limited now");
  EXPECT_EQ(indicatorHelp(RowIndicator::allowed), "Allowed for this session");
  EXPECT_EQ(indicatorHelp(RowIndicator::attention), "Needs attention");
}

TEST(RowControlsTest, ButtonTextsPickerAndHeavyUse) {
  AppRow r;
  r.id = "com.example.mail";
  r.name = "Mail";
  // Unlimited use is the total less the restricted part: 3,000,000,000 - 1,000,000,000 =
  // 2,000,000,000 bytes, shown as 2.0 GB.
  r.week = 3'000'000'000;
  r.weekRestricted = 1'000'000'000;
  EXPECT_EQ(allowTitle(r), "Allow Mail");
  EXPECT_EQ(allowHelp(r), "Stop limiting Mail until this limited session ends.");
  EXPECT_EQ(revokeAllowTitle(r), "Limit Mail again");
  EXPECT_EQ(revokeAllowHelp(r), "Apply Mail's limit again for this session.");

  const std::optional<std::string> own = "com.example.vantry";
  EXPECT_TRUE(showsLimitPicker(r, own));
  // The threshold is inclusive: use of exactly 2,000,000,000 bytes earns the marker, but not once
  // the threshold is one byte higher. A threshold of 0 turns the marker off.
  EXPECT_TRUE(showsHeavyUseMarker(r, 2'000'000'000, own));
  EXPECT_FALSE(showsHeavyUseMarker(r, 2'000'000'001, own));
  EXPECT_FALSE(showsHeavyUseMarker(r, 0, own));
  EXPECT_EQ(heavyUseHelp(r), "Used 2.0 GB this week on unlimited networks. No rule.");
  r.hasRule = true;
  EXPECT_EQ(heavyUseHelp(r), "Used 2.0 GB this week on unlimited networks. No limit.");

  AppRow limited = r;
  limited.action = LimitAction::pause;
  EXPECT_FALSE(showsHeavyUseMarker(limited, 1, own));
  AppRow ownRow = r;
  // Even when the program's own id is unknown, this fixed id counts as its own row and gets no
  // picker.
  ownRow.id = "com.local.vantry";
  EXPECT_FALSE(showsLimitPicker(ownRow, std::nullopt));
  EXPECT_FALSE(showsHeavyUseMarker(ownRow, 1, std::nullopt));
  ownRow.id = *own;
  EXPECT_FALSE(showsLimitPicker(ownRow, own));
  AppRow sys = r;
  sys.isSystem = true;
  EXPECT_FALSE(showsLimitPicker(sys, own));
  EXPECT_FALSE(showsHeavyUseMarker(sys, 1, own));
  // More restricted than total (rows built from separate sums) reads as nothing unlimited.
  AppRow odd = r;
  // The restricted part is now one byte above the total; a plain unsigned subtraction would wrap
  // to a huge figure and show the marker.
  odd.weekRestricted = odd.week + 1;
  EXPECT_FALSE(showsHeavyUseMarker(odd, 1, own));
}

}  // namespace
}  // namespace vantry::Presentation
