// The companion on the desktop session bus: its D-Bus API and tray icon are started when a
// session bus answers, are fed every snapshot, and run their calls and clicks through the
// companion's own paths (limits by hand as `vantry limits` and `l`, allowing as the
// dashboard does, rules as `vantry rule` edits them).
#include "companion/Companion.hpp"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "Pipeline.hpp"
#include "cli/CommandError.hpp"
#include "cli/ConfigCommands.hpp"
#include "cli/ConfigurationService.hpp"
#include "companion/CompanionDesktop.hpp"
#include "companion/EventLoop.hpp"
#include "platform/network/NetworkWatcher.hpp"
#include "dashboard/Dashboard.hpp"
#include "dashboard/DashboardToken.hpp"
#include "platform/system/Spawn.hpp"
#include "presentation/Messages.hpp"
#include "presentation/RowNames.hpp"

namespace vantry {

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Why the session bus may not be used, or absent. A bus daemon of another user can read
// every message and answer falsely who calls, so the API's checks would mean nothing there.
std::optional<std::string> untrustedBus(const BusConnection& bus) {
  const auto runner = bus.daemonUser();
  if (!runner) return std::string("the session bus does not tell who runs it, so it is not used");
  if (*runner == ::geteuid() || *runner == 0) return std::nullopt;
  return "the session bus is run by another user (uid " + std::to_string(*runner) + "), so it is not used";
}

}  // namespace

void Companion::startDesktop() {
  auto bus = BusConnection::tryOpen(BusKind::session);
  if (!bus) {
    desktopProblem_ = "no session bus answers";
    return;
  }
  if (auto refusal = untrustedBus(*bus)) {
    desktopProblem_ = *refusal;
    return;
  }
  CompanionDesktop::Actions actions;
  actions.api.setLimits = [this](bool on) {
    auto snapshot = pipeline_->setManual(on);
    show(snapshot);
    return snapshot.enforcing;
  };
  actions.api.allowForSession = [this](const std::string& appID) { show(pipeline_->allow(appID)); };
  actions.api.setRule = [this](const std::string& appID, const std::string& action,
                               std::optional<std::int64_t> allowanceMegabytes) {
    RuleRequest request;
    request.appID = appID;
    request.action = action;
    request.allowanceMB = allowanceMegabytes;
    const ConfigEditResult result = ConfigurationService(paths_).setRule(request);
    if (result.exitCode == kExitUsage) throw UsageError(result.words());
    if (!result.ok()) throw CommandFailure(result.words());
    // In force before the caller hears back, not at the next look at the file.
    reloadConfigIfChanged(ConfigLook::always);
    return trimmed(result.output + result.diagnostics);
  };
  actions.openDashboard = [this] {
    if (!dashboard_) return;
    // Not waited for: a browser that xdg-open runs in its place may stay for long.
    SpawnOptions options;
    options.argv = {"xdg-open", DashboardFiles::forPaths(paths_).launcher.string()};
    try {
      openers_.push_back(spawnProcess(options));
    } catch (const SpawnError& error) {
      err_ << "vantry: cannot open the dashboard: " << error.what() << "\n";
    }
  };
  actions.quit = [this] { events_->stop(); };
  desktop_ = std::make_unique<CompanionDesktop>(std::move(*bus), std::move(actions));
  if (!desktop_->problems().empty()) desktopProblem_ = desktop_->problems();
  if (lastSnapshot_) publishDesktop(*lastSnapshot_);
}

void Companion::publishDesktop(const PipelineSnapshot& snapshot) {
  if (!desktop_) return;
  std::optional<NetworkCondition> network;
  if (watcher_) network = watcher_->condition();
  const Config config = pipeline_->config();
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& slowed = filterStatus_ ? filterStatus_->slowed : kNone;
  DesktopState state = desktopState({snapshot, network, config.networkMarks, slowed, dashboard_ != nullptr});
  for (DesktopApp& app : state.topToday) {
    app.destinations = pipeline_->busiestDestinationsToday(app.id, DesktopState::kTopDestinations);
  }
  desktop_->publish(state);
  for (const auto& alert : Presentation::alertsToPost(snapshot.alerts)) {
    const auto row = std::find_if(snapshot.rows.begin(), snapshot.rows.end(),
                                  [&](const AppRow& r) { return r.id == alert.appID; });
    const std::string name = row != snapshot.rows.end() ? row->name : Presentation::displayNameForID(alert.appID);
    desktop_->alert(std::string(rawValue(alert.kind)), alert.appID, Presentation::alertText(name, alert));
  }
  armDesktop();
}

void Companion::desktopAlert(const std::string& kind, const std::string& subject, const std::string& text) {
  if (desktop_) desktop_->alert(kind, subject, text);
  armDesktop();
}

void Companion::stopDesktop() {
  desktop_.reset();
  // A browser started through the tray stays when the companion goes.
  for (auto& opener : openers_) opener.release();
  openers_.clear();
}

}  // namespace vantry
