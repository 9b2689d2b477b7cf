/*
 * Checks how an application is recognised from the names systemd and launchers give its units. The
 * first test feeds single unit names to AppScope::fromUnit, and the second feeds whole cgroup
 * listings to AppScope::fromCgroups, which has to choose the line and the path component that
 * count. In both, nullopt means that no application is named.
 */
#include "platform/process/AppScope.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

using Kind = AppScope::Kind;

TEST(AppScopeTest, UnitNamesGiveTheApplicationTheyWereStartedFor) {
  struct Case {
    const char* unit;
    // The launcher's prefix and the random ending are dropped and escapes are undone:
    // app-gnome-google\x2dchrome-991.scope loses "gnome" and "991" and gives google-chrome. For a
    // snap the word after "snap." counts, so snap.lxd.daemon.service gives lxd. A snap unit
    // without a further part, or an app unit without a suffix, is refused.
    std::optional<AppScope> expected;
  } cases[] = {
      {"app-gnome-org.mozilla.firefox-4242.scope", AppScope{Kind::desktop, "org.mozilla.firefox"}},
      {"app-org.kde.konsole-7f3a.scope", AppScope{Kind::desktop, "org.kde.konsole"}},
      {"app-gnome-org.gnome.Terminal@a1b2.service", AppScope{Kind::desktop, "org.gnome.Terminal"}},
      {"app-org.example.Viewer@autostart.service", AppScope{Kind::desktop, "org.example.Viewer"}},
      {"app-gnome-org.example.Viewer.service", AppScope{Kind::desktop, "org.example.Viewer"}},
      // systemd writes a dash inside the desktop id as \x2d.
      {"app-gnome-google\\x2dchrome-991.scope", AppScope{Kind::desktop, "google-chrome"}},
      // A launcher that does not escape the id's dashes.
      {"app-gnome-google-chrome-991.scope", AppScope{Kind::desktop, "google-chrome"}},
      {"app-flatpak-org.videolan.VLC-3217.scope", AppScope{Kind::flatpak, "org.videolan.VLC"}},
      {"snap.firefox.firefox-2c3d4e5f.scope", AppScope{Kind::snap, "firefox"}},
      {"snap.lxd.daemon.service", AppScope{Kind::snap, "lxd"}},
      // Not an application's unit.
      {"app.slice", std::nullopt},
      {"app-gnome-session\\x2dmanager.slice", std::nullopt},
      {"session-2.scope", std::nullopt},
      {"user@1000.service", std::nullopt},
      {"ssh.service", std::nullopt},
      {"app-4242.scope", std::nullopt},           // only the random part
      {"app-gnome-\\x20-1.scope", std::nullopt},  // an id of white space
      {"snap.Bad.app.scope", std::nullopt},
      {"snap.firefox.scope", std::nullopt},
      {"app-org.example.Viewer", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.unit);
    auto scope = AppScope::fromUnit(test.unit);
    // Comparing the optionals covers both outcomes: two empty ones are equal, and an empty one
    // never equals a scope.
    EXPECT_EQ(scope, test.expected);
  }
}

TEST(AppScopeTest, TheInnermostApplicationUnitOfTheUnifiedPathCounts) {
  struct Case {
    const char* name;
    const char* cgroups;
    // Path components that name no application are passed over, so "tab" below a scope still leads
    // to that scope. The line starting with "0::" is preferred even when it comes second. The
    // name=systemd line serves only when the unified path names no application, as with "0::/",
    // and a controller line such as "4:memory:" never serves.
    std::optional<AppScope> expected;
  } cases[] = {
      {"Unified",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.mozilla.firefox-4242.scope\n",
       AppScope{Kind::desktop, "org.mozilla.firefox"}},
      {"SubgroupInsideTheScope",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.example.Viewer-1.scope/tab\n",
       AppScope{Kind::desktop, "org.example.Viewer"}},
      {"HybridFallsBackToTheSystemdHierarchy",
       "1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/snap.vlc.vlc-9.scope\n"
       "0::/\n",
       AppScope{Kind::snap, "vlc"}},
      {"UnifiedWinsOverTheSystemdHierarchy",
       "1:name=systemd:/app-gnome-org.other.App-1.scope\n0::/app-gnome-org.example.Viewer-2.scope\n",
       AppScope{Kind::desktop, "org.example.Viewer"}},
      {"LoginSession", "0::/user.slice/user-1000.slice/session-3.scope\n", std::nullopt},
      {"VersionOneControllerLinesAreIgnored", "4:memory:/app-gnome-org.example.Viewer-2.scope\n0::/\n",
       std::nullopt},
      {"Empty", "", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(AppScope::fromCgroups(test.cgroups), test.expected);
  }
}

}  // namespace
}  // namespace vantry
