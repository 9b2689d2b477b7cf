/*
 * Reads a unit step from text and writes it back. parse splits the text at its first colon,
 * matches the verb exactly and leaves the name to whyNotUnitName, so a step comes back only when
 * both parts pass. text() joins the same two parts again and gives the text that was parsed.
 */
#include "config/UnitStep.hpp"

#include <array>

namespace vantry {

namespace {

constexpr std::size_t kMaxUnitName = 255;

constexpr std::array<std::string_view, 11> kUnitSuffixes = {
    ".service", ".socket", ".target", ".timer", ".path", ".mount",
    ".automount", ".swap", ".slice", ".scope", ".device"};

// Compares ranges directly because std::isalnum depends on the locale.
bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isNameCharacter(char c) {
  return isAsciiAlnum(c) || c == '_' || c == '.' || c == '@' || c == ':' || c == '-';
}

// Shows the whole step with "unit:" in front, although parse takes only what follows that prefix.
constexpr const char* kForm = "a unit step is unit:start:NAME or unit:stop:NAME, for example unit:stop:backup.service";

}  // namespace

std::string_view UnitStep::verbText(Verb verb) { return verb == Verb::stop ? "stop" : "start"; }

std::optional<std::string> UnitStep::whyNotUnitName(std::string_view name) {
  if (name.empty()) return std::string("the unit name is empty");
  // Checked first, so no later message repeats spaces, quotes or control bytes.
  for (char c : name) {
    if (!isNameCharacter(c)) {
      return std::string("a unit name holds only letters, digits and _ . @ : - (no spaces, quotes or other signs)");
    }
  }
  if (name.size() > kMaxUnitName) return std::string("the unit name is longer than 255 characters");
  const std::string quoted = "\"" + std::string(name) + "\"";
  // Of the characters allowed so far, this turns away a leading dot, @, colon or hyphen.
  if (!isAsciiAlnum(name.front()) && name.front() != '_') {
    return quoted + " is not a unit name: it must start with a letter, a digit or _";
  }
  const auto at = name.find('@');
  if (at != std::string_view::npos && name.find('@', at + 1) != std::string_view::npos) {
    return quoted + " is not a unit name: it has more than one @";
  }
  for (std::string_view suffix : kUnitSuffixes) {
    // Case counts here: "backup.service" passes, while "backup" and "backup.Service" reach the
    // refusal below.
    if (name.size() > suffix.size() && name.ends_with(suffix)) return std::nullopt;
  }
  return quoted + " is not a unit name: give its full name with its type, for example backup.service";
}

std::variant<UnitStep, std::string> UnitStep::parse(std::string_view value) {
  // Only the first colon separates, so "start:a:b.service" keeps "a:b.service" as its name.
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return std::string(kForm);
  const std::string_view verb = value.substr(0, colon);
  const std::string_view unit = value.substr(colon + 1);
  UnitStep step;
  if (verb == "start") {
    step.verb = Verb::start;
  } else if (verb == "stop") {
    step.verb = Verb::stop;
  } else {
    return std::string(kForm);
  }
  if (auto problem = whyNotUnitName(unit)) return *problem;
  step.unit = std::string(unit);
  return step;
}

std::string UnitStep::text() const { return std::string(verbText(verb)) + ":" + unit; }

}  // namespace vantry
