// Feeds arbitrary text to the strict JSON readers of the filter policy and the filter
// status. Whatever reads must read back unchanged from its own JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "filter/FilterPolicy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto policy = vantry::FilterPolicy::fromJSON(text);
  if (const auto* read = std::get_if<vantry::FilterPolicy>(&policy)) {
    const auto again = vantry::FilterPolicy::fromJSON(read->toJSON());
    const auto* reread = std::get_if<vantry::FilterPolicy>(&again);
    if (reread == nullptr || !(*reread == *read)) std::abort();
    if (vantry::FilterPolicy::releasesHolds(*read, *read)) std::abort();
  }

  const auto status = vantry::FilterStatus::fromJSON(text);
  if (const auto* read = std::get_if<vantry::FilterStatus>(&status)) {
    const auto again = vantry::FilterStatus::fromJSON(read->toJSON());
    const auto* reread = std::get_if<vantry::FilterStatus>(&again);
    if (reread == nullptr || !(*reread == *read)) std::abort();
  }
  return 0;
}
