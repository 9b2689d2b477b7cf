// Hash maps keyed by text that can be searched with a std::string_view, so the filter's
// per-piece look-ups never build a temporary std::string. Plain containers: the owner
// serialises access.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantry {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// Node-based: an element keeps its address while others are added or the table grows,
// until it is erased; the flow gate's callers keep pointers to entries on that promise.
template <class Value>
using TextHashMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

}  // namespace vantry
