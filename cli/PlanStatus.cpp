/*
 * Lists the data plans with the state of their current cycles, as indented lines for people or as
 * one JSON object. listPlansWithState loads the configuration, opens the usage store (read-only
 * when it cannot be opened for writing) and gives both to a PlanTracker; setting the network
 * condition on the tracker returns the snapshot. writePlanList turns that snapshot into output and
 * asks PlanLimits::evaluate, at the given `now`, whether each plan limits.
 */
#include "cli/PlanStatus.hpp"

#include <cctype>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/CommandError.hpp"
#include "cli/ConfigCommands.hpp"
#include "platform/network/LinuxNetwork.hpp"
#include "PlanTracker.hpp"
#include "dish/DisabledDish.hpp"
#include "config/LossyPlan.hpp"
#include "plans/PlanDay.hpp"
#include "plans/PlanLimit.hpp"
#include "presentation/Messages.hpp"
#include "presentation/PlanTexts.hpp"
#include "store/UsageStore.hpp"
#include "support/AtomicFile.hpp"
#include "support/Format.hpp"

namespace vantry {

namespace {

// Whole percent of the cap, rounded down: 999 of 1000 bytes gives 99, and 1500 of 1000 gives 150,
// since nothing stops it at 100. The long double keeps used * 100 from overflowing 64 bits. A cap
// of zero has no percentage: JSON shows null and the text leaves the brackets out.
std::optional<std::uint64_t> percentOf(const PlanUsage& usage) {
  const std::uint64_t cap = usage.plan.capBytes();
  if (cap == 0) return std::nullopt;
  return static_cast<std::uint64_t>(static_cast<long double>(usage.usedBytes) * 100 / cap);
}

std::string attachmentText(const PlanAttachment& attachment) {
  switch (attachment.kind) {
    case PlanAttachment::Kind::dish: return "dish " + attachment.value;
    case PlanAttachment::Kind::wifi: return "Wi-Fi \"" + attachment.value + "\"";
    case PlanAttachment::Kind::connection: return "connection \"" + attachment.value + "\"";
    case PlanAttachment::Kind::device: break;
  }
  const auto type = attachment.deviceType();
  // A stored value that deviceType() does not recognise is shown as it stands instead of failing
  // the list.
  if (!type) return "device " + attachment.value;
  std::string label(Presentation::deviceTypeLabel(*type));  // "Any ...", mid-sentence here
  // tolower is undefined for a negative char, hence the step through unsigned char; front() needs
  // a label that is not empty.
  label.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(label.front())));
  return label;
}

// "limits at 90 % or when ahead of its pace", "" when the plan never limits.
std::string limitSettingText(const DataPlan& plan) {
  if (!plan.limitAtPercent && !plan.limitWhenAhead) return "";
  std::string text = "limits";
  if (plan.limitAtPercent) text += " at " + std::to_string(*plan.limitAtPercent) + " %";
  // With 90 and limitWhenAhead both set, the text reads "limits at 90 % or when on course to pass
  // its cap"; with only one set, no "or" appears.
  if (plan.limitAtPercent && plan.limitWhenAhead) text += " or";
  if (plan.limitWhenAhead) text += " when on course to pass its cap";
  return text;
}

// {50, 80, 100} becomes "50, 80, 100 %", in the order given and with one percent sign for the
// whole list; an empty list gives "".
std::string percentsText(const std::vector<int>& percents) {
  std::string text;
  for (int percent : percents) text += (text.empty() ? "" : ", ") + std::to_string(percent);
  return text.empty() ? "" : text + " %";
}

// The last day of the cycle: the day before its end.
std::string lastDayKey(const PlanCycle& cycle, const Calendar& calendar) {
  // The cycle's end is exclusive, so one second less falls on its last day: an end at the midnight
  // that opens 1 June gives 31 May.
  return PlanDay::key(cycle.end - 1, calendar);
}

}  // namespace

