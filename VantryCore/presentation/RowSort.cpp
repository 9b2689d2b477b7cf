/*
 * Orders the application list by a chosen column, keeps a held order in place and cuts the list to
 * the rows worth showing. Sorting first computes one key per row, then sorts the keys and finally
 * moves the rows into that order. For `now` it compares bands, preferring those the caller
 * supplies over ones worked out from the current rate. The column table ties each sort to its
 * stored text and title, and lookups in both directions read it.
 */
#include "presentation/RowSort.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "presentation/NaturalOrder.hpp"
#include "presentation/RowNames.hpp"

namespace vantry::Presentation {
namespace {

struct Column {
  RowSort sort;
  std::string_view stored;
  std::string_view title;
};

constexpr Column kColumns[] = {
    {RowSort::app, "app", "App"},       {RowSort::limit, "limit", "Limit"},
    {RowSort::now, "now", "Now"},       {RowSort::today, "today", "Today"},
    {RowSort::week, "week", "7 days"},
};

const Column& column(RowSort sort) {
  for (const Column& c : kColumns) {
    if (c.sort == sort) return c;
  }
  // Index 2 is the `now` entry, the same fallback sortColumn uses, so the table's order matters
  // here.
  return kColumns[2];
}

// A rate that is not a number does not decide the order; it ranks like an idle row so
// that the comparison stays a strict weak ordering.
double rankedRate(double rate) { return std::isnan(rate) ? 0 : rate; }

// What one row is compared by, computed once per row instead of once per comparison.
struct SortKey {
  // Points into the row vector being sorted, so that vector must not grow or give up its rows
  // while keys are compared.
  const AppRow* row;
  size_t index;  // position in the input
  NaturalKey name;
  std::int64_t band = 0;
  std::uint64_t todayFigure = 0;
};

}  // namespace

std::string_view storedText(RowSort sort) { return column(sort).stored; }

std::optional<RowSort> rowSortFromStoredText(std::string_view stored) {
  for (const Column& c : kColumns) {
    if (c.stored == stored) return c.sort;
  }
  return std::nullopt;
}

RowSort sortColumn(std::string_view stored) { return rowSortFromStoredText(stored).value_or(RowSort::now); }

bool defaultAscending(RowSort sort) { return sort == RowSort::app || sort == RowSort::limit; }

std::string_view columnTitle(RowSort sort) { return column(sort).title; }

std::string sortHelp(RowSort sort) { return "Sort by " + std::string(columnTitle(sort)); }

// Equal positions, as for `allow` and `none`, leave such rows to the tie-breaks in sorted.
int limitOrder(LimitAction action) {
  switch (action) {
    case LimitAction::allow:
    case LimitAction::none: return 0;
    case LimitAction::pause: return 1;
    case LimitAction::quit: return 2;
    case LimitAction::custom: return 3;
    case LimitAction::block: return 4;
  }
  return 0;
}

std::vector<AppRow> sorted(std::vector<AppRow> rows, RowSort by, bool ascending, bool limitedOnly,
                           const std::map<std::string, RateBandMemory>& bands) {
  std::vector<SortKey> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const AppRow& row = rows[i];
    // The today figure is filled for every column because it also breaks ties; with `limitedOnly`
    // both uses count only restricted traffic.
    SortKey key{&row, i, NaturalKey(displayName(row)), 0, limitedOnly ? row.todayRestricted : row.today};
    // Other columns never read the band, so it stays 0 for them.
    if (by == RowSort::now) {
      auto shown = bands.find(row.id);
      key.band = shown != bands.end() ? shown->second.band : rateBand(row.rate);
    }
    keys.push_back(std::move(key));
  }

  auto primary = [&](const SortKey& a, const SortKey& b) -> std::strong_ordering {
    switch (by) {
      case RowSort::app: return a.name <=> b.name;
      case RowSort::limit: return limitOrder(a.row->action) <=> limitOrder(b.row->action);
      case RowSort::now: return a.band <=> b.band;
      case RowSort::today: return a.todayFigure <=> b.todayFigure;
      case RowSort::week:
        return limitedOnly ? a.row->weekRestricted <=> b.row->weekRestricted : a.row->week <=> b.row->week;
    }
    return std::strong_ordering::equal;
  };

  auto precedes = [&](const SortKey& a, const SortKey& b) {
    // Descending order flips the result instead of swapping the rows, so equal rows still reach
    // the tie-breaks below in either direction.
    if (auto c = primary(a, b); c != 0) return ascending ? c < 0 : c > 0;
    // Tie-breaks ignore the direction. Sorting by `now` skips the rate so rows within one
    // band keep their order by today's use instead of reshuffling with every rate change.
    if (by != RowSort::now) {
      double rateA = rankedRate(a.row->rate), rateB = rankedRate(b.row->rate);
      if (rateA != rateB) return rateA > rateB;
    }
    if (a.todayFigure != b.todayFigure) return a.todayFigure > b.todayFigure;
    if (auto c = a.name <=> b.name; c != 0) return c < 0;
    // The id separates rows that agree on everything else, so the order does not depend on how the
    // input was arranged.
    return a.row->id < b.row->id;
  };
  std::stable_sort(keys.begin(), keys.end(), precedes);

  std::vector<AppRow> result;
  result.reserve(rows.size());
  // Rows are moved only now because the comparisons read rates, actions and ids through the keys'
  // pointers. Each index occurs once, so no row is moved twice.
  for (const SortKey& key : keys) result.push_back(std::move(rows[key.index]));
  return result;
}

std::pair<std::uint64_t, std::uint64_t> totals(const AppRow& row, bool limitedOnly) {
  // Picks the same figures that sorted compares for `today` and `week` under this flag.
  if (limitedOnly) return {row.todayRestricted, row.weekRestricted};
  return {row.today, row.week};
}

std::vector<AppRow> holdingOrder(const std::vector<AppRow>& rows,
                                 const std::optional<std::vector<std::string>>& held) {
  if (!held) return rows;
  // The views refer to ids inside `rows`, so nothing is copied for the lookup; emplace keeps the
  // first row if an id repeats.
  std::map<std::string_view, const AppRow*> byID;
  for (const AppRow& row : rows) byID.emplace(row.id, &row);
  std::vector<AppRow> result;
  result.reserve(rows.size());
  std::set<std::string_view> placed;
  for (const std::string& id : *held) {
    auto found = byID.find(id);
    // The insert fails for an id already placed, so a repeated held id yields one row. Rows a, b,
    // c held as c, x, c come out as c, a, b.
    if (found == byID.end() || !placed.insert(found->first).second) continue;
    result.push_back(*found->second);
  }
  for (const AppRow& row : rows) {
    if (!placed.contains(row.id)) result.push_back(row);
  }
  return result;
}

std::vector<AppRow> visibleRows(const std::vector<AppRow>& rows, std::int64_t limit) {
  std::vector<AppRow> result;
  for (size_t i = 0; i < rows.size(); ++i) {
    const AppRow& row = rows[i];
    // The sign is tested before the cast, since a negative limit would turn into a huge unsigned
    // number and let every row through.
    bool withinLimit = limit > 0 && i < static_cast<size_t>(limit);
    // The limit counts input positions, not rows kept: with limit 2 and a rule on the fourth of
    // five rows, the first, second and fourth remain.
    if (withinLimit || row.hasRule || row.action != LimitAction::none ||
        row.status.kind != AppStatus::Kind::unlimited) {
      result.push_back(row);
    }
  }
  return result;
}

}  // namespace vantry::Presentation
