// Which texts can name an application in a rule, and which known ids come closest to one
// that names none. Pure functions; use from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::AppIDs {

// Why `id` cannot name an application (it is empty or "proc:" alone, holds a control
// character, or has white space at either end); absent when it can.
std::optional<std::string> whyUnusable(std::string_view id);

// Up to `limit` of `known` near `id`, ignoring letter case and a "proc:" prefix on either
// side: within a third of its length (at least 2) in edits, or containing it or contained
// in it. Nearest first by edit distance, ties by id; `id` itself is left out.
std::vector<std::string> closest(std::string_view id, const std::vector<std::string>& known,
                                 std::size_t limit = 3);

}  // namespace vantry::AppIDs
