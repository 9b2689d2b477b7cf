// What a rule asks of the filter for one application, and its text form in the policy
// and the configuration. Plain values, safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace vantry {

// What the policy wants for one application. An application without a choice is
// metered exactly like `slow`.
enum class AppChoice { allow, slow, block };

// "allow", "slow" or "block".
std::string_view toText(AppChoice choice);
// The choice named by `text`; absent for any other text.
std::optional<AppChoice> appChoiceFromText(std::string_view text);

}  // namespace vantry
