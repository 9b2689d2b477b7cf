// The companion's view: the live table redrawn in place on a terminal, or one JSON object
// per snapshot otherwise.
#include "companion/Companion.hpp"

#include <unistd.h>

#include "cli/FilterLink.hpp"
#include "dashboard/Dashboard.hpp"
#include "platform/network/NetworkWatcher.hpp"
#include "cli/NoticeLog.hpp"
#include "Pipeline.hpp"
#include "platform/system/TerminalWatch.hpp"
#include "presentation/Messages.hpp"
#include "presentation/PlanTexts.hpp"

namespace vantry {

void Companion::draw(const PipelineSnapshot& snapshot) {
  ViewContext context;
  context.filter = filterStatus_;
  if (filterHeldBy_) context.filterHolder = FilterLink::describe(*filterHeldBy_);
  context.notCounted = notCounted_;
  context.storeNotice = storeNotice_;
  context.configProblem = configProblem_;
  context.ruleProblems = Presentation::ruleProblems(pipeline_->config());
  const Config inForce = pipeline_->configInForce();
  context.burstBytes = inForce.slowBurstBytes;
  for (const auto& [id, rule] : inForce.rules) {
    if (rule.slowBurstBytes) context.ownBursts[id] = *rule.slowBurstBytes;
  }
  if (planSnapshot_) {
    if (auto line = Presentation::menuPlanLine(planList_, *planSnapshot_)) context.planLines.push_back(*line);
    context.planError = planSnapshot_->storeError;
  }
  // The live table shows it for as long as it lasts; without one, the diagnostics say when
  // it starts and ends.
  if (dashboard_) {
    std::optional<NetworkCondition> network;
    if (watcher_) network = watcher_->condition();
    dashboard_->publish({snapshot, context, planSnapshot_, pipeline_->config(), network}, SystemClock().now());
  }
  if (!live_) {
    if (auto line = unsavedReport_.update(snapshot, SteadyClock::now())) err_ << "vantry: " << *line << "\n";
  }
  if (!live_) {
    // Names and paths come from the store, which may hold bytes that are not UTF-8;
    // those are replaced rather than ending the companion.
    out_ << SnapshotView::json(snapshot, context).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
         << "\n";
    out_.flush();
    return;
  }
  if (SteadyClock::now() < startLinesUntil_) context.startLines = startLines_;
  context.limitsNote = std::string("l: ") + std::string(Presentation::toggleTitle(snapshot.enforcing)) +
                       " limits   q: quit";
  context.terminal = terminalSize(STDOUT_FILENO);
  const Date now = SystemClock().now();
  for (const auto& notice : notices_->latest(5)) context.notices.push_back(noticeTime(notice.at, now) + "  " + notice.body);
  // Home, each line cleared before it is written, then the rest of the screen: no
  // flicker. No newline after the last line, so a table as tall as the terminal does not
  // scroll its first line away.
  std::string screen = "\x1b[H";
  const auto lines = view_.table(snapshot, context);
  for (std::size_t i = 0; i < lines.size(); ++i) screen += "\x1b[2K" + lines[i] + (i + 1 < lines.size() ? "\n" : "");
  screen += "\x1b[J";
  out_ << screen;
  out_.flush();
}

}  // namespace vantry
