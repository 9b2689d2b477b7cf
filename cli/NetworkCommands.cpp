/*
 * Edits and lists the network marks held in the configuration. The markNetwork that takes
 * knownNames adds a warning and then hands over to the shorter one, which does the marking.
 * Confirmations and listings go to out and the unknown-name warning to err, so redirected output
 * stays free of it.
 */
#include "cli/NetworkCommands.hpp"

#include <algorithm>

#include "cli/CommandError.hpp"
#include "cli/ConfigCommands.hpp"
#include "config/ConfigEdits.hpp"
#include "support/Utf8.hpp"

namespace vantry {

namespace {

std::string markText(NetworkMark mark) {
  return mark == NetworkMark::limited ? "always limited" : "never limited";
}

}  // namespace

// Absent and empty names are skipped, and the comma is added once something precedes it: a
// connection "Wired 1" on eth0 with no Wi-Fi or uuid gives "connection Wired 1, interface eth0".
std::string describeNetwork(const NetworkIdentity& identity) {
  std::string text;
  auto add = [&](const char* label, const std::optional<std::string>& value) {
    if (!value || value->empty()) return;
    if (!text.empty()) text += ", ";
    text += std::string(label) + " " + *value;
  };
  add("Wi-Fi", identity.wifiName);
  add("connection", identity.connectionName);
  add("uuid", identity.connectionUUID);
  add("interface", identity.interfaceName);
  return text;
}

int markNetwork(const Paths& paths, const std::string& name, NetworkMark mark,
                const std::vector<std::string>& knownNames, std::ostream& out, std::ostream& err) {
  // Checked here as well as in the overload below, so an empty name is refused before any warning
  // is printed. Trimming serves the test alone; the name goes on as typed.
  if (utf8::trimWhitespace(name).empty()) throw UsageError("the network name is empty");
  if (std::find(knownNames.begin(), knownNames.end(), name) == knownNames.end()) {
    // A mark for a name nothing here reports would never take effect without a word.
    err << "vantry: warning: no network called \"" << name << "\" is known here; it is marked all the same and "
        << "takes effect once a network by that name is detected. ";
    if (knownNames.empty()) {
      err << "No network is known here.\n";
    } else {
      err << "Known names:";
      for (std::size_t i = 0; i < knownNames.size(); ++i) err << (i == 0 ? " " : ", ") << knownNames[i];
      err << "\n";
    }
  }
  return markNetwork(paths, name, mark, out, err);
}

int markNetwork(const Paths& paths, const std::string& name, NetworkMark mark, std::ostream& out,
                std::ostream& err) {
  if (utf8::trimWhitespace(name).empty()) throw UsageError("the network name is empty");
  Config config = loadConfig(paths, err);
  // Writes the file only when mark() returns true; the confirmation appears either way.
  if (config.networkMarks.mark(name, mark)) saveConfig(paths, config);
  out << name << ": " << markText(mark) << "\n";
  return kExitOK;
}

int forgetNetwork(const Paths& paths, const std::string& name, std::ostream& out, std::ostream& err) {
  Config config = loadConfig(paths, err);
  // The refusal throws before saveConfig, so the stored configuration stays as it was.
  if (auto refusal = ConfigEdits::forgetNetwork(config, name)) throw UsageError(refusal->reason);
  saveConfig(paths, config);
  out << name << ": mark forgotten\n";
  return kExitOK;
}

int listNetworks(const Paths& paths, const NetworkCondition& current, std::ostream& out, std::ostream& err) {
  const Config config = loadConfig(paths, err);
  const auto names = current.identity.names();
  if (!current.connected) {
    out << "Current network: none\n";
  } else if (names.empty()) {
    out << "Current network: unnamed\n";
  } else {
    out << "Current network: " << describeNetwork(current.identity);
    if (auto mark = config.networkMarks.markFor(names)) out << "  (" << markText(*mark) << ")";
    if (names.size() == 1 && current.identity.interfaceName) {
      out << "\nNo network manager names it: mark it by its interface, vantry network limit "
          << *current.identity.interfaceName;
    }
    out << "\n";
  }
  if (config.networkMarks.marks.empty()) {
    out << "No marked networks.\n";
    return kExitOK;
  }
  for (const auto& [name, mark] : config.networkMarks.marks) {
    out << name << "  " << markText(mark);
    // Tests connected again so that the list agrees with the first line: when that says "none", no
    // mark is shown as current, whatever the identity holds.
    if (current.connected && current.identity.answersTo(name)) out << "  current";
    out << "\n";
  }
  return kExitOK;
}

}  // namespace vantry
