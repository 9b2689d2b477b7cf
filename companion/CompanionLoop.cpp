// The companion's main loop: signals and keys, the usage stream's blocks, network
// changes, plan polls, configuration edits and the tick, all on one thread.
#include "companion/Companion.hpp"

#include <chrono>
#include <system_error>

#include "companion/CompanionChannel.hpp"
#include "companion/CompanionDesktop.hpp"
#include "companion/NetworkWatcher.hpp"
#include "dashboard/Dashboard.hpp"
#include "Pipeline.hpp"
#include "companion/PlanWorker.hpp"
#include "platform/system/Terminal.hpp"
#include "platform/system/TerminalWatch.hpp"
#include "sampling/UsageSource.hpp"
#include "support/Date.hpp"

namespace vantry {

namespace {

// The pipeline is ticked when nothing else has settled it for this long. Every block,
// key, command and network change settles it as a tick does (timers, restriction,
// process list, views, policy push), so counting from the last settle keeps every gap
// between two settles within a second while sparing the ticks that would follow a
// block at once; each one reads every process.
constexpr double kTickSeconds = 1;
constexpr int kPlanPollSeconds = 60;
constexpr int kWaitMilliseconds = 100;

Companion::SteadyClock::duration seconds(double value) {
  return std::chrono::duration_cast<Companion::SteadyClock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

void Companion::loop() {
  // The loop runs on the main thread, whose name is the process's own: it stays "vantry",
  // so `killall vantry` and `pgrep -x vantry` still find the companion.
  const auto tickAfter = seconds(kTickSeconds);
  bool quit = false;
  // As the start-up left it (--limits-on, or a limited network), so the first `l` turns
  // limits off rather than on again.
  bool enforcing = lastSnapshot_ && lastSnapshot_->enforcing;
  auto nextPlanPoll = SteadyClock::now();
  auto nextDuePoll = SteadyClock::now();
  auto nextConfigCheck = SteadyClock::now();
  ResizeWatch resize;
  while (!quit) {
    const TerminalInput input =
        waitForInput(*signals_, channel_ ? channel_->fd() : -1, keys_->active() && inForeground(), kWaitMilliseconds);
    quit = input.signalled;
    // Calls and clicks from the session bus; the API and the tray switch limits too.
    serveDesktop();
    if (lastSnapshot_) enforcing = lastSnapshot_->enforcing;
    quit = quit || quitAsked_;
    if (input.otherReady && channel_) {
      channel_->serve(
          [&](bool on) {
            auto snapshot = pipeline_->setManual(on);
            enforcing = snapshot.enforcing;
            show(snapshot);
            return snapshot;
          },
          SystemClock().now());
    }
    for (const char key : input.keys) {
      if (key == 'q' || key == 'Q') quit = true;
      if (key == 'l' || key == 'L') {
        auto snapshot = pipeline_->setManual(!enforcing);
        enforcing = snapshot.enforcing;
        show(snapshot);
      }
    }
    if (quit) break;
    if (dashboard_) {
      for (const auto& command : dashboard_->takeCommands()) {
        auto snapshot = command->apply(*pipeline_);
        enforcing = snapshot.enforcing;
        show(snapshot);
        command->finish(snapshot);
      }
    }
    if (resize.takeResize() && live_ && lastSnapshot_) draw(*lastSnapshot_);
    while (auto block = stream_->nextStreamed(0.0)) {
      PipelineSnapshot snapshot;
      if (block->receipt) {
        snapshot = pipeline_->handle(block->samples, [&] { acknowledge(*block->receipt); });
      } else {
        snapshot = pipeline_->handle(block->samples);
      }
      if (dashboard_) dashboard_->countSample(snapshot);
      enforcing = snapshot.enforcing;
      if (snapshot.sampleBytes > 0) plans_->recordMacBytes(snapshot.sampleBytes);
      show(snapshot);
    }
    if (auto change = watcher_->takeChange()) {
      auto snapshot = pipeline_->handle(*change);
      enforcing = snapshot.enforcing;
      plans_->setCondition(*change);
      show(snapshot);
    }
    const auto now = SteadyClock::now();
    const Date wallNow = SystemClock().now();
    const bool planDue = planSnapshot_ && planSnapshot_->nextAutomaticReadDue && wallNow >= *planSnapshot_->nextAutomaticReadDue;
    if (now >= nextPlanPoll || (planDue && now >= nextDuePoll)) {
      plans_->poll();
      nextPlanPoll = now + std::chrono::seconds(kPlanPollSeconds);
      nextDuePoll = now + std::chrono::seconds(5);  // a due read is asked for at most every 5 s
    }
    takePlans();
    if (now >= nextConfigCheck) {
      nextConfigCheck = now + std::chrono::seconds(2);
      reloadConfigIfChanged();
      readCountingGaps();
      checkDamagedStores();
    }
    if (now >= lastShown_ + tickAfter) {
      auto snapshot = pipeline_->tick();
      enforcing = snapshot.enforcing;
      show(snapshot);
    }
  }
}

void Companion::acknowledge(const BlockReceipt& receipt) {
  if (!committedBlocks_) return;
  try {
    committedBlocks_->save(receipt);
    committedSaveFailed_ = false;
  } catch (const std::system_error& error) {
    if (!committedSaveFailed_) {
      err_ << "vantry: cannot note the stored usage in " << committedBlocks_->path().string() << ": "
           << error.code().message() << "; a restart may count the latest seconds twice or not at all\n";
    }
    committedSaveFailed_ = true;
  }
}

void Companion::show(const PipelineSnapshot& snapshot) {
  lastSnapshot_ = snapshot;
  lastShown_ = SteadyClock::now();
  if (channel_) channel_->observe(snapshot, SystemClock().now());
  pushPolicy(snapshot, false);
  notify(snapshot);
  draw(snapshot);
  publishDesktop(snapshot);
}

}  // namespace vantry
