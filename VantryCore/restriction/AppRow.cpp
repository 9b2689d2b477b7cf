/*
 * Merges usage totals, configured rules, engine statuses and live rates into one sorted list of
 * application rows. The ids are gathered first, as a union without repeats; each row is then
 * filled by looking its id up in the inputs, keeping the defaults where an input has no entry.
 * Sorting comes last, once the rates, totals and names it compares are in place.
 */
#include "restriction/AppRow.hpp"

#include <algorithm>
#include <set>

namespace vantry {

namespace {

std::uint64_t valueOrZero(const std::map<std::string, std::uint64_t>& map, const std::string& id) {
  auto it = map.find(id);
  return it == map.end() ? 0 : it->second;
}

}  // namespace

// Ending on the id, which is unique among built rows, leaves no ties, so std::sort gives the same
// order each time although it is not stable.
bool rowPrecedes(const AppRow& a, const AppRow& b) {
  if (a.rate != b.rate) return a.rate > b.rate;
  if (a.today != b.today) return a.today > b.today;
  // std::string compares bytes, and UTF-8 byte order is code-point order.
  if (a.name != b.name) return a.name < b.name;
  return a.id < b.id;
}

std::vector<AppRow> buildRows(const RowInputs& in) {
  std::set<std::string> ids;
  // Rates and running processes add no ids: an application with only a live rate gets no row.
  for (const auto& [id, bytes] : in.totals.week) ids.insert(id);
  for (const auto& [id, rule] : in.config.rules) ids.insert(id);
  for (const auto& [id, status] : in.statuses) ids.insert(id);

  std::vector<AppRow> rows;
  rows.reserve(ids.size());
  for (const auto& id : ids) {
    const bool own = in.ownAppID && *in.ownAppID == id;
    auto known = in.totals.known.find(id);
    AppRow row;
    row.id = id;
    if (known != in.totals.known.end()) {
      row.name = known->second.displayName;
      row.isSystem = known->second.isSystem;
      row.path = known->second.path;
    } else {
      std::optional<std::string> resolved;
      // Calling an empty std::function would throw, so a missing resolver falls through to the id
      // as the name.
      if (in.resolveName) resolved = in.resolveName(id);
      row.name = resolved ? *resolved : id;
    }
    if (auto rate = in.rates.find(id); rate != in.rates.end()) row.rate = rate->second;
    row.today = valueOrZero(in.totals.today, id);
    row.week = valueOrZero(in.totals.week, id);
    row.todayRestricted = valueOrZero(in.totals.todayRestricted, id);
    row.weekRestricted = valueOrZero(in.totals.weekRestricted, id);
    if (auto status = in.statuses.find(id); status != in.statuses.end()) row.status = status->second;
    // The own application's row keeps the defaults here: no action, no caps and not running, even
    // if a rule names it.
    if (!own) {
      const AppRule rule = in.config.rule(id);
      row.action = rule.action;
      // Read from the map itself, because rule(id) is also called for ids without an explicit
      // rule.
      row.hasRule = in.config.rules.contains(id);
      row.dailyCapBytes = rule.dailyCapBytes;
      row.cycleCapBytes = rule.cycleCapBytes;
      auto pids = in.running.find(id);
      row.isRunning = pids != in.running.end() && !pids->second.empty();
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), rowPrecedes);
  return rows;
}

}  // namespace vantry
