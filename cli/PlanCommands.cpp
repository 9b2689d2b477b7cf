/*
 * Carries out the plan commands: add, edit, remove, lift or restore the limits, and correct the
 * used amount. Those that change the configuration load it, alter it in memory and save it as the
 * last step before the confirmation, so an exception on the way leaves the file as it was. Lifting
 * and correcting also open the usage store and work through a PlanTracker; a correction saves no
 * configuration.
 */
#include "cli/PlanCommands.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include "cli/CommandError.hpp"
#include "platform/network/LinuxNetwork.hpp"
#include "PlanTracker.hpp"
#include "cli/Report.hpp"
#include "dish/CurlDishTransport.hpp"
#include "dish/DisabledDish.hpp"
#include "dish/DishError.hpp"
#include "dish/StarlinkDish.hpp"
#include "cli/ConfigCommands.hpp"
#include "config/PlanEdits.hpp"
#include "plans/PlanDay.hpp"
#include "presentation/PlanTexts.hpp"
#include "support/Format.hpp"
#include "support/Utf8.hpp"

namespace vantry {

namespace {

// The core's refusals as the command's usage errors.
template <typename T>
T orRefused(std::variant<T, ConfigRefusal> result) {
  if (auto* refusal = std::get_if<ConfigRefusal>(&result)) throw UsageError(refusal->reason);
  return std::get<T>(std::move(result));
}

// An absent result is no error at this point: addPlan leaves it to addPlanBlocker, and editPlan
// then keeps the plan's present attachment.
std::optional<PlanAttachment> attachmentFrom(const std::optional<std::string>& wifi,
                                             const std::optional<std::string>& connection,
                                             const std::optional<std::string>& device,
                                             const std::optional<std::string>& dishID, bool wantsDish) {
  return orRefused(PlanEdits::attachmentFrom(wifi, connection, device, dishID, wantsDish));
}

// Changes the plan in place. Both callers save only after this returns, so a refusal discards the
// whole edit.
void applyLimits(DataPlan& plan, const PlanLimitRequest& request) {
  if (auto refusal = PlanEdits::applyLimits(plan, request)) throw UsageError(refusal->reason);
}

// The leading comma joins this to the attachment text. A limit at 90 plus the ahead limit gives ",
// limits at 90 % or when on course to pass its cap"; the ahead limit alone gives ", limits when on
// course to pass its cap"; neither gives an empty string.
std::string limitsSummary(const DataPlan& plan) {
  std::string text;
  if (plan.limitAtPercent) text += ", limits at " + std::to_string(*plan.limitAtPercent) + " %";
  if (plan.limitWhenAhead) text += std::string(plan.limitAtPercent ? " or" : ", limits") + " when on course to pass its cap";
  return text;
}

// The reference points into config.plans, so it holds only while config lives and that vector is
// not resized.
DataPlan& onePlan(Config& config, const std::string& planRef) { return *orRefused(PlanEdits::onePlan(config, planRef)); }

}  // namespace

std::string newPlanID() {
  unsigned char bytes[16];
  std::ifstream random("/dev/urandom", std::ios::binary);
  // A short or failed read falls back to std::random_device, one call for each byte, overwriting
  // whatever had arrived.
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  // Sets the version and variant bits of a version 4 UUID: 0xAB in bytes[6] becomes 0x4B and 0xFF
  // in bytes[8] becomes 0xBF, so the third group begins with 4 and the fourth with 8, 9, A or B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// The plan form's words for what is missing, said with the options that give it here.
std::string onTheCommandLine(const std::string& blocker) {
  // Matched on the whole text, so a form message worded differently is passed through unchanged.
  // editPlan hands in some of these sentences as literals, which have to change together with the
  // keys.
  static const std::pair<std::string_view, std::string_view> kWords[] = {
      {"Give the plan a name.", "Give the plan a name: vantry plan add NAME --cap GB --wifi NETWORK."},
      {"Type the monthly cap in GB, for example 100.", "Type the monthly cap in GB after --cap, for example --cap 100."},
      {"Type the Wi-Fi name.",
       "Say what the plan counts: --wifi NAME, --connection NAME-OR-UUID, --device mobile|bluetooth|usb, or "
       "--dish for a Starlink dish."},
      {"Press Look for a dish first.",
       "Give the dish's identifier after --dish-id, or --dish alone to look for the dish on this network."},
  };
  for (const auto& [form, command] : kWords) {
    if (blocker == form) return std::string(command);
  }
  return blocker;
}

int addPlan(const Paths& paths, const PlanAddRequest& request, std::ostream& out, std::ostream& err) {
  if (request.resetDay < 1 || request.resetDay > 31) throw UsageError("the reset day is a day of the month, 1 to 31");
  std::optional<PlanAttachment> attachment =
      attachmentFrom(request.wifi, request.connection, request.device, request.dishID, request.wantsDish);
  // The dish is asked only when the name is not blank and the cap can be read, so a request
  // lacking either is refused without waiting on the network.
  if (request.wantsDish && !request.dishID && !utf8::trimWhitespace(request.name).empty() &&
      Presentation::gbTextToBytes(request.capText)) {
    // No identifier given: ask the dish on this network for its own.
    try {
      StarlinkDish dish(std::make_shared<CurlDishTransport>());
      attachment = PlanAttachment::dish(dish.readStatus().id);
      out << Presentation::dishFound(attachment->value) << "\n";
    } catch (const DishError&) {
      throw CommandFailure(std::string(Presentation::noDishVisible));
    } catch (const DishCancelled&) {
      throw CommandFailure(std::string(Presentation::noDishVisible));
    }
  }

  Config config = loadConfig(paths, err);
  // The dereferences of the cap and the attachment below rely on this check to stop a request that
  // lacks a readable cap or an attachment.
  if (auto blocker = Presentation::addPlanBlocker(request.name, request.capText, attachment,
                                                  request.wantsDish, config.plans)) {
    throw UsageError(onTheCommandLine(*blocker));
  }
  // Caps are kept in decimal gigabytes: 100,000,000,000 bytes divided by 1e9 is stored as 100.
  const auto capBytes = *Presentation::gbTextToBytes(request.capText);
  DataPlan plan(newPlanID(), utf8::trimWhitespace(request.name), static_cast<double>(capBytes) / 1e9,
                request.resetDay, *attachment);
  applyLimits(plan, request.limits);
  config.plans.push_back(plan);
  saveConfig(paths, config);
  out << plan.id << "  " << plan.name << "  " << Format::bytes(plan.capBytes()) << " a month, resets on day "
      << plan.resetDay << ", " << Presentation::attachmentText(plan.attachment) << limitsSummary(plan) << "\n";
  return kExitOK;
}

int editPlan(const Paths& paths, const PlanEditRequest& request, std::ostream& out, std::ostream& err) {
  const auto attachment = attachmentFrom(request.wifi, request.connection, request.device, request.dishID, false);
  if (request.resetDay && (*request.resetDay < 1 || *request.resetDay > 31)) {
    throw UsageError("the reset day is a day of the month, 1 to 31");
  }
  Config config = loadConfig(paths, err);
  DataPlan& plan = onePlan(config, request.plan);
  if (request.name) {
    const std::string name = utf8::trimWhitespace(*request.name);
    if (name.empty()) throw UsageError(onTheCommandLine("Give the plan a name."));
    plan.name = name;
  }
  if (request.capText) {
    const auto capBytes = Presentation::gbTextToBytes(*request.capText);
    if (!capBytes) throw UsageError(onTheCommandLine("Type the monthly cap in GB, for example 100."));
    plan.capGB = static_cast<double>(*capBytes) / 1e9;
  }
  if (request.resetDay) plan.resetDay = *request.resetDay;
  if (attachment) {
    if (attachment->value.empty()) throw UsageError(onTheCommandLine("Type the Wi-Fi name."));
    // plan.id goes along so that the plan's own attachment can be told apart from those of the
    // others.
    if (Presentation::attachmentIsInUse(*attachment, config.plans, plan.id)) {
      throw UsageError(std::string(Presentation::attachmentInUse));
    }
    plan.attachment = *attachment;
  }
  applyLimits(plan, request.limits);
  const DataPlan edited = plan;
  saveConfig(paths, config);
  out << edited.id << "  " << edited.name << "  " << Format::bytes(edited.capBytes()) << " a month, resets on day "
      << edited.resetDay << ", " << Presentation::attachmentText(edited.attachment) << limitsSummary(edited) << "\n";
  return kExitOK;
}

int allowPlan(const Paths& paths, const std::string& planRef, bool lift, std::ostream& out, std::ostream& err) {
  Config config = loadConfig(paths, err);
  DataPlan& plan = onePlan(config, planRef);
  // Ending a lift needs no cycle, so this branch saves and returns without opening the database.
  if (!lift) {
    plan.limitLiftedUntil.reset();
    const std::string name = plan.name;
    saveConfig(paths, config);
    out << name << " limits again when it reaches its limit.\n";
    return kExitOK;
  }
  if (!plan.limits()) throw UsageError(plan.name + " does not limit; give it --limit-at or --limit-when-ahead first");
  // The lift lasts until the cycle that holds now ends; the tracker knows that cycle.
  std::shared_ptr<UsageStore> store = openUsageStore(paths.database);
  // DisabledDish is enough because the cycle's end is wanted here, not fresh dish counters.
  PlanTracker tracker(store, std::make_shared<DisabledDish>(), std::make_shared<LinuxNetwork>(), config.plans,
                      std::make_shared<SystemClock>(), Calendar::current());
  const PlanSnapshot snapshot = tracker.snapshot();
  if (snapshot.storeError) throw CommandFailure(*snapshot.storeError);
  // Compared by id, as two plans may share a name. Nothing is saved until the cycle is found, so a
  // store error leaves an earlier lift in place.
  const auto usage = std::find_if(snapshot.plans.begin(), snapshot.plans.end(),
                                  [&](const PlanUsage& u) { return u.plan.id == plan.id; });
  if (usage == snapshot.plans.end()) throw CommandFailure("the cycle of " + plan.name + " cannot be read");
  // For a cycle that ends on 1 April the lift runs up to that moment, and the message names the
  // day of the same value.
  plan.limitLiftedUntil = usage->cycle.end;
  const std::string name = plan.name;
  saveConfig(paths, config);
  out << name << " does not limit until its reset on " << PlanDay::key(usage->cycle.end, Calendar::current())
      << ".\n";
  return kExitOK;
}

int removePlan(const Paths& paths, const std::string& planRef, std::ostream& out, std::ostream& err) {
  Config config = loadConfig(paths, err);
  // Copies the id out, since erasing from the vector would invalidate a reference to the plan.
  // Comparing ids then spares another plan with the same name.
  const std::string id = onePlan(config, planRef).id;
  std::erase_if(config.plans, [&](const DataPlan& plan) { return plan.id == id; });
  saveConfig(paths, config);
  out << "Removed the plan " << planRef << ". Its stored history stays in the database.\n";
  return kExitOK;
}

}  // namespace vantry

namespace vantry {

int correctPlan(const Paths& paths, const std::string& planRef, const std::string& usedText, std::ostream& out,
                std::ostream& err) {
  // Parsed before anything is opened, so a bad figure touches neither configuration nor store.
  const auto used = Presentation::gbTextToBytes(usedText);
  if (!used) throw UsageError("Type the used amount in GB, for example 42.5.");
  const Config config = loadConfig(paths, err);
  std::vector<const DataPlan*> matches;
  for (const auto& plan : config.plans) {
    // A plan whose id and name both equal planRef counts once. Two plans sharing the name are
    // refused below, and giving an id settles which is meant.
    if (plan.id == planRef || plan.name == planRef) matches.push_back(&plan);
  }
  if (matches.empty()) throw UsageError("there is no plan " + planRef);
  if (matches.size() > 1) throw UsageError("several plans are named " + planRef + "; give the plan's id");
  const DataPlan plan = *matches.front();

  std::shared_ptr<UsageStore> store = openUsageStore(paths.database);
  // A dish plan's counters are brought up to date from the dish before the figure is
  // stored, so the correction is measured against everything counted so far.
  std::shared_ptr<DishReading> dish;
  if (plan.attachment.isDish()) {
    dish = std::make_shared<StarlinkDish>(std::make_shared<CurlDishTransport>());
  } else {
    dish = std::make_shared<DisabledDish>();
  }
  PlanTracker tracker(store, dish, std::make_shared<LinuxNetwork>(), config.plans, std::make_shared<SystemClock>(),
                      Calendar::current());
  // The tracker takes the new figure in this call; what follows checks for a store error and
  // reports the result.
  const PlanSnapshot snapshot = tracker.correct(plan.id, *used);
  if (snapshot.storeError) throw CommandFailure(*snapshot.storeError);
  for (const auto& usage : snapshot.plans) {
    if (usage.plan.id == plan.id) {
      out << Presentation::planLine(plan.name, usage.usedBytes, plan.capBytes(), usage.daysUntilReset) << "\n";
      return kExitOK;
    }
  }
  // Reached when the snapshot does not list the plan: there is no usage or reset day to show, so
  // the entered amount is printed alone.
  out << plan.name << ": set to " << Format::bytes(*used) << "\n";
  return kExitOK;
}

}  // namespace vantry
