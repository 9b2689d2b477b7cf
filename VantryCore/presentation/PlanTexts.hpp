// Texts and checks for data plans: plan lines, plan alerts, the split between this computer
// and other devices, gaps, corrections, finding the dish and the plan editor.
// Constants and pure functions; use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plans/DataPlan.hpp"
#include "plans/DateInterval.hpp"
#include "plans/PlanAlertKind.hpp"
#include "plans/PlanCorrection.hpp"
#include "plans/PlanCycle.hpp"
#include "plans/PlanLimit.hpp"
#include "plans/PlanSnapshot.hpp"
#include "restriction/AppRow.hpp"
#include "restriction/NetworkCondition.hpp"
#include "support/Calendar.hpp"
#include "support/Date.hpp"

namespace vantry::Presentation {

inline constexpr std::string_view plansTitle = "Data plans";
inline constexpr std::string_view addPlanTitle = "Add plan";
inline constexpr std::string_view planNameLabel = "Name";
inline constexpr std::string_view planCapLabel = "Cap (GB)";
inline constexpr std::string_view planResetLabel = "Resets on day";
inline constexpr std::string_view attachDishTitle = "This Starlink dish";
inline constexpr std::string_view attachWiFiTitle = "A Wi-Fi network";
inline constexpr std::string_view wifiNameFieldLabel = "Wi-Fi name";
inline constexpr std::string_view lookForDishTitle = "Look for a dish";
inline constexpr std::string_view noDishVisible = "No Starlink dish found on this network.";
inline constexpr std::string_view cannotLookForDish = "Connect to the Starlink network to look for a dish.";
inline constexpr std::string_view wifiNameUnavailable =
    "NetworkManager is not telling Vantry the Wi-Fi name, so a Wi-Fi plan cannot count yet.";
inline constexpr std::string_view correctionLabel = "My provider says I've used (GB)";
inline constexpr std::string_view correctionButton = "Set";
inline constexpr std::string_view dishUnreachable = "Can't reach the Starlink dish. This plan is not counting right now.";
inline constexpr std::string_view deletePlanTitle = "Delete plan";
inline constexpr std::string_view planEditTitle = "Edit";
inline constexpr std::string_view noPlans = "No data plans yet.";
inline constexpr std::string_view attachmentInUse = "Another plan already uses this connection.";
inline constexpr std::string_view cancelTitle = "Cancel";
inline constexpr std::string_view saveTitle = "Save";
inline constexpr std::string_view defaultDishPlanName = "Starlink";
inline constexpr std::string_view planFiguresUnavailable = "Plan figures are unavailable right now.";

// "resets today" below 1 day, "resets tomorrow", else "resets in <d> days".
std::string resetPhrase(int daysUntilReset);
// The cap in GB: whole when it is a whole number of GB, else with one decimal.
std::string capGBText(std::uint64_t capBytes);
// "12.3 of 100 GB, resets in 12 days".
std::string planFigures(std::uint64_t usedBytes, std::uint64_t capBytes, int daysUntilReset);
// "<name>: " + planFigures.
std::string planLine(const std::string& name, std::uint64_t usedBytes, std::uint64_t capBytes, int daysUntilReset);
std::string planAlertText(const std::string& name, PlanAlertKind kind, std::uint64_t usedBytes,
                          std::uint64_t capBytes, int daysUntilReset);
// "Home plan is at 90 %" or "Home plan is on course to pass its cap" (" plan" is left out
// when the name already ends in it).
std::string planLimitText(const PlanLimit& limit);
// "Any USB-tethered phone", "Any mobile broadband modem", ...
std::string_view deviceTypeLabel(NetworkDeviceType type);
// What each day left in the cycle, today included, may use to stay under the cap: the cap
// less what the cycle used before today, shared over the days until the reset. 0 once the
// cap is used up; absent for a plan without a cap.
std::optional<std::uint64_t> dailyBudgetBytes(const PlanUsage& usage);
// "This computer: <x> GB." and what is known about other devices on the plan.
std::string planSplit(std::uint64_t macBytes, std::uint64_t otherBytes, const PlanAttachment& attachment);
// "<n> gap(s) this cycle, <duration> not counted." for the gaps' parts inside the cycle;
// absent when none of them has a positive length there.
std::optional<std::string> gapSummary(const std::vector<DateInterval>& gaps, const PlanCycle& cycle);
// "Never corrected", "Corrected today", "Corrected yesterday" or "Corrected <n> days ago",
// counting calendar days in `calendar`.
std::string lastCorrected(const std::optional<PlanCorrection>& correction, Date now, const Calendar& calendar);
// "Starlink dish <id>" or "Wi-Fi network <name>".
std::string planAttachmentLabel(const PlanAttachment& attachment);
std::string dishFound(const std::string& id);
std::string deletePlanMessage(const std::string& name);

// True for a dish plan with a dish error on a connected, not expensive network whose
// last good read (or, without one, `observingSince`) is more than 20 minutes old.
bool showsDishUnreachable(bool isDishPlan, const std::optional<std::string>& dishError,
                          const std::optional<NetworkCondition>& condition, const std::optional<Date>& lastRead,
                          Date observingSince, Date now);

// The menu's plan line: the current plan's figures; without a current plan, the
// unavailable notice when the plan of this connection has no figures because the store
// failed; otherwise absent.
std::optional<std::string> menuPlanLine(const std::vector<DataPlan>& plans, const PlanSnapshot& snapshot);
// True when the snapshot has a store error and no figures for the plan.
bool planFiguresAreUnavailable(const std::string& planID, const PlanSnapshot& snapshot);
// The current plan's used share of its cap, at most 1; absent without a current plan or cap.
std::optional<double> planFraction(const PlanSnapshot& snapshot);

struct TodayOnConnection {
  std::string text;
  std::string help;
  friend bool operator==(const TodayOnConnection&, const TodayOnConnection&) = default;
};
// Today's bytes on the current plan, or else this computer's bytes today on limited networks
// (while enforcing) or on unlimited networks, from the rows.
TodayOnConnection todayOnConnection(const std::vector<AppRow>& rows, bool enforcing, const PlanSnapshot& snapshot);

// Why the plan cannot be added yet (name, cap, attachment, attachment in use); absent
// when it can.
std::optional<std::string> addPlanBlocker(std::string_view name, std::string_view capText,
                                          const std::optional<PlanAttachment>& attachment, bool wantsDish,
                                          const std::vector<DataPlan>& plans);
// A name that is not blank and an attachment with a value.
bool planDraftIsValid(std::string_view name, const std::optional<PlanAttachment>& attachment);
// True when a plan other than `excluding` has the same kind of attachment with an equal value.
bool attachmentIsInUse(const PlanAttachment& attachment, const std::vector<DataPlan>& plans,
                       const std::optional<std::string>& excluding);

// A typed number of GB ("100", "1.5", "1,5") in bytes, at most 1,000,000 GB; absent for
// anything else, including "1,000" and "1.000", which may be thousands separators.
std::optional<std::uint64_t> gbTextToBytes(std::string_view text);
bool correctionReady(std::string_view text);
// "%.1f" of the GB, at most 1,000,000.
std::string bytesToGBText(std::uint64_t bytes);
double gigabytes(std::uint64_t bytes);
// Limited to 1 ... 31.
int clampedResetDay(int day);

}  // namespace vantry::Presentation
