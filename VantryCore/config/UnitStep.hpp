// The value of a `unit` step: start or stop one systemd user unit, written "start:NAME" or
// "stop:NAME". Parsing is strict so that a name can never read as an option of systemctl
// or carry anything a shell would treat specially. Pure values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantry {

struct UnitStep {
  enum class Verb { start, stop };

  Verb verb = Verb::start;
  std::string unit;  // a full unit name with its type suffix, e.g. "backup.service"

  // "start" or "stop".
  static std::string_view verbText(Verb verb);
  // The step for "start:NAME" or "stop:NAME", or a sentence saying why the text is not one.
  static std::variant<UnitStep, std::string> parse(std::string_view value);
  // Why `name` is not a unit name this system accepts; absent when it is one. A name is at
  // most 255 characters of ASCII letters, digits and "_.@:-", starts with a letter, digit
  // or "_", has at most one "@" (a template instance) and ends in a unit type suffix.
  static std::optional<std::string> whyNotUnitName(std::string_view name);

  // "start:NAME" or "stop:NAME", the form `parse` reads.
  std::string text() const;

  friend bool operator==(const UnitStep&, const UnitStep&) = default;
};

}  // namespace vantry
