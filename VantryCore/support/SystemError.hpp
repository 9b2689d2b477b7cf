// One place that turns errno into an exception or a text.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace vantry {

// std::system_error for `error` (an errno value) with "<what>: <strerror>" as its text.
std::system_error posixError(std::string_view what, int error);
// The system's text for an errno value (strerror).
std::string errorText(int error);

}  // namespace vantry
