// Day and week byte totals per application, as read from the usage store, plus every
// application the store knows. A plain value; `compute` runs on the caller's thread and
// holds the store's own lock only for each query.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sampling/AppKey.hpp"
#include "support/Calendar.hpp"
#include "support/Date.hpp"

namespace vantry {

class UsageStore;

struct Totals {
  std::map<std::string, std::uint64_t> today;            // since the start of the local day
  std::map<std::string, std::uint64_t> week;             // over the last 7 x 24 hours
  std::map<std::string, std::uint64_t> todayRestricted;  // as today, limited traffic only
  std::map<std::string, std::uint64_t> weekRestricted;   // as week, limited traffic only
  std::map<std::string, AppKey> known;                   // every application in the store

  // The totals at `now`: the day starts at local midnight in `calendar`, the week is the
  // rolling 604800 seconds before `now`. Raises UsageStoreError on the first failing query.
  static Totals compute(UsageStore& store, Date now, const Calendar& calendar);

  friend bool operator==(const Totals&, const Totals&) = default;
};

}  // namespace vantry
