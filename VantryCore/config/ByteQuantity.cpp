#include "config/ByteQuantity.hpp"

#include "config/SettingKeys.hpp"

namespace vantry::ByteQuantity {

namespace {

// The settings' own reading of amounts and rates, so that an application's rule takes
// the same units as `vantry config set`; a rule's amount is never zero.
std::optional<std::uint64_t> positive(SettingKind kind, std::string_view text) {
  const auto value = parseSettingText(kind, text);
  if (!value || !value->is_number_unsigned() || value->get<std::uint64_t>() == 0) return std::nullopt;
  return value->get<std::uint64_t>();
}

}  // namespace

std::optional<std::uint64_t> bytes(std::string_view text) { return positive(SettingKind::bytes, text); }

std::optional<std::uint64_t> bytesPerSecond(std::string_view text) { return positive(SettingKind::rate, text); }

}  // namespace vantry::ByteQuantity
