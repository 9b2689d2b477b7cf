/*
 * Shows what the filter is doing and pushes a policy to it by hand. The status command first tests
 * whether a companion runs: if so it only reads the record the companion left, otherwise it pushes
 * an inactive policy to get an answer. That record is made by filterStatusRecord and read back by
 * describeFilterStatusRecord, so the two must agree on its keys. A push waits for the filter's
 * answer, and who holds the filter can be asked only after that.
 */
#include "cli/FilterCommands.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include "cli/CommandError.hpp"
#include "cli/ConfigCommands.hpp"
#include "cli/FilterLink.hpp"
#include "filter/PolicyBuilder.hpp"
#include "support/AtomicFile.hpp"
#include "support/InstanceLock.hpp"

namespace vantry {

namespace {

// Tests by trying to take the instance lock itself. Only HeldElsewhere means a companion; any
// other outcome counts as none.
bool companionRuns(const Paths& paths) {
  auto outcome = InstanceLock::acquire(paths.instanceLock);
  return std::holds_alternative<InstanceLock::HeldElsewhere>(outcome);
}

std::string clockTime(double seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  localtime_r(&time, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &parts);
  return text;
}

std::string listOf(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) text += (text.empty() ? "" : ", ") + id;
  return text.empty() ? std::string("none") : text;
}

void printStatus(const std::optional<FilterStatus>& status, std::ostream& out) {
  if (!status) {
    out << "The filter is not running.\n";
    return;
  }
  out << "Slowed: " << listOf(status->slowed) << "\n" << "Blocked: " << listOf(status->blocked) << "\n";
}

}  // namespace

std::string filterStatusRecord(const FilterStatus& status, const FilterPolicy& policy, Date answeredAt) {
  // Starts from the status's own JSON and adds two keys, so FilterStatus::fromJSON can read the
  // whole record back.
  auto record = nlohmann::json::parse(status.toJSON());
  std::vector<std::string> blocking;
  // An inactive policy may still list choices to block, but they are not in force, so "blocking"
  // stays empty.
  if (policy.active) {
    for (const auto& [appID, choice] : policy.choices) {
      if (choice == AppChoice::block) blocking.push_back(appID);
    }
  }
  record["blocking"] = blocking;
  record["answeredAt"] = answeredAt.seconds;
  return record.dump();
}

std::optional<std::string> describeFilterStatusRecord(const std::string& record) {
  auto parsed = FilterStatus::fromJSON(record);
  auto* status = std::get_if<FilterStatus>(&parsed);
  if (!status) return std::nullopt;
  // The false makes a parse failure yield a discarded value instead of raising.
  const auto json = nlohmann::json::parse(record, nullptr, false);
  std::vector<std::string> blocking;
  std::optional<double> answeredAt;
  try {
    if (json.contains("blocking")) blocking = json["blocking"].get<std::vector<std::string>>();
    if (json.contains("answeredAt")) answeredAt = json["answeredAt"].get<double>();
  } catch (const nlohmann::json::exception&) {
    // A key of the wrong type makes the whole record unreadable, which `filter status` then prints
    // as a filter that is not running.
    return std::nullopt;
  }
  // A record without the time of the answer is described by the filter's own list alone, and
  // "blocking" is left out.
  if (!answeredAt) return "Slowed: " + listOf(status->slowed) + "\nBlocked: " + listOf(status->blocked) + "\n";
  // What the policy blocks is blocked now, refused or not; the filter's own list holds
  // only the refusals of the 5 s before the companion last asked.
  return "Slowed: " + listOf(status->slowed) + "\nBlocked: " + listOf(blocking) + "\nRefused in the 5 s before " +
         clockTime(*answeredAt) + ": " + listOf(status->blocked) + "\n";
}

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
    if (auto described = describeFilterStatusRecord(text)) {
      out << *described;
    } else {
      out << "The filter is not running.\n";
    }
    return kExitOK;
  }
  (void)err;
  // Without a companion nothing is limited: the policy that does nothing changes nothing.
  FilterLink link;
  auto status = link.apply(FilterPolicy::inactive());
  // Tested before the status: a filter held by another companion answers with its holder and no
  // status, which printStatus would report as not running.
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
      // Raised before the link is made, so an unreadable or malformed policy file sends nothing to
      // the filter.
      throw UsageError("cannot read the policy " + *file + ": " + error.code().message());
    }
    auto parsed = FilterPolicy::fromJSON(text);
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
    // A refused push is a failure here, as is a missing filter below, whereas filterStatus returns
    // success for both because it only reports.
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
