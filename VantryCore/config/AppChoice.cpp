/*
 * Converts a choice to its text and back using the same three words; matching is exact and
 * case-sensitive, so "Allow" gives no choice.
 */
#include "config/AppChoice.hpp"

namespace vantry {

std::string_view toText(AppChoice choice) {
  switch (choice) {
    case AppChoice::allow: return "allow";
    case AppChoice::slow: return "slow";
    case AppChoice::block: return "block";
  }
  return "slow";
}

std::optional<AppChoice> appChoiceFromText(std::string_view text) {
  if (text == "allow") return AppChoice::allow;
  if (text == "slow") return AppChoice::slow;
  if (text == "block") return AppChoice::block;
  return std::nullopt;
}

}  // namespace vantry
