// `vantry run`: the long-lived companion. It wires the library together on this machine
// (store, attribution, rule engine with Linux process control, pipeline, usage source,
// network facts, notifications, filter policy) and runs one event loop (EventLoop.hpp)
// until SIGINT, SIGTERM or `q`. Call it from the program's main thread only; other
// threads reach the pipeline only by posting to the loop's strand.
//
// The companion's work is spread over files by responsibility: Companion.cpp (start-up,
// recovery and shutdown), CompanionLoop.cpp (the event loop's sources and handlers), CompanionFilter.cpp
// (policy pushes to the filter), CompanionNotices.cpp (notifications), CompanionSession.cpp
// (the D-Bus API and the tray icon) and LiveView.cpp (the terminal table and the JSON
// lines).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/FilterLink.hpp"
#include "filter/FilterPolicy.hpp"
#include "filter/PolicyHolder.hpp"
#include "platform/system/Paths.hpp"
#include "plans/CycleAppUsage.hpp"
#include "plans/DataPlan.hpp"
#include "plans/PlanSnapshot.hpp"
#include "presentation/SlowNoticeBook.hpp"
#include "restriction/PipelineSnapshot.hpp"
#include "sampling/BlockReceipt.hpp"
#include "companion/ConfigReloader.hpp"
#include "companion/SnapshotView.hpp"
#include "companion/UnsavedUsageReport.hpp"
#include "platform/netlink/CountingGaps.hpp"

namespace vantry {

struct RunOptions {
  bool limitsOn = false;            // start with limits switched on by hand
  bool json = false;                // one JSON object per snapshot even on a terminal
  std::string source = "tool";      // "tool", "none" or a recorded usage-tool log
  int intervalSeconds = 2;          // sampling interval, whole seconds as the usage tool takes it
  double quitGraceSeconds = 10;     // how long a quit may take before it counts as refused
  std::optional<std::string> usageTool;  // the usage tool's path (default: next to vantry)
  std::optional<std::string> dishAddress;  // where the dish answers (default: its standard address)
  bool dashboard = true;            // serve the local web dashboard
  int dashboardPort = 0;            // its port on 127.0.0.1; 0 picks a free one
  // Enable or disable starting at login at start, as the configuration's launchAtLogin says.
  bool loginStart = false;
};

// Runs until told to stop; exit status 0 after a clean shutdown, 1 when the files are
// held by another instance or cannot be opened.
int runCompanion(const Paths& paths, const RunOptions& options, std::ostream& out, std::ostream& err);

class AsioSerialQueue;
class EventLoop;
class ProcessTable;
class InstanceLock;
class NetworkWatcher;
class LinuxProcessControl;
class NotificationQueue;
class Pipeline;
class PlanWorker;
class RawKeys;
class SignalPipe;
class UsageSource;
class Dashboard;
class MetricsEndpoint;
class CompanionChannel;
class CompanionDesktop;
class SpawnedChild;
class NoticeLog;
class NoticeActions;
class DeltaStream;
class UsageStore;

// The running companion: everything `vantry run` holds between start-up and shutdown.
class Companion {
 public:
  using SteadyClock = std::chrono::steady_clock;

  Companion(const Paths& paths, const RunOptions& options, std::ostream& out, std::ostream& err);
  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // Start-up, the loop, shutdown; the exit status.
  int run();

 private:
  // Companion.cpp: takes the lock, opens the files, builds the objects and recovers what
  // an earlier run left; false (with a message on `err`) when it cannot start.
  bool start();
  // Companion.cpp: the usage store, a damaged file set aside first; absent (with a message
  // on `err`) when no store can be opened.
  std::shared_ptr<UsageStore> openStore();
  // Companion.cpp: the lasting notice of damaged files kept and not yet recovered.
  void checkDamagedStores();
  // Serves /metrics also on the address the configuration names, or says why not.
  void startMetricsEndpoint(const Config& config);
  // Companion.cpp: no more samples, limits end, steps finish, notifications drain.
  void stop();
  // CompanionLoop.cpp: runs until a signal or `q`.
  void loop();
  // CompanionLoop.cpp: the loop's handlers, each on the pipeline strand.
  struct LoopSources;
  void tick();
  void showSettled(const PipelineSnapshot& snapshot);
  void watchKeys();
  void waitForTerminal();
  void runDashboardCommands();
  void takeBlocks();
  void takeProcessChanges();
  void takeNetworkChange();
  void takeNoticeActions();
  void schedulePlanPoll();
  void takeFileChanges();
  void takePlans();
  // Reads the configuration file again and applies it when it differs from the one in force.
  void reloadConfigIfChanged(ConfigLook look = ConfigLook::ifModified);
  // CompanionLoop.cpp: tells the usage tool's next run that the block is stored; called
  // by the pipeline only once nothing of it waits in memory.
  void acknowledge(const BlockReceipt& receipt);
  // What the start says about a damaged configuration file it found.
  std::string startConfigNotice(const ConfigLoad& loaded) const;
  // Every snapshot goes to the filter, the notifications and the view, in that order.
  void show(const PipelineSnapshot& snapshot);
  // CompanionStatus.cpp: which parts run, said at start, and what the usage tool cannot
  // count, read whenever it says so.
  void tellParts(bool firstStart, bool desktop, bool launchAtLogin);
  void readCountingGaps();
  // CompanionNotices.cpp.
  void notify(const PipelineSnapshot& snapshot);
  // Posts a notification and keeps it in the notice log.
  void post(std::string body, std::string category, std::string appID);
  // CompanionFilter.cpp.
  void pushPolicy(const PipelineSnapshot& snapshot, bool force);
  void startPush(FilterPolicy policy, bool enforcing);
  void followFilterRestarts();
  void takeFilterAnswer(const FilterPolicy& policy, bool enforcing, FilterLink::Answer answer);
  // LiveView.cpp.
  void draw(const PipelineSnapshot& snapshot);
  // CompanionSession.cpp: the D-Bus API and the tray icon on the session bus, when there
  // is one; what they show follows every snapshot, and their calls and clicks run the
  // paths the command channel and the keys run.
  void startDesktop();
  void serveDesktop();
  // Asks the loop to serve the bus again when it must by time (a call's deadline, output
  // the socket did not take at once).
  void armDesktop();
  void publishDesktop(const PipelineSnapshot& snapshot);
  void desktopAlert(const std::string& kind, const std::string& subject, const std::string& text);
  void stopDesktop();

