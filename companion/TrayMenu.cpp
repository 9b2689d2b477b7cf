/*
 * Turns a DesktopState into what a tray host displays: a look, gauge images, a tooltip and a tree
 * of menu items. The look follows from the limited flag and the slowing list, and then decides
 * both the disc's colour and the needle's angle. The wording comes from Presentation and Format,
 * so this code only puts the pieces together. Item ids tie a click to its entry: trayMenu hands
 * them out and findTrayItem looks them up, submenus included. Nothing is kept between calls.
 */
#include "companion/TrayMenu.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "presentation/Messages.hpp"
#include "support/Format.hpp"

namespace vantry {

namespace {

// The comma goes in front of a name once there is text before it, so an empty list gives an empty
// string and one name stands alone.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

struct Colour {
  std::uint8_t r, g, b;
};

// A gauge: a disc in the look's colour with a white needle from a white hub, pointing
// right while data flows freely, up when limited and left when something is being slowed,
// so the looks differ by shape as well as by colour.
TrayPixmap drawPixmap(TrayLook look, int size) {
  Colour colour{};
  switch (look) {
    case TrayLook::unlimited: colour = {0x2e, 0x7d, 0x32}; break;
    case TrayLook::limited: colour = {0xe0, 0x8a, 0x00}; break;
    case TrayLook::slowing: colour = {0xc6, 0x28, 0x28}; break;
  }
  // The angle counts clockwise from straight up while pixel rows grow downwards, so x takes the
  // sine and y the negated cosine: 60 degrees points to about (0.87, -0.5), right and up.
  const double angle = trayNeedleDegrees(look) * M_PI / 180;
  TrayPixmap pixmap;
  pixmap.size = size;
  pixmap.argb.resize(static_cast<std::size_t>(size) * size * 4);
  constexpr int kSamples = 4;  // per axis, for smooth edges
  const double centre = size / 2.0;
  // Half a pixel of margin keeps the rim inside the image: at size 16 the centre is 8 and the
  // radius 7.5.
  const double radius = size / 2.0 - 0.5;
  // The needle runs from the centre towards `angle` (clockwise from straight up).
  const double tipX = std::sin(angle) * radius * 0.78, tipY = -std::cos(angle) * radius * 0.78;
  // The lower bounds matter below about 13 pixels for the needle and 11 for the hub; at 16 the
  // needle reaches 1.14 pixels to each side and the hub 2.29.
  const double halfWidth = std::max(0.9, size / 14.0);
  const double hub = std::max(1.6, size / 7.0);
  const auto onNeedle = [&](double px, double py) {
    // Projects the point onto the line from centre to tip. The clamp measures points past either
    // end from that end, which rounds the tip.
    const double along = std::clamp((px * tipX + py * tipY) / (tipX * tipX + tipY * tipY), 0.0, 1.0);
    const double dx = px - along * tipX, dy = py - along * tipY;
    return dx * dx + dy * dy <= halfWidth * halfWidth || px * px + py * py <= hub * hub;
  };
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int inDisc = 0, inNeedle = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double px = x + (sx + 0.5) / kSamples - centre;
          const double py = y + (sy + 0.5) / kSamples - centre;
          if (px * px + py * py > radius * radius) continue;
          ++inDisc;
          if (onNeedle(px, py)) ++inNeedle;
        }
      }
      // Alpha counts the samples inside the disc, white the needle's share of those alone, so an
      // edge pixel keeps its full colour. With 8 of 16 inside and 2 on the needle, alpha is 128
      // and white 0.25, which lifts a channel of 46 to 98.
      const double coverage = static_cast<double>(inDisc) / (kSamples * kSamples);
      const double white = inDisc == 0 ? 0 : static_cast<double>(inNeedle) / inDisc;
      const auto mix = [&](std::uint8_t channel) {
        return static_cast<std::uint8_t>(std::lround(channel + (255 - channel) * white));
      };
      auto* pixel = &pixmap.argb[(static_cast<std::size_t>(y) * size + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(std::lround(255 * coverage));
      pixel[1] = mix(colour.r);
      pixel[2] = mix(colour.g);
      pixel[3] = mix(colour.b);
    }
  }
  return pixmap;
}

}  // namespace

