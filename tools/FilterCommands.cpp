/*
 * Shows what the running filter is doing and pushes a policy to it, from a file or from the
 * configuration. Status first finds out whether a companion runs: if so it reads the saved answer,
 * otherwise it pushes the inactive policy to get a fresh one. Push goes straight to the filter and
 * relies on it to refuse when it obeys someone else.
 */
#include "FilterCommands.hpp"

#include <nlohmann/json.hpp>

#include "CommandError.hpp"
#include "ConfigCommands.hpp"
#include "FilterLink.hpp"
#include "filter/PolicyBuilder.hpp"
#include "support/AtomicFile.hpp"
#include "support/InstanceLock.hpp"

namespace vantry {

namespace {

void printStatus(const std::optional<FilterStatus>& status, std::ostream& out) {
  if (!status) {
    out << "The filter is not running.\n";
    return;
  }
  // Joins the ids with commas, so a and b give "a, b"; an empty list gives "none".
  auto list = [](const std::vector<std::string>& ids) {
    std::string text;
    for (const auto& id : ids) text += (text.empty() ? "" : ", ") + id;
    return text.empty() ? std::string("none") : text;
  };
  out << "Slowed: " << list(status->slowed) << "\n" << "Blocked: " << list(status->blocked) << "\n";
}

// Probes by trying to take the instance lock. The outcome is a local, so it does not outlive this
// call. Only HeldElsewhere means a companion runs; every other outcome counts as none.
bool companionRuns(const Paths& paths) {
  auto outcome = InstanceLock::acquire(paths.instanceLock);
  return std::holds_alternative<InstanceLock::HeldElsewhere>(outcome);
}

}  // namespace

// A filter that is not running is a valid answer here and exits with success, whereas filterPush
// treats it as a failure.
int filterStatus(std::ostream& out, std::ostream& err) {
  const Paths paths = Paths::resolve(currentEnvironment());
  // While the companion runs, pushing anything here would replace its policy; its last
  // answer from the filter is kept in a small file instead.
  if (companionRuns(paths)) {
    std::string text;
    try {
      text = readFile(paths.filterStatus);
    } catch (const std::system_error&) {
      out << "The filter is not running.\n";
      return kExitOK;
    }
    auto parsed = FilterStatus::fromJSON(text);
    if (auto* status = std::get_if<FilterStatus>(&parsed)) {
      printStatus(*status, out);
    } else {
      out << "The filter is not running.\n";
    }
    return kExitOK;
  }
  (void)err;
  // Without a companion nothing is limited: the policy that does nothing changes nothing.
  FilterLink link;
  auto status = link.apply(FilterPolicy::inactive());
  // Must be tested before the status: a refusal also leaves the status absent, and would otherwise
  // print as a filter that is not running.
  if (link.heldBy()) {
    out << "The filter obeys " << FilterLink::describe(*link.heldBy()) << ".\n";
    return kExitOK;
  }
  printStatus(status, out);
  return kExitOK;
}

int filterPush(const Paths& paths, const std::optional<std::string>& file, std::ostream& out, std::ostream& err) {
  FilterPolicy policy;
  if (file) {
    std::string text;
    try {
      text = readFile(*file);
    } catch (const std::system_error& error) {
      throw UsageError("cannot read the policy " + *file + ": " + error.code().message());
    }
    auto parsed = FilterPolicy::fromJSON(text);
    // Parsing yields either an error or a policy, so once the error is ruled out the std::get
    // below cannot throw.
    if (auto* bad = std::get_if<JsonReadError>(&parsed)) throw UsageError("the policy " + *file + " is not readable: " + bad->message);
    policy = std::get<FilterPolicy>(parsed);
  } else {
    const Config config = loadConfig(paths, err);
    policy = makeFilterPolicy(config, true, {}, std::nullopt, ownAppID(), std::nullopt);
  }
  FilterLink link;
  auto status = link.apply(policy);
  if (link.heldBy()) {
    out << "The filter obeys " << FilterLink::describe(*link.heldBy()) << "; this policy was refused.\n";
    return kExitFailure;
  }
  if (!status) {
    out << "The filter is not running.\n";
    return kExitFailure;
  }
  printStatus(status, out);
  return kExitOK;
}

}  // namespace vantry
