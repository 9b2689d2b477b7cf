#include "support/SystemError.hpp"

#include <cstring>

namespace vantry {

std::string errorText(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in `buffer`.
  return std::string(strerror_r(error, buffer, sizeof buffer));
}

std::system_error posixError(std::string_view what, int error) {
  // system_error appends ": <strerror>" to the text itself.
  return std::system_error(error, std::generic_category(), std::string(what));
}

}  // namespace vantry