// The flag comes first: with limits off the look is unlimited whatever the slowing list holds.
TrayLook trayLook(const DesktopState& state) {
  if (!state.limited) return TrayLook::unlimited;
  return state.slowing.empty() ? TrayLook::limited : TrayLook::slowing;
}

double trayNeedleDegrees(TrayLook look) {
  switch (look) {
    case TrayLook::unlimited: return 60;
    case TrayLook::limited: return 0;
    case TrayLook::slowing: return -60;
  }
  return 0;
}

std::vector<TrayPixmap> trayPixmaps(TrayLook look) {
  std::vector<TrayPixmap> pixmaps;
  for (int size : {16, 22, 32, 48}) pixmaps.push_back(drawPixmap(look, size));
  return pixmaps;
}

TrayToolTip trayToolTip(const DesktopState& state) {
  TrayToolTip tip;
  tip.title = "Vantry: " + std::string(Presentation::headerTitle(state.limited));
  tip.text = std::string(Presentation::headerDetail(state.limited, state.reason));
  if (!state.slowing.empty()) tip.text += "\nSlowing now: " + joined(state.slowing);
  tip.text += "\nToday: " + Format::bytes(state.todayBytes);
  if (state.network) {
    tip.text += "\nNetwork: " + *state.network;
    if (state.networkMark) tip.text += " (marked " + std::string(jsonText(*state.networkMark)) + ")";
  }
  return tip;
}

std::vector<TrayMenuItem> trayMenu(const DesktopState& state) {
  std::vector<TrayMenuItem> items;
  const auto add = [&](int id, std::string label, bool enabled, TrayAction action) -> TrayMenuItem& {
    TrayMenuItem item;
    item.id = id;
    item.label = std::move(label);
    item.enabled = enabled;
    item.action = action;
    return items.emplace_back(std::move(item));
  };
  const auto separator = [&](int id) { add(id, "", true, TrayAction::none).separator = true; };
  add(TrayMenuID::state,
      std::string(Presentation::headerTitle(state.limited)) + ": " +
          std::string(Presentation::headerDetail(state.limited, state.reason)),
      false, TrayAction::none);
  if (!state.slowing.empty()) add(TrayMenuID::slowing, "Slowing now: " + joined(state.slowing), false, TrayAction::none);
  add(TrayMenuID::toggle, std::string(Presentation::toggleTitle(state.limited)) + " limits", true,
      TrayAction::toggleLimits);
  // Separators take ids between the fixed items' and the first application's.
  separator(10);
  add(TrayMenuID::today, "Today: " + Format::bytes(state.todayBytes), false, TrayAction::none);
  for (std::size_t i = 0; i < state.topToday.size(); ++i) {
    const DesktopApp& app = state.topToday[i];
    const int id = TrayMenuID::firstApp + static_cast<int>(i) * TrayMenuID::appStride;
    // The reference points into `items`, so it must not be used after the next add, which may move
    // the entries.
    TrayMenuItem& entry = add(id, app.name + "  " + Format::bytes(app.todayBytes), true, TrayAction::none);
    entry.appID = app.id;
    // Where its bytes went today, as a submenu of plain lines.
    for (std::size_t j = 0; j < app.destinations.size(); ++j) {
      const auto& [host, bytes] = app.destinations[j];
      TrayMenuItem line;
      line.id = id + 1 + static_cast<int>(j);
      line.label = (host.empty() ? std::string("Other destinations") : host) + "  " + Format::bytes(bytes);
      line.enabled = false;
      entry.children.push_back(std::move(line));
    }
  }
  separator(11);
  add(TrayMenuID::dashboard, "Open dashboard", state.dashboard, TrayAction::openDashboard);
  add(TrayMenuID::quit, "Quit", true, TrayAction::quit);
  return items;
}

// Searches depth first. The pointer refers into `items` and is good until that list changes.
const TrayMenuItem* findTrayItem(const std::vector<TrayMenuItem>& items, int id) {
  for (const auto& item : items) {
    if (item.id == id) return &item;
    if (const auto* child = findTrayItem(item.children, id)) return child;
  }
  return nullptr;
}

}  // namespace vantry
