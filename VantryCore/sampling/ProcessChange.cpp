/*
 * Turns process changes into single lines of text and back, with one table of kind names serving
 * both directions. Writing appends just the fields a kind carries; reading demands exactly those
 * fields and yields nothing when one is missing, extra or malformed. No state is kept between
 * calls.
 */
#include "sampling/ProcessChange.hpp"

#include <array>
#include <charconv>

#include "sampling/UsageFormat.hpp"

namespace vantry {

namespace {

struct KindName {
  ProcessChange::Kind kind;
  std::string_view name;
};
// A kind without an entry here would be written with no name, and fromLine() would then refuse the
// line.
constexpr std::array<KindName, 6> kKinds{{{ProcessChange::Kind::started, "fork"},
                                          {ProcessChange::Kind::replaced, "exec"},
                                          {ProcessChange::Kind::credentials, "cred"},
                                          {ProcessChange::Kind::ended, "exit"},
                                          {ProcessChange::Kind::lost, "lost"},
                                          {ProcessChange::Kind::stopped, "stop"}}};

// A process id: decimal digits only, above 0, within range.
std::optional<std::int32_t> processID(std::string_view text) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error test comes first because it stops empty text before front() is reached. The end test
  // refuses "12x", and the range test refuses "-5", which from_chars does parse.
  if (error != std::errc() || end != text.data() + text.size() || value <= 0 || text.front() == '+') {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string ProcessChange::line() const {
  std::string text(usageformat::kProcessPrefix);
  for (const auto& known : kKinds) {
    if (known.kind == kind) text += known.name;
  }
  if (kind == Kind::lost || kind == Kind::stopped) return text;
  text += "," + std::to_string(pid);
  if (kind == Kind::started) text += "," + std::to_string(parent);
  return text;
}

std::optional<ProcessChange> ProcessChange::fromLine(std::string_view line) {
  if (!line.starts_with(usageformat::kProcessPrefix)) return std::nullopt;
  line.remove_prefix(usageformat::kProcessPrefix.size());
  // With no comma, as after "lost", find gives npos and substr takes all that remains as the name.
  const auto comma = line.find(',');
  const std::string_view name = line.substr(0, comma);
  const KindName* known = nullptr;
  for (const auto& candidate : kKinds) {
    if (candidate.name == name) known = &candidate;
  }
  if (!known) return std::nullopt;
  ProcessChange change;
  change.kind = known->kind;
  if (change.kind == Kind::lost || change.kind == Kind::stopped) {
    if (comma != std::string_view::npos) return std::nullopt;
    return change;
  }
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(comma + 1);
  const auto second = rest.find(',');
  const auto pid = processID(rest.substr(0, second));
  if (!pid) return std::nullopt;
  change.pid = *pid;
  if (change.kind == Kind::started) {
    if (second == std::string_view::npos) return std::nullopt;
    // All text after the second comma must be one number: "fork,40,7" gives pid 40 and parent 7,
    // while "fork,40,7,9" is refused because parsing "7,9" stops at the comma.
    const auto parent = processID(rest.substr(second + 1));
    if (!parent) return std::nullopt;
    change.parent = *parent;
  } else if (second != std::string_view::npos) {
    return std::nullopt;
  }
  return change;
}

}  // namespace vantry
