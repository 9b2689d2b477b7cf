// One history read turned into counted traffic: bytes per plan day, totals, the stretch
// not seen and the new cursor. Plain value; use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plans/DateInterval.hpp"
#include "plans/DishCursor.hpp"

namespace vantry {

struct DishReadResult {
  std::map<std::string, std::uint64_t> bytesByDay;  // day key → download + upload bytes
  std::uint64_t downBytes = 0;
  std::uint64_t upBytes = 0;
  std::int64_t samples = 0;          // one-second samples counted
  std::vector<DateInterval> gaps;    // at most one stretch in which traffic was not seen
  DishCursor cursor;                 // the position to store

  friend bool operator==(const DishReadResult&, const DishReadResult&) = default;
};

}  // namespace vantry
