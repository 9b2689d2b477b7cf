// The companion's main loop: one event loop on the main thread whose strand owns the
// pipeline. Signals, keys, the control channel, the dashboard's commands, the usage
// stream's blocks, network changes, plan results and changed files each post their work
// to it as they happen; timers cover what is due by time alone (the tick, plan polls).
#include "companion/Companion.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include <asio/signal_set.hpp>

#include "companion/CompanionChannel.hpp"
#include "companion/CompanionDesktop.hpp"
#include "companion/EventLoop.hpp"
#include "companion/NoticeActions.hpp"
#include "platform/network/NetworkWatcher.hpp"
#include "dashboard/Dashboard.hpp"
#include "Pipeline.hpp"
#include "companion/PlanWorker.hpp"
#include "platform/system/FolderWatch.hpp"
#include "platform/system/Spawn.hpp"
#include "platform/system/Terminal.hpp"
#include "sampling/ProcessTable.hpp"
#include "sampling/UsageSource.hpp"
#include "support/Date.hpp"

namespace vantry {

namespace {

// The pipeline is ticked when nothing else has settled it for this long. Every block,
// key, command and network change settles it as a tick does (timers, restriction,
// process list, views, policy push), so counting from the last settle keeps every gap
// between two settles within a second while sparing the ticks that would follow a
// block at once.
constexpr double kTickSeconds = 1;
constexpr auto kPlanPoll = std::chrono::seconds(60);
constexpr auto kDuePlanPoll = std::chrono::seconds(5);  // a due read is asked for at most this often
// Processes are read whole this often even while their changes are reported: the net for
// a change the report never carried.
constexpr auto kProcessRescan = std::chrono::seconds(60);
// A new program is judged this soon after its start; starts that come together are
// judged together, and settles that programs' starts cause come at most this often.
constexpr auto kJudgeDelay = std::chrono::milliseconds(20);
constexpr auto kJudgeGap = std::chrono::milliseconds(100);

Companion::SteadyClock::duration seconds(double value) {
  return std::chrono::duration_cast<Companion::SteadyClock::duration>(std::chrono::duration<double>(value));
}

bool isStoreCompanionFile(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal");
}

}  // namespace

// What the loop holds while it runs: the watches and timers that feed the strand.
struct Companion::LoopSources {
  LoopSources(EventLoop& loop, Companion& companion)
      : terminal(loop.context()),
        tick(loop, [&companion] { companion.tick(); }),
        plans(loop,
              [&companion] {
                companion.plans_->poll();
                companion.lastPlanPoll_ = SteadyClock::now();
                companion.schedulePlanPoll();
              }),
        judge(loop, [&companion] { companion.showSettled(companion.pipeline_->tick()); }),
        rescan(loop, [this, &companion] {
          companion.processTable_->rescan();
          rescan.after(kProcessRescan);
        }),
        desktopDue(loop, [&companion] { companion.serveDesktop(); }) {}
  std::unique_ptr<EventLoop::ReadWatch> signals, channel, keys, folders, desktop;
  asio::signal_set terminal;  // resizes, and a return to the foreground
  LoopTimer tick;
  LoopTimer plans;
  LoopTimer judge;   // settles soon after a program started
  LoopTimer rescan;  // the process list's safety net
  LoopTimer desktopDue;  // what the session bus must do by a time of its own
  std::optional<FolderWatch> folderWatch;
};

void Companion::loop() {
  // The loop runs on the main thread, whose name is the process's own: it stays "vantry",
  // so `killall vantry` and `pgrep -x vantry` still find the companion.
  EventLoop& events = *events_;
  // As the start-up left it (--limits-on, or a limited network), so the first `l` turns
  // limits off rather than on again.
  enforcing_ = lastSnapshot_ && lastSnapshot_->enforcing;
  LoopSources sources(events, *this);
  sources_ = &sources;

  sources.signals = events.watchReadable(signals_->readEnd(), [this] {
    if (signals_->drain()) events_->stop();
  });
  if (channel_) {
    sources.channel = events.watchReadable(channel_->fd(), [this] {
      channel_->serve(
          [this](bool on) {
            auto snapshot = pipeline_->setManual(on);
            showSettled(snapshot);
            return snapshot;
          },
          SystemClock().now());
    });
  }
  // Calls and clicks from the session bus: the API and the tray switch limits too.
  if (desktop_) sources.desktop = events.watchReadable(desktop_->fd(), [this] { serveDesktop(); });
  watchKeys();
  sources.terminal.add(SIGWINCH);
  sources.terminal.add(SIGCONT);
  waitForTerminal();

  if (dashboard_) dashboard_->onCommand([this] { events_->post([this] { runDashboardCommands(); }); });
  stream_->onReady([this] {
    events_->post([this] {
      takeProcessChanges();
      takeBlocks();
    });
  });
  sources.rescan.after(kProcessRescan);
  watcher_->onChange([this] { events_->post([this] { takeNetworkChange(); }); });
  noticeActions_->onAdded([this] { events_->post([this] { takeNoticeActions(); }); });
  plans_->onDone([this] { events_->post([this] { takePlans(); schedulePlanPoll(); }); });

  // Files other commands and the usage tool change: the configuration, what the tool
  // cannot count, and the damaged databases kept aside.
  try {
    sources.folderWatch.emplace();
    sources.folderWatch->watch(paths_.configFile.parent_path());
    sources.folderWatch->watch(usageStatus_.parent_path());
    sources.folderWatch->watch(paths_.database.parent_path());
    sources.folders = events.watchReadable(sources.folderWatch->fd(), [this] { takeFileChanges(); });
  } catch (const std::system_error& error) {
    err_ << "vantry: " << error.what() << "; configuration edits take effect at the next start\n";
  }

  // What waited before the loop began is taken first.
  events.post([this] {
    takeProcessChanges();
    takeBlocks();
    takeNetworkChange();
    takeNoticeActions();
    runDashboardCommands();
    serveDesktop();
    reloadConfigIfChanged();
    readCountingGaps();
    checkDamagedStores();
    plans_->poll();
    lastPlanPoll_ = SteadyClock::now();
    schedulePlanPoll();
    tick();
  });

  events.run();

  // Nothing may call into the loop's sources once they are gone.
  if (dashboard_) dashboard_->onCommand(nullptr);
  if (dashboard_) dashboard_->onConfigSaved(nullptr);
  stream_->onReady(nullptr);
  watcher_->onChange(nullptr);
  noticeActions_->onAdded(nullptr);
  plans_->onDone(nullptr);
  sources_ = nullptr;
}

void Companion::tick() {
  const auto due = lastShown_ + seconds(kTickSeconds);
  if (SteadyClock::now() >= due) {
    showSettled(pipeline_->tick());
  }
  sources_->tick.after(std::max(SteadyClock::duration::zero(), lastShown_ + seconds(kTickSeconds) - SteadyClock::now()));
}

void Companion::showSettled(const PipelineSnapshot& snapshot) {
  enforcing_ = snapshot.enforcing;
  show(snapshot);
}

void Companion::watchKeys() {
  if (!keys_->active() || !inForeground()) {
    // In the background the terminal's input is not ours: back in the foreground
    // (SIGCONT) the keys are watched again.
    sources_->keys.reset();
    return;
  }
  if (sources_->keys) return;
  sources_->keys = events_->watchReadable(STDIN_FILENO, [this] {
    if (!inForeground()) {
      events_->post([this] { watchKeys(); });
      sources_->keys.reset();
      return;
    }
    std::string keys;
    char key = 0;
    bool ended = false;
    for (;;) {
      const ssize_t count = ::read(STDIN_FILENO, &key, 1);
      if (count == 1) {
        keys += key;
        continue;
      }
      ended = count == 0 && keys.empty();
      break;
    }
    for (const char pressed : keys) {
      if (pressed == 'q' || pressed == 'Q') {
        events_->stop();
        return;
      }
      if (pressed == 'l' || pressed == 'L') showSettled(pipeline_->setManual(!enforcing_));
    }
    // A terminal that hung up reads as empty for ever: no more keys from it.
    if (ended) sources_->keys.reset();
  });
}

void Companion::waitForTerminal() {
  sources_->terminal.async_wait([this](const std::error_code& error, int signal) {
    if (error) return;
    events_->post([this, signal] {
      if (!sources_) return;
      if (signal == SIGWINCH && live_ && lastSnapshot_) draw(*lastSnapshot_);
      if (signal == SIGCONT) watchKeys();
      waitForTerminal();
    });
  });
}

void Companion::runDashboardCommands() {
  if (!dashboard_) return;
  for (const auto& command : dashboard_->takeCommands()) {
    auto snapshot = command->apply(*pipeline_);
    showSettled(snapshot);
    command->finish(snapshot);
  }
}

// An allow pressed on a desktop notice goes the dashboard's way: through the pipeline.
void Companion::takeNoticeActions() {
  for (const auto& appID : noticeActions_->takeAllowed()) showSettled(pipeline_->allow(appID));
}

void Companion::takeBlocks() {
  while (auto block = stream_->nextStreamed(0.0)) {
    PipelineSnapshot snapshot;
    if (block->receipt) {
      snapshot = pipeline_->handle(block->samples, [&] { acknowledge(*block->receipt); });
    } else {
      snapshot = pipeline_->handle(block->samples);
    }
    if (dashboard_) dashboard_->countSample(snapshot);
    if (snapshot.sampleBytes > 0) {
      std::map<std::string, std::uint64_t> byApp;
      for (const auto& app : snapshot.sampleByApp) byApp[app.id] += app.bytesIn + app.bytesOut;
      plans_->recordBytes(snapshot.sampleBytes, std::move(byApp));
    }
    showSettled(snapshot);
  }
}

void Companion::takeProcessChanges() {
  bool judge = false;
  for (const auto& change : stream_->takeProcessChanges()) judge = processTable_->apply(change) || judge;
  // While nothing would stop a new program, the next tick shows it: a busy machine's
  // thousands of starts a minute then cost no settles of their own.
  if (!judge || !pipeline_->stopsPrograms()) return;
  const auto soonest = lastShown_ + kJudgeGap - SteadyClock::now();
  sources_->judge.noLaterThan(std::max<SteadyClock::duration>(kJudgeDelay, soonest));
}

void Companion::takeNetworkChange() {
  if (auto change = watcher_->takeChange()) {
    auto snapshot = pipeline_->handle(*change);
    plans_->setCondition(*change);
    showSettled(snapshot);
  }
}

void Companion::schedulePlanPoll() {
  if (!sources_) return;
  // Every minute, and sooner while an automatic read is due.
  auto delay = lastPlanPoll_ + kPlanPoll - SteadyClock::now();
  if (planSnapshot_ && planSnapshot_->nextAutomaticReadDue) {
    const double untilDue = planSnapshot_->nextAutomaticReadDue->seconds - SystemClock().now().seconds;
    auto dueDelay = std::max(seconds(untilDue), lastPlanPoll_ + kDuePlanPoll - SteadyClock::now());
    delay = std::min(delay, dueDelay);
  }
  sources_->plans.after(std::max(SteadyClock::duration::zero(), delay));
}

void Companion::takeFileChanges() {
  bool config = false, status = false, stores = false;
  for (const auto& change : sources_->folderWatch->takeChanges()) {
    const auto folder = change.path.parent_path();
    if (change.path == paths_.configFile || change.path == paths_.configFile.parent_path()) config = true;
    if (change.path == usageStatus_ || change.path == usageStatus_.parent_path()) status = true;
    if ((folder == paths_.database.parent_path() && !isStoreCompanionFile(change.path)) ||
        change.path == paths_.database.parent_path()) {
      stores = true;
    }
  }
  if (config) reloadConfigIfChanged(ConfigLook::always);
  if (status) readCountingGaps();
  if (stores) {
    const auto before = storeNotice_;
    checkDamagedStores();
    if (storeNotice_ != before && lastSnapshot_) draw(*lastSnapshot_);
  }
}

void Companion::serveDesktop() {
  if (desktop_ && !desktop_->processPending()) {
    // The watch goes before the descriptor it watches.
    if (sources_) sources_->desktop.reset();
    desktop_.reset();
    desktopProblem_ = "the session bus went away";
    err_ << "vantry: the session bus went away; the tray icon and the D-Bus API are gone\n";
  }
  // Openers that ended are reaped.
  std::erase_if(openers_, [](const SpawnedChild& child) { return !child.isRunning(); });
  armDesktop();
}

void Companion::armDesktop() {
  if (!sources_) return;
  const auto due = desktop_ ? desktop_->due() : std::nullopt;
  if (due) {
    sources_->desktopDue.noLaterThan(*due);
  } else {
    sources_->desktopDue.cancel();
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
  // Process changes matter at once only while a rule would stop a new program; otherwise
  // they come with the next block, so a busy machine's starts do not wake the loop.
  if (stream_) stream_->holdProcessChanges(!pipeline_->stopsPrograms());
  lastSnapshot_ = snapshot;
  lastShown_ = SteadyClock::now();
  if (channel_) channel_->observe(snapshot, SystemClock().now());
  pushPolicy(snapshot, false);
  notify(snapshot);
  draw(snapshot);
  publishDesktop(snapshot);
}

}  // namespace vantry
