/*
 * Keeps running byte counts per application and renders them, together with plan, limits and
 * health figures, as one page of text for a scrape. SampleCounters::add() folds sample blocks into
 * a map, and totals() copies it out in the form MetricsInputs::apps takes. metricsText() keeps no
 * state: it writes one metric family after another from its argument, family() giving each its
 * header and escapedLabel() guarding the ids and names inside the quotes.
 */
#include "dashboard/MetricsText.hpp"

#include <sstream>

#include "companion/SnapshotView.hpp"
#include "presentation/PlanTexts.hpp"

namespace vantry {

namespace {

// Must come just before the samples of `name`: the format wants a family's lines in one group
// under its HELP and TYPE. `help` goes out unescaped, so it must hold no line feed or backslash.
void family(std::ostringstream& out, const char* name, const char* type, const char* help) {
  out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
}

}  // namespace

// try_emplace leaves a known id alone, so id and name are set on first sight only and later blocks
// add bytes. A name that changed midway would otherwise split the counter into two series, since
// the name is a label.
void SampleCounters::add(const std::vector<SampleAppBytes>& apps, bool limited) {
  for (const auto& app : apps) {
    auto [entry, added] = apps_.try_emplace(app.id);
    if (added) entry->second = {app.id, app.name, {}};
    entry->second.bytes.add(app.bytesIn, app.bytesOut, limited);
  }
}

std::vector<AppHistoryTotal> SampleCounters::totals() const {
  std::vector<AppHistoryTotal> result;
  result.reserve(apps_.size());
  for (const auto& [id, app] : apps_) result.push_back(app);
  return result;
}

// Works byte by byte in a single pass, so a backslash it writes is not escaped again: a"b becomes
// a\"b, and a\b becomes a\\b. UTF-8 text passes unchanged, as no byte of a longer sequence equals
// one of the three characters.
std::string escapedLabel(const std::string& value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string metricsText(const MetricsInputs& inputs) {
  std::ostringstream out;
  family(out, "vantry_app_bytes_total", "counter",
         "Bytes an application received (rx) or sent (tx) since the companion started, on limited networks or not.");
  for (const auto& app : inputs.apps) {
    const std::string labels = "app_id=\"" + escapedLabel(app.id) + "\",name=\"" + escapedLabel(app.name) + "\"";
    // Splits each direction into parts that do not overlap, so a sum over `limited` gives the true
    // total: rx 100 with rxLimited 30 gives 30 for "true" and 70 for "false". The unsigned
    // subtraction relies on the limited count never exceeding the whole, which TrafficCell::add()
    // keeps by adding limited bytes to both.
    const struct {
      const char* direction;
      const char* limited;
      std::uint64_t bytes;
    } series[] = {{"rx", "true", app.bytes.rxLimited},
                  {"rx", "false", app.bytes.rx - app.bytes.rxLimited},
                  {"tx", "true", app.bytes.txLimited},
                  {"tx", "false", app.bytes.tx - app.bytes.txLimited}};
    for (const auto& entry : series) {
      out << "vantry_app_bytes_total{" << labels << ",direction=\"" << entry.direction << "\",limited=\""
          << entry.limited << "\"} " << entry.bytes << "\n";
    }
  }
  // counted_by: "dish" when the dish counts the whole household (every machine then
  // reports the same count), "machine" when this machine counts its own bytes; the
  // household's use is the largest of the first kind and the sum of the second.
  const auto planLabels = [](const PlanUsage& plan) {
    return "plan_id=\"" + escapedLabel(plan.plan.id) + "\",name=\"" + escapedLabel(plan.plan.name) +
           "\",counted_by=\"" + (plan.plan.attachment.isDish() ? "dish" : "machine") + "\"";
  };
  family(out, "vantry_plan_used_bytes", "gauge", "Bytes used in the data plan's current cycle.");
  // The plans are walked once per family rather than once in all, to keep each family's samples
  // together.
  for (const auto& plan : inputs.plans) {
    out << "vantry_plan_used_bytes{" << planLabels(plan) << "} " << plan.usedBytes << "\n";
  }
  family(out, "vantry_plan_cap_bytes", "gauge", "The data plan's cap for one cycle.");
  for (const auto& plan : inputs.plans) {
    out << "vantry_plan_cap_bytes{" << planLabels(plan) << "} " << plan.plan.capBytes() << "\n";
  }
  family(out, "vantry_plan_daily_budget_bytes", "gauge",
         "What each day left in the cycle may use to stay under the data plan's cap.");
  for (const auto& plan : inputs.plans) {
    const auto budget = Presentation::dailyBudgetBytes(plan);
    // A plan without a budget gets no sample here, since a 0 would read as nothing left to use.
    if (!budget) continue;
    out << "vantry_plan_daily_budget_bytes{plan_id=\"" << escapedLabel(plan.plan.id) << "\",name=\""
        << escapedLabel(plan.plan.name) << "\"} " << *budget << "\n";
  }
  family(out, "vantry_limits_on", "gauge", "1 while limits are on.");
  out << "vantry_limits_on " << (inputs.enforcing ? 1 : 0) << "\n";
  family(out, "vantry_limits_reason", "gauge", "1 for the reason limits are on now.");
  // Writes a line for every reason at each scrape, 0 for those not in force, so a series falls to
  // 0 instead of vanishing. While limits are off all are 0, even if `reason` still holds a value.
  for (auto reason : allRestrictionReasons) {
    const bool active = inputs.enforcing && inputs.reason == reason;
    out << "vantry_limits_reason{reason=\"" << reasonText(reason) << "\"} " << (active ? 1 : 0) << "\n";
  }
  family(out, "vantry_filter_running", "gauge", "1 while the filter answers (Slow and Block work).");
  out << "vantry_filter_running " << (inputs.filterRunning ? 1 : 0) << "\n";
  family(out, "vantry_counting_degraded", "gauge", "1 while sampling is stalled or the usage store fails.");
  out << "vantry_counting_degraded " << (inputs.countingDegraded ? 1 : 0) << "\n";
  return out.str();
}

}  // namespace vantry
