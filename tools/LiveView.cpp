// The companion's view: the live table redrawn in place on a terminal, or one JSON object
// per snapshot otherwise.
#include "Companion.hpp"

#include "Pipeline.hpp"
#include "presentation/Messages.hpp"
#include "presentation/PlanTexts.hpp"

namespace vantry {

void Companion::draw(const PipelineSnapshot& snapshot) {
  ViewContext context;
  context.filter = filterStatus_;
  const Config inForce = pipeline_->configInForce();
  context.burstBytes = inForce.slowBurstBytes;
  for (const auto& [id, rule] : inForce.rules) {
    if (rule.slowBurstBytes) context.ownBursts[id] = *rule.slowBurstBytes;
  }
  if (planSnapshot_) {
    if (auto line = Presentation::menuPlanLine(planList_, *planSnapshot_)) context.planLines.push_back(*line);
    context.planError = planSnapshot_->storeError;
  }
  if (!live_) {
    // Names and paths come from the store, which may hold bytes that are not UTF-8;
    // those are replaced rather than ending the companion.
    out_ << SnapshotView::json(snapshot, context).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
         << "\n";
    out_.flush();
    return;
  }
  context.limitsNote = std::string("l: ") + std::string(Presentation::toggleTitle(snapshot.enforcing)) +
                       " limits   q: quit";
  // Home, each line cleared to its end, then the rest of the screen: no flicker.
  std::string screen = "\x1b[H";
  for (const auto& line : view_.table(snapshot, context)) screen += line + "\x1b[K\n";
  screen += "\x1b[J";
  out_ << screen;
  out_.flush();
}

}  // namespace vantry
