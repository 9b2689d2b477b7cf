// What the companion tells about itself: at start, which parts run and which do not and
// why; while it runs, what the usage tool cannot count, for as long as that lasts.
#include "companion/Companion.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "cli/FilterLink.hpp"
#include "companion/CompanionDesktop.hpp"
#include "platform/network/NetworkWatcher.hpp"
#include "companion/StartReport.hpp"
#include "platform/system/LoginStart.hpp"
#include "platform/system/Terminal.hpp"
#include "support/AtomicFile.hpp"

namespace vantry {

namespace {

constexpr int kStartLinesSeconds = 20;  // how long the start lines stay atop the live table

std::filesystem::path ownFolder() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace

// Said on the error stream and, since the live table redraws over it, atop the table for
// its first seconds.
void Companion::tellParts(bool firstStart, bool desktop, bool launchAtLogin) {
  StartFacts facts;
  facts.usageTool = options_.usageTool.value_or((ownFolder() / "vantry-usage").string());
  if (options_.source != "tool") facts.otherSource = options_.source;
  if (options_.source == "tool") {
    if (auto problem = whyNotExecutable(facts.usageTool)) {
      facts.usageToolRuns = false;
      facts.usageToolProblem = *problem;
    }
  }
  facts.asRoot = geteuid() == 0;
  facts.countsEveryone = options_.source != "tool" || facts.asRoot || StartReport::hasFileCapabilities(facts.usageTool);
  facts.filterSocket = filter_->socketPath().string();
  facts.filterAnswers = filterStatus_.has_value();
  if (filterHeldBy_) facts.filterHolder = FilterLink::describe(*filterHeldBy_);
  if (passwd* user = getpwuid(geteuid())) facts.userName = user->pw_name;
  facts.desktopNotifications = desktop;
  facts.networkManager = watcher_->networkManagerPresent();
  facts.network = watcher_->condition();
  if (options_.loginStart) {
    LoginStart loginStart = LoginStart::forThisProgram(currentEnvironment());
    LoginStartState state = loginStart.current();
    if (state.enabled != launchAtLogin) state = loginStart.apply(launchAtLogin);
    facts.loginStart = LoginStart::describe(state);
  }
  facts.sessionBus = desktop_ != nullptr;
  if (desktopProblem_) facts.desktopProblems = *desktopProblem_;
  startLines_ = StartReport::lines(facts);
  if (firstStart) {
    auto limits = StartReport::firstStartLines();
    startLines_.insert(startLines_.end(), limits.begin(), limits.end());
  }
  for (const auto& line : startLines_) err_ << "vantry: " << line << "\n";
  err_.flush();
  startLinesUntil_ = SteadyClock::now() + std::chrono::seconds(kStartLinesSeconds);
  if (live_ && lastSnapshot_) draw(*lastSnapshot_);
}

void Companion::readCountingGaps() {
  const auto time = modificationTime(usageStatus_);
  if (time == usageStatusTime_) return;
  usageStatusTime_ = time;
  std::vector<usage::CountingGap> gaps;
  try {
    if (time) gaps = usage::CountingGaps::fromJSON(readFile(usageStatus_)).value_or(gaps);
  } catch (const std::system_error&) {
  }
  if (gaps == notCounted_) return;
  notCounted_ = std::move(gaps);
  if (!live_) {
    for (const auto& gap : notCounted_) err_ << "vantry: not counted: " << gap.what << " (" << gap.reason << ")\n";
  }
  if (lastSnapshot_) draw(*lastSnapshot_);
}

}  // namespace vantry
