/*
 * Builds the dish errors and their what() text; each factory fixes the kind, and only missingField
 * and transport carry a payload.
 */
#include "dish/DishError.hpp"

namespace vantry {

namespace {

const char* caseName(DishError::Kind kind) {
  switch (kind) {
    case DishError::Kind::missingField: return "missingField";
    case DishError::Kind::transport: return "transport";
    case DishError::Kind::badFrame: return "badFrame";
    case DishError::Kind::noMessage: return "noMessage";
    case DishError::Kind::badHistory: return "badHistory";
    case DishError::Kind::disabled: return "disabled";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn about an unhandled new kind.
  return "unknown";
}

std::string describe(DishError::Kind kind, const std::string& text) {
  std::string description = caseName(kind);
  if (kind == DishError::Kind::missingField || kind == DishError::Kind::transport)
    description += "(\"" + text + "\")";
  return description;
}

}  // namespace

// The base class is initialized first, so describe() reads text before it is moved into text_. For
// transport with "HTTP 302" the result is transport("HTTP 302").
DishError::DishError(Kind kind, std::string text)
    : std::runtime_error(describe(kind, text)), kind_(kind), text_(std::move(text)) {}

DishError DishError::missingField(std::string what) { return DishError(Kind::missingField, std::move(what)); }
DishError DishError::transport(std::string what) { return DishError(Kind::transport, std::move(what)); }
DishError DishError::badFrame() { return DishError(Kind::badFrame, {}); }
DishError DishError::noMessage() { return DishError(Kind::noMessage, {}); }
DishError DishError::badHistory() { return DishError(Kind::badHistory, {}); }
DishError DishError::disabled() { return DishError(Kind::disabled, {}); }

}  // namespace vantry
