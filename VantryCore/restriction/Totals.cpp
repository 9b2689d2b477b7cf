#include "restriction/Totals.hpp"

#include "store/UsageStore.hpp"

namespace vantry {

Totals Totals::compute(UsageStore& store, Date now, const Calendar& calendar) {
  constexpr double kWeekSeconds = 604800;
  const Date dayStart = calendar.startOfDay(now);
  const Date weekStart = now - kWeekSeconds;
  Totals totals;
  // The order of the queries is fixed so that the first failure is always the same one.
  totals.today = store.totals(dayStart, TrafficScope::all);
  totals.week = store.totals(weekStart, TrafficScope::all);
  totals.todayRestricted = store.totals(dayStart, TrafficScope::restrictedOnly);
  totals.weekRestricted = store.totals(weekStart, TrafficScope::restrictedOnly);
  for (auto& key : store.knownApps()) {
    std::string id = key.id;
    totals.known.insert_or_assign(std::move(id), std::move(key));
  }
  return totals;
}

}  // namespace vantry
