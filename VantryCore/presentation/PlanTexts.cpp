/*
 * Turns plan figures, snapshots and typed input into the sentences and yes-or-no answers shown for
 * data plans, keeping no state between calls. Small phrase builders feed the larger ones: the
 * reset phrase and cap text go into the figures, which go into both the plan line and the alert.
 * Snapshot readers prefer the current plan and fall back to the plan list or the application rows
 * when there is none. On the input side, one strict parser decides what counts as a typed GB
 * figure, and both the blocker for adding a plan and the correction check rely on it.
 */
#include "presentation/PlanTexts.hpp"

#include <cctype>

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "presentation/DishLookOutcome.hpp"
#include "support/Format.hpp"
#include "support/Saturating.hpp"
#include "support/Utf8.hpp"

namespace vantry::Presentation {
namespace {

// Decimal gigabytes, matching the 1e9 divisor used wherever bytes are shown, so a cap typed as 100
// is an exact multiple and prints as "100".
constexpr std::uint64_t kGB = 1'000'000'000;
// In bytes this is 1e15, which a double holds exactly and a signed 64-bit integer can store, so
// the parser's final rounding cannot overflow.
constexpr double kMaxTypedGB = 1'000'000;
constexpr double kUnreachableAfterSeconds = 1200;

std::string oneDecimalGB(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1e9); }

// "<m> min" below an hour, else "<h> h <r> min" or "<h> h"; at least one minute.
std::string durationText(double seconds) {
  // Partial minutes are dropped, then the result is raised to 1: 30 seconds gives "1 min", and
  // 5,400 seconds gives 90 minutes, shown as "1 h 30 min".
  double wholeMinutes = std::max(1.0, std::floor(seconds / 60));
  // The upper bound keeps the value inside the integer's range, since converting a larger double
  // would be undefined.
  auto minutes = static_cast<std::int64_t>(std::min(wholeMinutes, 9.0e15));
  if (minutes < 60) return fmt::format("{} min", minutes);
  std::int64_t hours = minutes / 60, rest = minutes % 60;
  if (rest == 0) return fmt::format("{} h", hours);
  return fmt::format("{} h {} min", hours, rest);
}

bool dishReachable(const NetworkCondition& condition) { return condition.connected && !condition.expensive; }

}  // namespace

std::string resetPhrase(int daysUntilReset) {
  // Negative counts also land here, so a reset day already passed never shows as a negative
  // number.
  if (daysUntilReset < 1) return "resets today";
  if (daysUntilReset == 1) return "resets tomorrow";
  return fmt::format("resets in {} days", daysUntilReset);
}

std::string capGBText(std::uint64_t capBytes) {
  // Only an exact multiple drops the decimal: 1,500,000,000 bytes gives "1.5", while a cap one
  // byte over 100 GB gives "100.0".
  if (capBytes % kGB == 0) return fmt::format("{}", capBytes / kGB);
  return oneDecimalGB(capBytes);
}

std::string planFigures(std::uint64_t usedBytes, std::uint64_t capBytes, int daysUntilReset) {
  return oneDecimalGB(usedBytes) + " of " + capGBText(capBytes) + " GB, " + resetPhrase(daysUntilReset);
}

std::string planLine(const std::string& name, std::uint64_t usedBytes, std::uint64_t capBytes, int daysUntilReset) {
  return name + ": " + planFigures(usedBytes, capBytes, daysUntilReset);
}

std::string planAlertText(const std::string& name, PlanAlertKind kind, std::uint64_t usedBytes,
                          std::uint64_t capBytes, int daysUntilReset) {
  // The reset phrase starts with a verb in the present tense, so it completes "before it": "before
  // it resets in 5 days." Rewording that phrase changes this sentence too.
  if (kind == PlanAlertKind::pace) {
    return "At this pace, " + name + " will use its " + capGBText(capBytes) + " GB before it " +
           resetPhrase(daysUntilReset) + ".";
  }
  return name + " is at " + rawValue(kind) + "%: " + planFigures(usedBytes, capBytes, daysUntilReset) +
         ".";
}

