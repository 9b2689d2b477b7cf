// The companion's notifications: engine events, usage and plan alerts, daily cap notices
// and the first slowing of each application in a session, posted to the desktop.
#include "companion/Companion.hpp"

#include "cli/NoticeLog.hpp"
#include "companion/NotificationQueue.hpp"
#include "Pipeline.hpp"
#include "companion/PlanWorker.hpp"
#include "platform/process/LinuxProcessControl.hpp"
#include "presentation/Messages.hpp"
#include "presentation/PlanTexts.hpp"
#include "presentation/RowNames.hpp"

namespace vantry {

namespace {

// The name the user knows an application by.
std::string nameOf(const PipelineSnapshot& snapshot, const std::string& appID) {
  for (const auto& row : snapshot.rows) {
    if (row.id == appID) return row.name;
  }
  return Presentation::displayNameForID(appID);
}

std::optional<AppStatus> statusOf(const PipelineSnapshot& snapshot, const std::string& appID) {
  for (const auto& row : snapshot.rows) {
    if (row.id == appID) return row.status;
  }
  return std::nullopt;
}

std::string eventNotice(const PipelineSnapshot& snapshot, const EngineEvent& event) {
  const std::string name = nameOf(snapshot, event.appID);
  switch (event.kind) {
    case EngineEvent::Kind::customLeaveFailed: return Presentation::leaveFailedNotice(name, event.message);
    case EngineEvent::Kind::customFailed:
      return name + ": " + Presentation::statusText(AppStatus::customFailed(event.message)).value_or("");
    case EngineEvent::Kind::quitRefused:
      return name + ": " + Presentation::statusText(AppStatus::quitRefused()).value_or("");
    case EngineEvent::Kind::limited: {
      const auto status = statusOf(snapshot, event.appID);
      const auto text = status ? Presentation::statusText(*status) : std::nullopt;
      return name + ": " + text.value_or(std::string(Presentation::actionLabel(event.action)));
    }
  }
  return name;
}

}  // namespace

void Companion::notify(const PipelineSnapshot& snapshot) {
  for (const auto& event : snapshot.events) {
    if (Presentation::eventIsCoveredByAllowance(event, snapshot.capNoticed)) continue;
    post(eventNotice(snapshot, event), "event", event.appID);
  }
  for (const auto& alert : Presentation::alertsToPost(snapshot.alerts)) {
    post(Presentation::alertText(nameOf(snapshot, alert.appID), alert), "alert", alert.appID);
  }
  for (const auto& notice : snapshot.capNotices) post(notice.body, "cap", notice.appID);
  // A program quit for the limits and started again is news as much as its quit was.
  for (const auto& id : control_->takeLaunched()) post(nameOf(snapshot, id) + ": Started again", "relaunch", id);
  const auto slowed = filterStatus_ ? filterStatus_->slowed : std::vector<std::string>{};
  const Config inForce = pipeline_->configInForce();
  for (const auto& id : slowNotices_.take(snapshot.sessionID, slowed, ownID_)) {
    const std::uint64_t burst = inForce.rule(id).slowBurstBytes.value_or(inForce.slowBurstBytes);
    post(Presentation::slowNotice(nameOf(snapshot, id), burst), "slow", id);
  }
}

void Companion::takePlans() {
  auto snapshot = plans_->take();
  if (!snapshot) return;
  for (const auto& alert : snapshot->alerts) {
    const std::string text = Presentation::planAlertText(alert.plan.name, alert.kind, alert.usedBytes,
                                                         alert.plan.capBytes(), alert.daysUntilReset);
    post(text, "plan", alert.plan.id);
    desktopAlert("plan", alert.plan.id, text);
  }
  const std::optional<PlanLimit> before = planSnapshot_ ? planSnapshot_->limit : std::nullopt;
  planSnapshot_ = std::move(snapshot);
  // A plan that starts or stops limiting changes the session at once, not at the next tick.
  if (planSnapshot_->limit != before) showSettled(pipeline_->setPlanLimit(planSnapshot_->limit));
  // Only the applications with a per-cycle allowance are handed on, so that the pipeline
  // settles again only when one of them used the plan.
  std::optional<CycleAppUsage> cycle;
  if (planSnapshot_->current) {
    cycle = CycleAppUsage{planSnapshot_->current->plan.id, planSnapshot_->current->plan.name, {}};
    const Config inForce = pipeline_->configInForce();
    for (const auto& [id, rule] : inForce.rules) {
      if (!rule.cycleCapBytes) continue;
      const auto used = planSnapshot_->currentCycleAppBytes.find(id);
      cycle->bytesByApp[id] = used == planSnapshot_->currentCycleAppBytes.end() ? 0 : used->second;
    }
  }
  if (cycle != cycleUsage_) {
    cycleUsage_ = cycle;
    showSettled(pipeline_->setCycleUsage(std::move(cycle)));
  }
}

void Companion::post(std::string body, std::string category, std::string appID) {
  if (auto failure = notices_->add({SystemClock().now(), category, appID, body}); failure && !noticeLogFailed_) {
    noticeLogFailed_ = true;  // said once; the notices still reach the desktop and the view
    err_ << "vantry: recent notices are not kept on disk: " << *failure << "\n";
  }
  notifications_->post(std::move(body), std::move(category), std::move(appID));
}

}  // namespace vantry