void writePlanList(const PlanSnapshot& snapshot, const Calendar& calendar, Date now, bool json, std::ostream& out,
                   std::ostream& err) {
  if (json) {
    nlohmann::json plans = nlohmann::json::array();
    for (const auto& usage : snapshot.plans) {
      const auto percent = percentOf(usage);
      const auto budget = Presentation::dailyBudgetBytes(usage);
      const auto limit = PlanLimits::evaluate(usage.plan, usage.usedBytes, usage.cycle, now);
      // A lift holds strictly before its time: once now equals limitLiftedUntil it is over, and
      // the JSON shows null even though the plan still stores the old time.
      const bool lifted = usage.plan.limitLiftedUntil && now < *usage.plan.limitLiftedUntil;
      // Figures that may be absent are written as null, so the same keys are present for every
      // plan. cycleEnd is the last day inside the cycle, not the day of the reset.
      plans.push_back({{"id", usage.plan.id},
                       {"name", usage.plan.name},
                       {"capBytes", usage.plan.capBytes()},
                       {"resetDay", usage.plan.resetDay},
                       {"attachment", {{"type", attachmentTypeText(usage.plan.attachment.kind)},
                                       {"value", usage.plan.attachment.value}}},
                       {"cycleStart", PlanDay::key(usage.cycle.start, calendar)},
                       {"cycleEnd", lastDayKey(usage.cycle, calendar)},
                       {"usedBytes", usage.usedBytes},
                       {"thisComputerBytes", usage.macBytes},
                       // The same figure under the key earlier versions wrote; scripts read it.
                       {"macBytes", usage.macBytes},
                       {"otherBytes", usage.otherBytes},
                       {"percent", percent ? nlohmann::json(*percent) : nlohmann::json(nullptr)},
                       {"daysUntilReset", usage.daysUntilReset},
                       {"isCurrent", usage.isCurrent},
                       {"dailyBudgetBytes", budget ? nlohmann::json(*budget) : nlohmann::json(nullptr)},
                       {"alertPercents", usage.plan.alertPercents},
                       {"limitAtPercent", usage.plan.limitAtPercent ? nlohmann::json(*usage.plan.limitAtPercent)
                                                                    : nlohmann::json(nullptr)},
                       {"limitWhenAhead", usage.plan.limitWhenAhead},
                       {"limitLiftedUntil", lifted ? nlohmann::json(usage.plan.limitLiftedUntil->seconds)
                                                   : nlohmann::json(nullptr)},
                       {"limiting", limit ? nlohmann::json(Presentation::planLimitText(*limit)) : nlohmann::json(nullptr)}});
    }
    nlohmann::json document = {{"plans", plans},
                               {"wifiName", snapshot.wifiName ? nlohmann::json(*snapshot.wifiName) : nlohmann::json(nullptr)},
                               {"storeError", snapshot.storeError ? nlohmann::json(*snapshot.storeError) : nlohmann::json(nullptr)}};
    // Plan and Wi-Fi names may hold bytes that are not UTF-8; the replace handler substitutes them
    // where the default would throw. The indent of -1 keeps the document on one line.
    out << document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return;
  }
  if (snapshot.plans.empty()) {
    // No return here: the loop below has nothing to do, and a store error is still reported after
    // it.
    out << Presentation::noPlans << "\n";
  }
  for (const auto& usage : snapshot.plans) {
    const auto& plan = usage.plan;
    out << plan.id << "  " << plan.name << "  " << Format::bytes(plan.capBytes()) << " a month, resets on day "
        << plan.resetDay << ", " << attachmentText(plan.attachment) << (usage.isCurrent ? "  (current network)" : "")
        << "\n";
    out << "    " << PlanDay::key(usage.cycle.start, calendar) << " to " << lastDayKey(usage.cycle, calendar) << ": "
        << Format::bytes(usage.usedBytes) << " of " << Format::bytes(plan.capBytes());
    if (const auto percent = percentOf(usage)) out << " (" << *percent << "%)";
    out << ", " << usage.daysUntilReset << (usage.daysUntilReset == 1 ? " day" : " days") << " to reset\n";
    if (const auto budget = Presentation::dailyBudgetBytes(usage)) {
      out << "    " << Format::bytes(*budget) << " a day until the reset keeps it under the cap\n";
    }
    std::string settings = plan.alertPercents.empty() ? "no alerts" : "alerts at " + percentsText(plan.alertPercents);
    if (const std::string limits = limitSettingText(plan); !limits.empty()) settings += "; " + limits;
    out << "    " << settings << "\n";
    if (const auto limit = PlanLimits::evaluate(plan, usage.usedBytes, usage.cycle, now)) {
      // The limit is judged whether or not the plan's network is in use, so a plan on another
      // network says "when current".
      out << "    Limiting" << (usage.isCurrent ? "" : " when current") << ": " << Presentation::planLimitText(*limit)
          << " (vantry plan allow " << plan.name << " lifts it until the reset)\n";
    } else if (plan.limitLiftedUntil && now < *plan.limitLiftedUntil && plan.limits()) {
      // Reached only when the evaluation found no limit in force. This line also asks
      // plan.limits(), whereas the JSON gives the lift time without that test.
      out << "    Its limit is lifted until " << PlanDay::key(*plan.limitLiftedUntil, calendar) << "\n";
    }
  }
  if (snapshot.storeError) err << "vantry: the plans' history could not be read completely: " << *snapshot.storeError << "\n";
}