std::string planSplit(std::uint64_t macBytes, std::uint64_t otherBytes, const PlanAttachment& attachment) {
  std::string text = "This computer: " + oneDecimalGB(macBytes) + " GB.";
  // For such a plan `otherBytes` is ignored, because only this computer's traffic is counted and a
  // figure for other devices would mislead.
  if (attachment.countsOwnTraffic()) return text + " Other devices are not counted on this plan.";
  return text + " Other devices: " + oneDecimalGB(otherBytes) + " GB.";
}

std::optional<std::string> gapSummary(const std::vector<DateInterval>& gaps, const PlanCycle& cycle) {
  int count = 0;
  double total = 0;
  for (const DateInterval& gap : gaps) {
    // Each gap is cut to the cycle first. One that lies outside ends up with an end at or before
    // its start and is skipped, so it adds neither to the count nor to the time. Lengths are added
    // gap by gap, so the total assumes the gaps do not overlap.
    Date start = std::max(gap.start, cycle.start);
    Date end = std::min(gap.end, cycle.end);
    if (end - start > 0) {
      ++count;
      total += end - start;
    }
  }
  if (count == 0) return std::nullopt;
  return fmt::format("{} {} this cycle, {} not counted.", count, count == 1 ? "gap" : "gaps", durationText(total));
}

std::string lastCorrected(const std::optional<PlanCorrection>& correction, Date now, const Calendar& calendar) {
  if (!correction) return "Never corrected";
  // Both moments are moved to the start of their day, so a correction at 23:50 reads "yesterday"
  // twenty minutes later. A correction dated after today falls under "today".
  long days = calendar.wholeDaysBetween(calendar.startOfDay(correction->at), calendar.startOfDay(now));
  if (days < 1) return "Corrected today";
  if (days == 1) return "Corrected yesterday";
  return fmt::format("Corrected {} days ago", days);
}

std::string planAttachmentLabel(const PlanAttachment& attachment) {
  switch (attachment.kind) {
    case PlanAttachment::Kind::dish: return "Starlink dish " + attachment.value;
    case PlanAttachment::Kind::wifi: return "Wi-Fi network " + attachment.value;
    case PlanAttachment::Kind::connection: return "Connection " + attachment.value;
    case PlanAttachment::Kind::device: break;
  }
  // Only device attachments get here. A stored value that matches no known type is shown as it is
  // instead of being dropped.
  const auto type = attachment.deviceType();
  if (!type) return "Device " + attachment.value;
  return std::string(deviceTypeLabel(*type));
}

std::string_view deviceTypeLabel(NetworkDeviceType type) {
  switch (type) {
    case NetworkDeviceType::ethernet: return "Any Ethernet cable";
    case NetworkDeviceType::wifi: return "Any Wi-Fi network";
    case NetworkDeviceType::mobileBroadband: return "Any mobile broadband modem";
    case NetworkDeviceType::bluetooth: return "Any Bluetooth tethering";
    case NetworkDeviceType::usbEthernet: return "Any USB-tethered phone";
  }
  return "Any device";
}

std::string planLimitText(const PlanLimit& limit) {
  std::string name = limit.planName;
  // "Home" reads "Home plan"; a name that already says plan is left as it is.
  const bool saysPlan = name.size() >= 4 && std::equal(name.end() - 4, name.end(), "plan", [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) == b;
                        });
  if (!saysPlan) name += " plan";
  if (limit.cause == PlanLimit::Cause::ahead) return name + " is on course to pass its cap";
  return name + " is at " + std::to_string(limit.percent) + " %";
}

std::optional<std::uint64_t> dailyBudgetBytes(const PlanUsage& usage) {
  const std::uint64_t cap = usage.plan.capBytes();
  if (cap == 0) return std::nullopt;
  // Returning here also keeps the subtraction below from wrapping around.
  if (usage.usedBytes >= cap) return 0;
  // Today counts as one of the days left, with what it has used so far given back to it.
  const std::uint64_t left = saturatingAdd(cap - usage.usedBytes, std::min(usage.todayBytes, usage.usedBytes));
  // At least one day, so the division is valid on the reset day itself. With a 100 GB cap, 40 GB
  // used, 4 GB of it today, and 10 days left, the result is (60 + 4) / 10 = 6.4 GB.
  const std::uint64_t days = static_cast<std::uint64_t>(std::max(1, usage.daysUntilReset));
  return left / days;
}

