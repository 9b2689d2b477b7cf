/*
 * Condenses one pipeline snapshot, the network reading and the filter's slowed ids into a
 * self-contained value. Rows are summed and ranked through pointers into the snapshot, and the
 * names put in the result are its own strings. Nothing is kept between calls.
 */
#include "companion/DesktopState.hpp"

#include <algorithm>

#include "presentation/RowNames.hpp"
#include "support/Saturating.hpp"

namespace vantry {

std::optional<std::string> shownNetworkName(const NetworkIdentity& identity) {
  for (const auto* name : {&identity.wifiName, &identity.connectionName, &identity.connectionUUID,
                           &identity.interfaceName}) {
    // An empty name counts as absent: a Wi-Fi name of "" with a connection named "Home" gives
    // "Home".
    if (*name && !(*name)->empty()) return **name;
  }
  return std::nullopt;
}

DesktopState desktopState(const DesktopInputs& inputs) {
  const PipelineSnapshot& snapshot = inputs.snapshot;
  DesktopState state;
  state.limited = snapshot.enforcing;
  if (snapshot.enforcing) state.reason = snapshot.reason;
  if (inputs.network && inputs.network->connected) {
    state.network = shownNetworkName(inputs.network->identity);
    state.networkMark = inputs.marks.markFor(inputs.network->identity.names());
  }
  std::vector<const AppRow*> used;
  for (const auto& row : snapshot.rows) {
    // Held at the largest value on overflow, where a plain sum would wrap to a small one.
    state.todayBytes = saturatingAdd(state.todayBytes, row.today);
    if (row.today > 0) used.push_back(&row);
  }
  // Most bytes first; ties by name, then id, so the menu does not shuffle equal rows.
  std::sort(used.begin(), used.end(), [](const AppRow* a, const AppRow* b) {
    if (a->today != b->today) return a->today > b->today;
    if (a->name != b->name) return a->name < b->name;
    return a->id < b->id;
  });
  for (std::size_t i = 0; i < used.size() && i < DesktopState::kTopApps; ++i) {
    state.topToday.push_back({used[i]->id, Presentation::displayName(*used[i]), used[i]->today, {}});
  }
  if (snapshot.enforcing) {
    for (const auto& id : inputs.slowedIDs) {
      const auto row = std::find_if(snapshot.rows.begin(), snapshot.rows.end(), [&](const AppRow& r) { return r.id == id; });
      // A slowed id without a row in this snapshot is still listed, named from the id alone.
      state.slowing.push_back(row != snapshot.rows.end() ? Presentation::displayName(*row) : Presentation::displayNameForID(id));
    }
  }
  state.dashboard = inputs.dashboard;
  return state;
}

}  // namespace vantry
