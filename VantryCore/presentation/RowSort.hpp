// The columns the application list sorts by, and the ordering, holding and cutting rules
// for its rows. Values and pure functions; use from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "presentation/RateBandMemory.hpp"
#include "restriction/AppRow.hpp"

namespace vantry::Presentation {

enum class RowSort { app, limit, now, today, week };

// "app", "limit", "now", "today" or "week".
std::string_view storedText(RowSort sort);
// The column for a stored text; absent for any other text.
std::optional<RowSort> rowSortFromStoredText(std::string_view stored);
// The column for a stored text; `now` for any other text.
RowSort sortColumn(std::string_view stored);
// True for `app` and `limit`.
bool defaultAscending(RowSort sort);
// "App", "Limit", "Now", "Today" or "7 days".
std::string_view columnTitle(RowSort sort);
// "Sort by " followed by the column title.
std::string sortHelp(RowSort sort);

// The position of an action when sorting by limit: allow and none 0, pause 1, quit 2,
// custom 3, block 4.
int limitOrder(LimitAction action);

// `rows` ordered by the column in the given direction; ties fall to the higher rate
// (except for `now`), the larger today figure, the display name, then the id. `bands`
// supplies the shown band for `now` (rows without an entry use their live band).
std::vector<AppRow> sorted(std::vector<AppRow> rows, RowSort by, bool ascending, bool limitedOnly,
                           const std::map<std::string, RateBandMemory>& bands);

// (todayRestricted, weekRestricted) when `limitedOnly`, else (today, week).
std::pair<std::uint64_t, std::uint64_t> totals(const AppRow& row, bool limitedOnly);

// Without `held`, `rows`; with it, the held rows in held order (missing ids skipped),
// then the others in their order.
std::vector<AppRow> holdingOrder(const std::vector<AppRow>& rows,
                                 const std::optional<std::vector<std::string>>& held);

// The first `limit` rows, and every later row that has a rule, an action other than
// `none`, or a status other than `unlimited`.
std::vector<AppRow> visibleRows(const std::vector<AppRow>& rows, std::int64_t limit);

}  // namespace vantry::Presentation