std::string dishFound(const std::string& id) { return "Found Starlink dish " + id + "."; }

std::string deletePlanMessage(const std::string& name) {
  return "Stop tracking " + name + "? Its saved history is kept, but it no longer counts or alerts.";
}

DishLookOutcome dishLookOutcome(bool looked, const std::optional<NetworkCondition>& condition,
                                const std::optional<std::string>& visibleDishID) {
  // A visible dish wins even when no look was made. After that, "cannot look" needs a known
  // condition that is disconnected or expensive; an unknown condition reports that none was found.
  if (visibleDishID) return DishLookOutcome::found(*visibleDishID);
  if (!looked) return DishLookOutcome::notLooked();
  if (!condition || dishReachable(*condition)) return DishLookOutcome::noneFound();
  return DishLookOutcome::cannotLook();
}

std::optional<std::string> menuPlanLine(const std::vector<DataPlan>& plans, const PlanSnapshot& snapshot) {
  if (const auto& current = snapshot.current) {
    return planLine(current->plan.name, current->usedBytes, current->plan.capBytes(), current->daysUntilReset);
  }
  // Without a current plan, the plan for this connection is searched for by dish first. Wi-Fi is
  // tried only if no plan matches the visible dish, so a dish plan takes precedence over a Wi-Fi
  // plan on the same network.
  const DataPlan* connected = nullptr;
  if (snapshot.visibleDishID) {
    for (const DataPlan& plan : plans) {
      if (plan.attachment.isDish() && plan.attachment.value == *snapshot.visibleDishID) {
        connected = &plan;
        break;
      }
    }
  }
  if (!connected && snapshot.wifiName) {
    for (const DataPlan& plan : plans) {
      if (plan.attachment.isWifi() && plan.attachment.value == *snapshot.wifiName) {
        connected = &plan;
        break;
      }
    }
  }
  if (connected && planFiguresAreUnavailable(connected->id, snapshot)) return std::string(planFiguresUnavailable);
  return std::nullopt;
}

bool planFiguresAreUnavailable(const std::string& planID, const PlanSnapshot& snapshot) {
  return snapshot.storeError && std::none_of(snapshot.plans.begin(), snapshot.plans.end(),
                                             [&](const PlanUsage& usage) { return usage.plan.id == planID; });
}

std::optional<double> planFraction(const PlanSnapshot& snapshot) {
  if (!snapshot.current) return std::nullopt;
  const PlanUsage& current = *snapshot.current;
  const std::uint64_t cap = current.plan.capBytes();
  // The zero check on the byte figure protects the division below. Use beyond the cap, such as 150
  // of 100 GB, is held at 1.
  if (!(current.plan.capGB > 0) || cap == 0) return std::nullopt;
  return std::min(static_cast<double>(current.usedBytes) / static_cast<double>(cap), 1.0);
}

TodayOnConnection todayOnConnection(const std::vector<AppRow>& rows, bool enforcing, const PlanSnapshot& snapshot) {
  if (const auto& current = snapshot.current) {
    const std::string& name = current->plan.name;
    std::string help = current->plan.attachment.countsOwnTraffic()
                           ? "This computer's use on " + name + " today."
                           : "Everything " + name + " carried today, all devices, since Vantry started counting it.";
    return {"Today: " + Format::bytes(current->todayBytes), std::move(help)};
  }
  std::uint64_t today = 0, restricted = 0;
  for (const AppRow& row : rows) {
    today = saturatingAdd(today, row.today);
    restricted = saturatingAdd(restricted, row.todayRestricted);
  }
  if (enforcing) return {"Today: " + Format::bytes(restricted), "This computer's use on limited networks today."};
  // Unlimited use is the rest after taking away the restricted part; the saturating subtraction
  // stops at 0 instead of wrapping to a huge figure.
  return {"Today: " + Format::bytes(saturatingSubtract(today, restricted)), "This computer's use on unlimited networks today."};
}