  const Paths& paths_;
  const RunOptions& options_;
  std::ostream& out_;
  std::ostream& err_;

  std::string ownID_;
  // First, so it outlives every object whose threads post to it.
  std::unique_ptr<EventLoop> events_;
  LoopSources* sources_ = nullptr;  // while loop() runs
  bool enforcing_ = false;          // as the last snapshot shown said
  SteadyClock::time_point lastPlanPoll_{};
  std::shared_ptr<InstanceLock> lock_;
  std::unique_ptr<SignalPipe> signals_;
  std::unique_ptr<UsageSource> source_;
  std::unique_ptr<DeltaStream> stream_;
  // Where the receipt of the last stored block goes, for the usage tool's next run.
  std::optional<CommittedBlockFile> committedBlocks_;
  bool committedSaveFailed_ = false;  // the diagnostics said so once
  std::shared_ptr<ProcessTable> processTable_;
  std::shared_ptr<Pipeline> pipeline_;
  std::shared_ptr<LinuxProcessControl> control_;  // tells which quit programs were started again
  std::unique_ptr<NotificationQueue> notifications_;
  std::unique_ptr<FilterLink> filter_;
  bool pushing_ = false;                          // a push is under way on the link's thread
  std::uint64_t filterAnswerSequence_ = 0;        // of the newest answer taken
  std::optional<std::pair<FilterPolicy, bool>> waitingPush_;  // the newest policy, and whether limits are on
  std::optional<PolicyHolder> filterHeldBy_;      // the companion the filter obeys instead, as it last said
  std::optional<FilterPolicy> lastPolicy_;
  SteadyClock::time_point lastPush_{};
  std::optional<FilterStatus> filterStatus_;
  bool wroteFilterStatus_ = false;
  bool filterAnswered_ = false;     // the filter took a policy of this run
  bool filterLossNoticed_ = false;  // the notice that it stopped taking them was posted
  Presentation::SlowNoticeBook slowNotices_;
  SnapshotView view_;
  std::unique_ptr<RawKeys> keys_;
  bool live_ = false;
  std::unique_ptr<NetworkWatcher> watcher_;
  std::unique_ptr<PlanWorker> plans_;
  std::optional<PlanSnapshot> planSnapshot_;
  std::optional<CycleAppUsage> cycleUsage_;  // as last handed to the pipeline
  std::vector<DataPlan> planList_;
  std::optional<ConfigReloader> configReloader_;
  // While the configuration file does not read: what is wrong, shown until it reads.
  std::optional<std::string> configProblem_;
  std::optional<PipelineSnapshot> lastSnapshot_;
  SteadyClock::time_point lastShown_{};  // when lastSnapshot_ was shown
  std::unique_ptr<CompanionChannel> channel_;
  std::unique_ptr<CompanionDesktop> desktop_;
  std::optional<std::string> desktopProblem_;  // why the API or the tray icon is off
  std::vector<SpawnedChild> openers_;          // xdg-open runs started from the tray
  std::unique_ptr<NoticeLog> notices_;
  std::shared_ptr<NoticeActions> noticeActions_;  // allows pressed on desktop notices
  bool noticeLogFailed_ = false;
  std::filesystem::path usageStatus_;
  std::optional<std::filesystem::file_time_type> usageStatusTime_;
  std::vector<usage::CountingGap> notCounted_;
  std::vector<std::string> startLines_;  // shown atop the live table for a while
  SteadyClock::time_point startLinesUntil_{};
  std::unique_ptr<Dashboard> dashboard_;
  std::unique_ptr<MetricsEndpoint> metricsEndpoint_;  // serves dashboard_'s /metrics; goes first
  UnsavedUsageReport unsavedReport_;
  std::optional<std::string> storeNotice_;  // while a damaged database waits to be recovered
  bool setAsideNotice_ = false;             // this start set one aside  // what the diagnostics say of usage not yet saved
};

}  // namespace vantry
