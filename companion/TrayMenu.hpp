// What the tray icon shows for a DesktopState: its look (unlimited, limited, slowing now),
// the icon for it, the tooltip, and the menu's items with the action each click runs.
// Pure values and functions; use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/DesktopState.hpp"

namespace vantry {

enum class TrayLook { unlimited, limited, slowing };

TrayLook trayLook(const DesktopState& state);

// One square ARGB32 image, 4 bytes a pixel in network byte order (A, R, G, B), rows top
// to bottom, as tray hosts take an icon. The icon is drawn rather than named from the icon
// theme: the themes' network icons look alike for every state, and differ from theme to
// theme.
struct TrayPixmap {
  int size = 0;
  std::vector<std::uint8_t> argb;
};

// Where the drawn gauge's needle points, in degrees clockwise from straight up: right for
// free flow, up when limited, left when slowing.
double trayNeedleDegrees(TrayLook look);

// The look drawn at a few sizes, smallest first.
std::vector<TrayPixmap> trayPixmaps(TrayLook look);

struct TrayToolTip {
  std::string title;
  std::string text;

  friend bool operator==(const TrayToolTip&, const TrayToolTip&) = default;
};

TrayToolTip trayToolTip(const DesktopState& state);

// What clicking an item does.
enum class TrayAction { none, toggleLimits, openDashboard, quit };

struct TrayMenuItem {
  int id = 0;
  std::string label;            // empty for a separator
  bool separator = false;
  bool enabled = true;
  TrayAction action = TrayAction::none;
  std::optional<std::string> appID;   // the application an entry stands for
  std::vector<TrayMenuItem> children;  // a submenu when not empty

  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

// Item ids. Each application entry owns the ids above its own up to the next entry's, so a
// submenu under it (its destinations, say) has ids that cannot meet another item's.
namespace TrayMenuID {
inline constexpr int state = 1;
inline constexpr int slowing = 2;
inline constexpr int toggle = 3;
inline constexpr int today = 4;
inline constexpr int dashboard = 5;
inline constexpr int quit = 6;
inline constexpr int firstApp = 100;
inline constexpr int appStride = 100;
}  // namespace TrayMenuID

// The menu, top to bottom: the state (and what is slowed), limits on or off, today's
// total and its busiest applications, open the dashboard, quit.
std::vector<TrayMenuItem> trayMenu(const DesktopState& state);

// The item with `id` anywhere in `items`; absent when there is none.
const TrayMenuItem* findTrayItem(const std::vector<TrayMenuItem>& items, int id);

}  // namespace vantry