bool showsDishUnreachable(bool isDishPlan, const std::optional<std::string>& dishError,
                          const std::optional<NetworkCondition>& condition, const std::optional<Date>& lastRead,
                          Date observingSince, Date now) {
  // An unknown, disconnected or expensive network gives false, since a dish error is expected
  // there and says nothing about the dish.
  if (!isDishPlan || !dishError || !condition || !dishReachable(*condition)) return false;
  return now - lastRead.value_or(observingSince) > kUnreachableAfterSeconds;
}

std::optional<std::string> addPlanBlocker(std::string_view name, std::string_view capText,
                                          const std::optional<PlanAttachment>& attachment, bool wantsDish,
                                          const std::vector<DataPlan>& plans) {
  // The checks run in this order and the first failure is the one reported, so the user is led
  // through one problem at a time.
  if (utf8::trimWhitespace(name).empty()) return "Give the plan a name.";
  if (!gbTextToBytes(capText)) return "Type the monthly cap in GB, for example 100.";
  if (!attachment || attachment->value.empty()) {
    return wantsDish ? "Press Look for a dish first." : "Type the Wi-Fi name.";
  }
  // Nothing is excluded, because the plan being added is not yet among `plans`.
  if (attachmentIsInUse(*attachment, plans, std::nullopt)) return std::string(attachmentInUse);
  return std::nullopt;
}

bool planDraftIsValid(std::string_view name, const std::optional<PlanAttachment>& attachment) {
  return !utf8::trimWhitespace(name).empty() && attachment && !attachment->value.empty();
}

bool attachmentIsInUse(const PlanAttachment& attachment, const std::vector<DataPlan>& plans,
                       const std::optional<std::string>& excluding) {
  // Passing the id of a plan being edited lets it keep its own attachment without clashing with
  // itself.
  return std::any_of(plans.begin(), plans.end(), [&](const DataPlan& plan) {
    return (!excluding || plan.id != *excluding) && plan.attachment == attachment;
  });
}

std::optional<std::uint64_t> gbTextToBytes(std::string_view text) {
  std::string number = utf8::trimWhitespace(text);
  bool hasDigit = false;
  size_t separators = 0, separatorAt = 0;
  for (size_t i = 0; i < number.size(); ++i) {
    char c = number[i];
    if (c >= '0' && c <= '9') {
      hasDigit = true;
    } else if (c == '.' || c == ',') {
      ++separators;
      separatorAt = i;
      // A comma becomes a point because `from_chars` accepts only a point: "1,5" is read as 1.5
      // and gives 1,500,000,000 bytes. Signs, exponents and inner spaces are refused by the branch
      // below.
      number[i] = '.';
    } else {
      return std::nullopt;
    }
  }
  // A lone separator has no digit and "1.000,5" has two separators, so both are refused.
  if (!hasDigit || separators > 1) return std::nullopt;
  // Exactly three digits after the separator may be a thousands separator: refuse to guess.
  if (separators == 1 && number.size() - separatorAt - 1 == 3) return std::nullopt;

  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
  if (error == std::errc::result_out_of_range) {
    value = kMaxTypedGB;  // only digits and one point: too large, not too small
  } else if (error != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  // The limit is applied before multiplying, so the product stays within what `llround` can
  // return.
  value = std::min(value, kMaxTypedGB);
  return static_cast<std::uint64_t>(std::llround(value * 1e9));
}

bool correctionReady(std::string_view text) { return gbTextToBytes(text).has_value(); }

std::string bytesToGBText(std::uint64_t bytes) {
  // One decimal keeps the text readable by `gbTextToBytes`, which refuses three digits after the
  // point. The round trip is not exact: 1,540,000,000 bytes becomes "1.5".
  return fmt::format("{:.1f}", std::min(static_cast<double>(bytes) / 1e9, kMaxTypedGB));
}

double gigabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e9; }

int clampedResetDay(int day) { return std::clamp(day, 1, 31); }

}  // namespace vantry::Presentation