// Throws CommandFailure when there are plans but their history can be opened neither for writing
// nor for reading. An error noted inside the snapshot is printed with the list, and the status is
// still kExitOK.
int listPlansWithState(const Paths& paths, bool json, std::ostream& out, std::ostream& err) {
  const Config config = loadConfig(paths, err);
  const Calendar calendar = Calendar::current();
  std::shared_ptr<UsageStore> store;
  std::error_code missing;
  try {
    // The tracker keeps each plan's current cycle in the store; a folder that may only be
    // read still shows the figures.
    if (!config.plans.empty()) {
      // A first list, before anything was counted, makes the store as a count would.
      try {
        createFolders(paths.database.parent_path());
      } catch (const std::system_error&) {
        // Opening says what stands in the way.
      }
      store = std::make_shared<UsageStore>(paths.database);
    }
  } catch (const UsageStoreError&) {
    // Opening for writing failed. A database that exists gets a second try read-only; a missing
    // one, or a failed exists() check (`missing` keeps it from throwing), leaves `store` null for
    // the test below.
    try {
      if (std::filesystem::exists(paths.database, missing)) {
        store = std::make_shared<UsageStore>(paths.database, StoreAccess::readOnly);
      }
    } catch (const UsageStoreError& error) {
      throw CommandFailure("cannot read the plans' history in " + paths.database.string() + " (" + error.message() +
                           "); check that the file is readable");
    }
  }
  if (!store) {
    // No plans, or no history yet: every figure is zero.
    if (config.plans.empty()) {
      // Without plans the store was never opened, so listing creates no database; the empty
      // snapshot still gives complete output in both forms.
      writePlanList({}, calendar, SystemClock().now(), json, out, err);
      return kExitOK;
    }
    throw CommandFailure("cannot open the usage database " + paths.database.string() +
                         "; check that you may write to its folder");
  }
  auto network = std::make_shared<LinuxNetwork>();
  PlanTracker tracker(store, std::make_shared<DisabledDish>(), network, config.plans, std::make_shared<SystemClock>(),
                      calendar);
  // The network condition is what makes the tracker look at the Wi-Fi name; the dish is
  // not read (its plans show the figures of the companion's last read).
  const PlanSnapshot snapshot = tracker.setCondition(network->currentCondition());
  writePlanList(snapshot, calendar, SystemClock().now(), json, out, err);
  return kExitOK;
}

}  // namespace vantry
