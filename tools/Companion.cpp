/*
 * Runs the long-lived monitoring loop: usage blocks, network changes, key presses, dashboard
 * commands and a one-second tick go into the pipeline, and the snapshot that comes back goes to
 * show(), which pushes the filter policy, posts notices and draws. Slow work sits on helper
 * threads for notification delivery, network facts and plan polls, which hand results over under
 * their own mutex. The instance lock is taken before the database is opened and released at the
 * very end, and shutdown stops the inputs before it ends the limits.
 */
#include "Companion.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "CommandError.hpp"
#include "ConfigCommands.hpp"
#include "DesktopNotificationCenter.hpp"
#include "FilterLink.hpp"
#include "LinuxNetwork.hpp"
#include "LinuxProcessControl.hpp"
#include "Pipeline.hpp"
#include "PlanTracker.hpp"
#include "dish/CurlDishTransport.hpp"
#include "dish/StarlinkDish.hpp"
#include "presentation/PlanTexts.hpp"
#include "RecordedUsage.hpp"
#include "SnapshotView.hpp"
#include "dashboard/Dashboard.hpp"
#include "alerts/NotificationDelivery.hpp"
#include "config/ConfigFile.hpp"
#include "enforcement/CustomActiveRecord.hpp"
#include "enforcement/RuleEngine.hpp"
#include "enforcement/StepRunner.hpp"
#include "filter/PolicyBuilder.hpp"
#include "presentation/Messages.hpp"
#include "presentation/RowNames.hpp"
#include "presentation/SlowNoticeBook.hpp"
#include "sampling/AppAttribution.hpp"
#include "sampling/NettopStream.hpp"
#include "sampling/SystemProcessInfoSource.hpp"
#include "store/UsageStore.hpp"
#include "support/AtomicFile.hpp"
#include "support/InstanceLock.hpp"

namespace vantry {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr double kTickSeconds = 1;
// An unchanged policy is pushed again after this long; a changed one goes out at once.
constexpr double kPolicyRefreshSeconds = 10;
constexpr double kNetworkPollSeconds = 5;
constexpr double kStepTimeoutSeconds = 60;
constexpr int kPlanPollSeconds = 60;

// Signals become bytes on a pipe that the main loop polls; the handler does nothing else.
int gSignalPipe = -1;

// write() is one of the calls permitted inside a signal handler. The pipe is non-blocking, so a
// full one drops the byte instead of hanging the process; nothing is lost by that, as drain() asks
// only whether something arrived, not which signal it was.
void onSignal(int signal) {
  const unsigned char byte = static_cast<unsigned char>(signal);
  if (gSignalPipe >= 0) [[maybe_unused]] auto written = write(gSignalPipe, &byte, 1);
}

// Holds the pipe and the handlers for as long as it lives. Only one may exist at a time, because
// the handler finds the pipe through the single global.
class SignalPipe {
 public:
  SignalPipe() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw CommandFailure("cannot create the signal pipe");
    // Set before the handlers are installed, so the very first signal already finds the pipe.
    gSignalPipe = fds_[1];
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &previous_[i]);
    // A reader that goes away (`vantry run | head`) must not kill the companion while it
    // holds processes stopped. A handler rather than SIG_IGN: programs we start get the
    // default back at exec.
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    sigaction(SIGPIPE, &quiet, &previousPipe_);
  }
  ~SignalPipe() {
    // The former handlers come back before the descriptors are closed, so a signal that arrives
    // later is not written to a closed or reused descriptor.
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
    sigaction(SIGPIPE, &previousPipe_, nullptr);
    gSignalPipe = -1;
    close(fds_[0]);
    close(fds_[1]);
  }
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  int readEnd() const { return fds_[0]; }
  // True when a signal arrived since the last call.
  bool drain() {
    // Reads until the pipe is empty. Bytes left behind would make the next poll() return at once.
    unsigned char buffer[16];
    bool any = false;
    while (read(fds_[0], buffer, sizeof buffer) > 0) any = true;
    return any;
  }

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  int fds_[2] = {-1, -1};
  struct sigaction previous_[3] {};
  struct sigaction previousPipe_ {};
};

// Whether this process runs in the foreground of the terminal on standard input. Setting
// or reading a controlling terminal from the background stops the process (SIGTTOU,
// SIGTTIN); a terminal that is not our controlling one has no such rule.
bool inForeground() {
  const pid_t group = tcgetpgrp(STDIN_FILENO);
  // A negative group means standard input is not our controlling terminal, which includes
  // redirected input. That counts as foreground, so callers check separately that there is a
  // terminal to read.
  return group < 0 || group == getpgrp();
}

// Single key presses without echo while the live table runs; restored on the way out.
// Started in the background (`vantry run &`) the terminal is left alone.
class RawKeys {
 public:
  RawKeys() {
    // Each early return leaves active_ false, and the destructor then does not touch the terminal.
    if (!isatty(STDIN_FILENO) || !inForeground() || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // With both values at 0, read() returns 0 straight away when no key is waiting. The key loop
    // in run() relies on this to end instead of blocking the main loop.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawKeys() {
    if (!active_) return;
    // Sent to the background meanwhile (Ctrl-Z, bg), restoring must not stop us on the
    // way out: with SIGTTOU blocked the terminal accepts the change.
    sigset_t ttou, previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &previous);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  RawKeys(const RawKeys&) = delete;
  RawKeys& operator=(const RawKeys&) = delete;
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

// Delivers notifications on a thread of its own, so a slow notification service never
// holds up sampling.
class NotificationQueue {
 public:
  // `posted` sees every notice as it is queued (the dashboard's latest notices).
  NotificationQueue(std::shared_ptr<NotificationDelivery> delivery, std::function<void(const std::string&)> posted)
      : delivery_(std::move(delivery)), posted_(std::move(posted)), thread_([this] { run(); }) {}
  // Notices already queued are still delivered, so this blocks for as long as the remaining
  // deliveries take.
  ~NotificationQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  void post(std::string body, std::string category, std::string appID) {
    // Runs on the caller's thread and outside the mutex, and before the body is moved into the
    // queue.
    if (posted_) posted_(body);
    {
      std::lock_guard lock(mutex_);
      pending_.push_back({std::move(body), std::move(category), std::move(appID)});
    }
    changed_.notify_all();
  }

 private:
  struct Notice {
    std::string body, category, appID;
  };
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, and everything was delivered
      Notice notice = std::move(pending_.front());
      pending_.pop_front();
      // The mutex is free during delivery, so post() never waits for a slow notification service.
      // The notice was moved out of the queue first, so nothing shared is touched meanwhile.
      lock.unlock();
      delivery_->deliver(notice.body, notice.category, notice.appID);
      lock.lock();
    }
  }

  const std::shared_ptr<NotificationDelivery> delivery_;
  const std::function<void(const std::string&)> posted_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Notice> pending_;  // guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
  // Declared last on purpose: members are initialized in declaration order, so run() starts only
  // when the mutex, the queue and the flag are ready. The other two worker classes need the same
  // order.
  std::thread thread_;
};

// Reads the network facts every few seconds on a thread of its own (NetworkManager may
// take its time to answer); the main loop picks up changes.
class NetworkWatcher {
 public:
  // Takes the first reading on the caller's thread, so condition() has a real answer at once,
  // though construction lasts as long as that reading.
  explicit NetworkWatcher(std::shared_ptr<LinuxNetwork> network)
      : network_(std::move(network)), condition_(network_->currentCondition()), thread_([this] { run(); }) {}
  ~NetworkWatcher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

  NetworkCondition condition() const {
    std::lock_guard lock(mutex_);
    return condition_;
  }
  // The condition, when it changed since the last call.
  std::optional<NetworkCondition> takeChange() {
    std::lock_guard lock(mutex_);
    if (!changedSinceTaken_) return std::nullopt;
    changedSinceTaken_ = false;
    return condition_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    // The wait yields false after a quiet interval, which leads to a new reading, and true once
    // stopping_ is set, which ends the loop. The destructor therefore need not sit out the five
    // seconds, only a reading already under way.
    while (!changed_.wait_for(lock, std::chrono::duration<double>(kNetworkPollSeconds), [this] { return stopping_; })) {
      lock.unlock();
      const NetworkCondition now = network_->currentCondition();
      lock.lock();
      // Changes between two takeChange() calls collapse into the newest one. A move from one
      // condition to another and back again still reports a change, with the first condition as
      // its value.
      if (!(now == condition_)) {
        condition_ = now;
        changedSinceTaken_ = true;
      }
    }
  }

  const std::shared_ptr<LinuxNetwork> network_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  NetworkCondition condition_;     // guarded by mutex_
  bool changedSinceTaken_ = false;  // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
  std::thread thread_;
};

// Runs the plan tracker's calls on a thread of its own: a poll may wait seconds for the
// dish, and sampling must not wait with it. The main loop takes the newest snapshot.
class PlanWorker {
 public:
  // The tracker is used from the worker thread once construction is done; the public methods only
  // queue jobs or pick up results.
  explicit PlanWorker(std::shared_ptr<PlanTracker> tracker) : tracker_(std::move(tracker)), thread_([this] { run(); }) {}
  ~PlanWorker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  PlanWorker(const PlanWorker&) = delete;
  PlanWorker& operator=(const PlanWorker&) = delete;

  // Returns at once. Jobs run one at a time in the order they were submitted, so bytes recorded
  // before a condition change are also counted before it.
  void recordMacBytes(std::uint64_t bytes) { submit([bytes](PlanTracker& t) { return t.recordMacBytes(bytes); }); }
  void setCondition(NetworkCondition condition) {
    submit([condition](PlanTracker& t) { return t.setCondition(condition); });
  }
  void replacePlans(std::vector<DataPlan> plans) {
    // The list is moved into the job, which may run long after this call has returned.
    submit([plans = std::move(plans)](PlanTracker& t) { return t.replacePlans(plans); });
  }
  void poll() { submit([](PlanTracker& t) { return t.poll(); }); }

  // The newest snapshot, with every plan alert raised since the last call; absent when
  // nothing finished since.
  std::optional<PlanSnapshot> take() {
    // Only the newest snapshot is kept, but alerts are gathered from each finished job. If two
    // polls finish between calls and each raises one alert, the caller gets the second snapshot
    // carrying both alerts.
    std::lock_guard lock(mutex_);
    if (!latest_) return std::nullopt;
    PlanSnapshot snapshot = *latest_;
    snapshot.alerts = std::move(alerts_);
    alerts_.clear();
    latest_.reset();
    return snapshot;
  }

 private:
  using Job = std::function<PlanSnapshot(PlanTracker&)>;
  void submit(Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
  }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Unlike the notification queue, stopping drops the jobs still waiting. A job already
      // running finishes first, and the destructor waits for it.
      if (stopping_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      PlanSnapshot snapshot = job(*tracker_);
      lock.lock();
      // The alerts are copied out before the snapshot is moved away. They must outlast it, as the
      // next job may replace latest_ before anyone takes it.
      alerts_.insert(alerts_.end(), snapshot.alerts.begin(), snapshot.alerts.end());
      latest_ = std::move(snapshot);
    }
  }

  const std::shared_ptr<PlanTracker> tracker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;                  // guarded by mutex_
  std::optional<PlanSnapshot> latest_;    // guarded by mutex_
  std::vector<PlanAlert> alerts_;         // guarded by mutex_
  bool stopping_ = false;                 // guarded by mutex_
  std::thread thread_;
};

// A file that is missing or cannot be examined gives nullopt, so comparing two results also
// notices a file that appears or disappears.
std::optional<std::filesystem::file_time_type> modificationTime(const std::filesystem::path& path) {
  std::error_code error;
  auto time = std::filesystem::last_write_time(path, error);
  if (error) return std::nullopt;
  return time;
}

// The kernel's link names the running program however it was started, through PATH for instance.
// If it cannot be read, the current folder stands in.
std::filesystem::path ownFolder() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

// "none" gives a silent source, "tool" the live one, and other text is taken as the path of a
// recorded log. An unreadable log ends the start with a UsageError, whereas a missing tool only
// earns a warning and the run goes on.
std::unique_ptr<UsageSource> makeSource(const RunOptions& options, std::ostream& err) {
  if (options.source == "none") return std::make_unique<SilentUsageSource>();
  if (options.source != "tool") {
    try {
      return std::make_unique<RecordedUsageSource>(options.source, options.intervalSeconds);
    } catch (const std::system_error& error) {
      throw UsageError("cannot read the recorded usage log " + options.source + ": " + error.code().message());
    }
  }
  const std::string tool = options.usageTool.value_or((ownFolder() / "vantry-usage").string());
  if (access(tool.c_str(), X_OK) != 0) {
    err << "vantry: the usage tool " << tool << " is missing; usage is not measured until it is there\n";
  }
  // The arguments come from commandFor(); only the program at the front is replaced.
  auto command = NettopStream::commandFor(options.intervalSeconds);
  command.front() = tool;
  return std::make_unique<NettopStream>(std::move(command));
}

// The name the user knows an application by.
std::string nameOf(const PipelineSnapshot& snapshot, const std::string& appID) {
  // The name in the snapshot's row wins. An application without a row falls back to a name made
  // from its ID.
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
      // The row's status text says more than the event does, so it is preferred. With no row, or a
      // status without text, the label of the action is used.
      const auto status = statusOf(snapshot, event.appID);
      const auto text = status ? Presentation::statusText(*status) : std::nullopt;
      return name + ": " + text.value_or(std::string(Presentation::actionLabel(event.action)));
    }
  }
  return name;
}

// Keeps references to the paths, options and streams, so the caller's objects must outlive it. Its
// members belong to the main thread; the helper threads see only what is handed to them, apart
// from the notification log lines written to err_.
class Companion {
 public:
  Companion(const Paths& paths, const RunOptions& options, std::ostream& out, std::ostream& err)
      : paths_(paths), options_(options), out_(out), err_(err) {}

  int run();

 private:
  void show(const PipelineSnapshot& snapshot);
  void notify(const PipelineSnapshot& snapshot);
  void pushPolicy(const PipelineSnapshot& snapshot, bool force);
  void draw(const PipelineSnapshot& snapshot);
  void takePlans();
  void reloadConfigIfChanged();

  const Paths& paths_;
  const RunOptions& options_;
  std::ostream& out_;
  std::ostream& err_;

  std::string ownID_ = ownAppID();
  std::shared_ptr<Pipeline> pipeline_;
  std::unique_ptr<NotificationQueue> notifications_;
  std::unique_ptr<FilterLink> filter_;
  // What was last sent and when; together they let pushPolicy() skip a push that would change
  // nothing.
  std::optional<FilterPolicy> lastPolicy_;
  SteadyClock::time_point lastPush_{};
  // The result of the latest push, absent when that push gave no status.
  std::optional<FilterStatus> filterStatus_;
  bool wroteFilterStatus_ = false;
  Presentation::SlowNoticeBook slowNotices_;
  SnapshotView view_;
  bool live_ = false;
  std::unique_ptr<PlanWorker> plans_;
  std::optional<PlanSnapshot> planSnapshot_;
  // The plans last handed to the plan worker, kept so that a reload can tell whether they changed.
  std::vector<DataPlan> planList_;
  std::optional<std::filesystem::file_time_type> configTime_;
  std::optional<PipelineSnapshot> lastSnapshot_;
  std::unique_ptr<Dashboard> dashboard_;
};

int Companion::run() {
  std::error_code ignored;
  // Errors are ignored at this point; taking the lock and opening the database report their own
  // failures below.
  for (const auto& file : {paths_.instanceLock, paths_.database, paths_.configFile}) {
    std::filesystem::create_directories(file.parent_path(), ignored);
  }
  auto outcome = InstanceLock::acquire(paths_.instanceLock);
  if (std::holds_alternative<InstanceLock::HeldElsewhere>(outcome)) {
    err_ << "vantry: another vantry run is already using " << paths_.instanceLock.string() << "\n";
    return kExitFailure;
  }
  if (auto* failed = std::get_if<InstanceLock::Failed>(&outcome)) {
    err_ << "vantry: cannot take the instance lock " << paths_.instanceLock.string() << ": " << failed->message << "\n";
    return kExitFailure;
  }
  // Held in a local for the whole run, so no second instance works on the same files.
  auto lock = std::get<InstanceLock::Acquired>(outcome).lock;

  // In place before any process can be paused. A signal during start-up waits in the pipe and ends
  // the loop on its first pass.
  SignalPipe signals;
  Config config = loadConfig(paths_, err_);
  std::shared_ptr<UsageStore> store;
  try {
    store = std::make_shared<UsageStore>(paths_.database);
  } catch (const UsageStoreError& error) {
    err_ << "vantry: cannot open the usage database " << paths_.database.string() << ": " << error.description() << "\n";
    return kExitFailure;
  }
  auto source = makeSource(options_, err_);

  auto attribution = std::make_shared<AppAttribution>(std::make_shared<SystemProcessInfoSource>());
  // The lookup must not keep the attribution alive by itself; once that is gone, it yields no
  // processes.
  std::weak_ptr<AppAttribution> weakAttribution = attribution;
  auto control = std::make_shared<LinuxProcessControl>([weakAttribution](const std::string& appID) {
    std::vector<pid_t> pids;
    if (auto attribution = weakAttribution.lock()) {
      auto running = attribution->runningApps();
      if (auto it = running.pidsByApp.find(appID); it != running.pidsByApp.end()) pids.assign(it->second.begin(), it->second.end());
    }
    return pids;
  });
  auto ledger = std::make_shared<PauseLedger>(paths_.pauseLedger, control, getpid(), true);
  // Done before the engine exists, so what an earlier run left behind is not mixed up with pauses
  // made by this one.
  ledger->recoverLeftovers();
  auto engine = std::make_shared<RuleEngine>(control, ledger, std::make_shared<StepRunner>(kStepTimeoutSeconds),
                                             options_.quitGraceSeconds,
                                             std::make_shared<CustomActiveRecord>(paths_.customRecord));
  pipeline_ = std::make_shared<Pipeline>(
      attribution, store, engine, config, std::make_shared<SystemClock>(),
      [](const std::string& id) -> std::optional<std::string> { return Presentation::displayNameForID(id); },
      ownID_);

  auto network = std::make_shared<LinuxNetwork>();
  const DishEndpoint dishEndpoint = options_.dishAddress ? *DishEndpoint::parse(*options_.dishAddress) : DishEndpoint::standard();
  auto tracker = std::make_shared<PlanTracker>(
      store, std::make_shared<StarlinkDish>(std::make_shared<CurlDishTransport>(dishEndpoint), dishEndpoint), network,
      config.plans, std::make_shared<SystemClock>(), Calendar::current());
  planList_ = config.plans;
  configTime_ = modificationTime(paths_.configFile);
  plans_ = std::make_unique<PlanWorker>(tracker);

  auto center = std::make_shared<DesktopNotificationCenter>(currentEnvironment(),
                                                            [this](const std::string& line) { err_ << "vantry: " << line << "\n"; });
  auto delivery = std::make_shared<NotificationDelivery>(center, [this](const std::string& line) {
    err_ << "vantry: " << line << "\n";
  });
  // The dashboard is optional: when it cannot start, the reason is printed and dashboard_ stays
  // null, which its users check for.
  if (options_.dashboard) {
    try {
      dashboard_ = std::make_unique<Dashboard>(paths_, options_.dashboardPort, Calendar::current());
    } catch (const std::exception& error) {
      err_ << "vantry: the dashboard is off: " << error.what() << "\n";
    }
  }
  // Called from inside post(), thus on the main thread. The null check also matters at the end,
  // when the dashboard is already gone while the last notices are posted.
  notifications_ = std::make_unique<NotificationQueue>(delivery, [this](const std::string& body) {
    if (dashboard_) dashboard_->addNotice(body, SystemClock().now());
  });
  filter_ = std::make_unique<FilterLink>();

  RawKeys keys;
  // The live table needs a terminal for output and raw keys for input. Failing either, draw()
  // writes JSON lines even if they were not asked for, as happens for a run started in the
  // background.
  live_ = !options_.json && isatty(STDOUT_FILENO) && keys.active();

  // The first call of show(), which uses the pipeline, the filter link and the notification queue,
  // so those must exist by now.
  show(pipeline_->recoverCustomSteps());
  auto watcher = std::make_unique<NetworkWatcher>(network);
  // The starting condition is fed in by hand, because takeChange() reports only what differs from
  // it later.
  show(pipeline_->handle(watcher->condition()));
  plans_->setCondition(watcher->condition());
  if (options_.limitsOn) show(pipeline_->setManual(true));

  auto stream = source->deltas();
  auto nextTick = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(kTickSeconds));
  bool quit = false;
  // As the start-up left it (--limits-on, or a limited network), so the first `l` turns
  // limits off rather than on again.
  bool enforcing = lastSnapshot_ && lastSnapshot_->enforcing;
  // All three start out as due, so the first pass polls the plans and checks the config file
  // without waiting.
  auto nextPlanPoll = SteadyClock::now();
  auto nextDuePoll = SteadyClock::now();
  auto nextConfigCheck = SteadyClock::now();
  while (!quit) {
    pollfd fds[2] = {{signals.readEnd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Asked anew on each pass, since the user can move the process between foreground and
    // background while it runs.
    const int count = keys.active() && inForeground() ? 2 : 1;
    // The usage stream, the dashboard and the worker threads are not among these descriptors. The
    // 100 ms limit is what gets them looked at regularly.
    if (poll(fds, count, 100) > 0) {
      if (fds[0].revents & POLLIN) quit = signals.drain() || quit;
      if (count == 2 && (fds[1].revents & POLLIN)) {
        char key = 0;
        while (read(STDIN_FILENO, &key, 1) == 1) {
          if (key == 'q' || key == 'Q') quit = true;
          if (key == 'l' || key == 'L') {
            // Flips the state last seen, then takes the new one from the snapshot instead of
            // assuming the switch had its way.
            auto snapshot = pipeline_->setManual(!enforcing);
            enforcing = snapshot.enforcing;
            show(snapshot);
          }
        }
      }
    }
    if (quit) break;
    if (dashboard_) {
      for (const auto& command : dashboard_->takeCommands()) {
        auto snapshot = command->apply(*pipeline_);
        enforcing = snapshot.enforcing;
        show(snapshot);
        // Finished only after show(), so the policy push and the drawing are done when the command
        // completes.
        command->finish(snapshot);
      }
    }
    // Goes on until no block is ready, so a backlog from a slow pass is worked off here, each
    // block with a snapshot of its own.
    while (auto block = stream->next(0.0)) {
      auto snapshot = pipeline_->handle(*block);
      enforcing = snapshot.enforcing;
      if (snapshot.sampleBytes > 0) plans_->recordMacBytes(snapshot.sampleBytes);
      show(snapshot);
    }
    if (auto change = watcher->takeChange()) {
      auto snapshot = pipeline_->handle(*change);
      enforcing = snapshot.enforcing;
      plans_->setCondition(*change);
      show(snapshot);
    }
    const auto now = SteadyClock::now();
    const Date wallNow = SystemClock().now();
    // The due time is a calendar date and is compared with the wall clock. The intervals below use
    // the steady clock, which does not jump when the system time is set.
    const bool planDue = planSnapshot_ && planSnapshot_->nextAutomaticReadDue && wallNow >= *planSnapshot_->nextAutomaticReadDue;
    // A due read brings the regular poll forward. After a poll at 0 s and a read due at 12 s, the
    // next poll is at 12 s and the regular one moves to 72 s. If no newer snapshot has replaced
    // the due time by 17 s, it is asked for again.
    if (now >= nextPlanPoll || (planDue && now >= nextDuePoll)) {
      plans_->poll();
      nextPlanPoll = now + std::chrono::seconds(kPlanPollSeconds);
      nextDuePoll = now + std::chrono::seconds(5);  // a due read is asked for at most every 5 s
    }
    takePlans();
    if (now >= nextConfigCheck) {
      nextConfigCheck = now + std::chrono::seconds(2);
      reloadConfigIfChanged();
    }
    if (now >= nextTick) {
      nextTick += std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(kTickSeconds));
      // Missed ticks are not made up one by one. With a tick due at 10 s and handled at 14.5 s,
      // adding a second gives 11 s, already past, so the next is set to 14.5 s: one prompt tick
      // instead of several.
      if (nextTick < now) nextTick = now;
      auto snapshot = pipeline_->tick();
      enforcing = snapshot.enforcing;
      show(snapshot);
    }
  }

  // Stopping order: no more samples, then limits end (stopped processes continue and leave
  // steps start), then the steps finish, then notifications drain and the lock goes.
  dashboard_.reset();
  stream->stop();
  watcher.reset();
  plans_.reset();
  // This last snapshot still pushes a policy and posts notices, so the filter link and the
  // notification queue must be alive here. Drawing skips the dashboard, which is gone by now.
  show(pipeline_->shutdown());
  pipeline_->waitForSteps();
  notifications_.reset();
  if (live_) out_ << "\n";
  out_.flush();
  lock->release();
  return kExitOK;
}

// Each alert is posted once, because take() hands it over a single time. Nothing is drawn here;
// the new plan figures show up with the next snapshot, which the tick brings soon.
void Companion::takePlans() {
  auto snapshot = plans_->take();
  if (!snapshot) return;
  for (const auto& alert : snapshot->alerts) {
    notifications_->post(Presentation::planAlertText(alert.plan.name, alert.kind, alert.usedBytes, alert.plan.capBytes(),
                                                     alert.daysUntilReset),
                         "plan", alert.plan.id);
  }
  planSnapshot_ = std::move(snapshot);
}

void Companion::reloadConfigIfChanged() {
  const auto time = modificationTime(paths_.configFile);
  // Tests for a difference and not for a newer time, so putting back an older copy of the file
  // counts as an edit too.
  if (time == configTime_) return;
  // The time was read before the file, so an edit made during loading gives a different time at
  // the next check and is loaded then.
  configTime_ = time;
  // Edits made with the other commands while the companion runs take effect here.
  Config config = loadConfig(paths_, err_);
  if (config.plans != planList_) {
    planList_ = config.plans;
    plans_->replacePlans(config.plans);
  }
  show(pipeline_->setConfig(std::move(config)));
}

// The order matters: pushPolicy() refreshes filterStatus_, which notify() and draw() then read.
// Drawing first would show the filter state of the previous snapshot.
void Companion::show(const PipelineSnapshot& snapshot) {
  lastSnapshot_ = snapshot;
  pushPolicy(snapshot, false);
  notify(snapshot);
  draw(snapshot);
}

void Companion::notify(const PipelineSnapshot& snapshot) {
  for (const auto& event : snapshot.events) {
    // An event that the cap notices already cover is left out, so the user is not told twice.
    if (Presentation::eventIsCoveredByAllowance(event, snapshot.capNoticed)) continue;
    notifications_->post(eventNotice(snapshot, event), "event", event.appID);
  }
  for (const auto& alert : Presentation::alertsToPost(snapshot.alerts)) {
    notifications_->post(Presentation::alertText(nameOf(snapshot, alert.appID), alert), "alert", alert.appID);
  }
  for (const auto& notice : snapshot.capNotices) notifications_->post(notice.body, "cap", notice.appID);
  // Without a filter status, nothing counts as slowed.
  const auto slowed = filterStatus_ ? filterStatus_->slowed : std::vector<std::string>{};
  const std::uint64_t burst = pipeline_->config().slowBurstBytes;
  for (const auto& id : slowNotices_.take(snapshot.sessionID, slowed, ownID_)) {
    notifications_->post(Presentation::slowNotice(nameOf(snapshot, id), burst), "slow", id);
  }
}

// Returns early when the policy equals the last one sent and the refresh is not yet due.
// lastPolicy_ is empty before the first push, so that one goes out whatever the clock says.
void Companion::pushPolicy(const PipelineSnapshot& snapshot, bool force) {
  const Config config = pipeline_->config();
  std::optional<std::string> ownPath;
  std::error_code error;
  if (auto self = std::filesystem::read_symlink("/proc/self/exe", error); !error) ownPath = self.string();
  FilterPolicy policy = makeFilterPolicy(config, snapshot.enforcing, snapshot.rows, std::nullopt, ownID_, ownPath);
  const auto now = SteadyClock::now();
  const bool due = now - lastPush_ >= std::chrono::duration<double>(kPolicyRefreshSeconds);
  if (!force && !due && lastPolicy_ && *lastPolicy_ == policy) return;
  // Noted before the outcome is known. A push that brings back no status is therefore repeated at
  // the next refresh or policy change, not on each snapshot.
  lastPush_ = now;
  lastPolicy_ = policy;
  auto status = filter_->apply(policy);
  // The file is touched only when the status changes, except on the first push: even if that gives
  // no status, it must remove a file left by an earlier run.
  if (status != filterStatus_ || !wroteFilterStatus_) {
    // `vantry filter status` reads this instead of pushing a policy of its own.
    std::error_code ignored;
    try {
      if (status) {
        writeFileAtomically(paths_.filterStatus, status->toJSON());
      } else {
        std::filesystem::remove(paths_.filterStatus, ignored);
      }
    } catch (const std::system_error&) {
    }
    wroteFilterStatus_ = true;
  }
  filterStatus_ = std::move(status);
}

void Companion::draw(const PipelineSnapshot& snapshot) {
  ViewContext context;
  context.filter = filterStatus_;
  context.burstBytes = pipeline_->config().slowBurstBytes;
  if (planSnapshot_) {
    if (auto line = Presentation::menuPlanLine(planList_, *planSnapshot_)) context.planLines.push_back(*line);
    context.planError = planSnapshot_->storeError;
  }
  // Published before the key hints are added below, so the dashboard's copy does not carry them.
  // It happens in both output modes.
  if (dashboard_) dashboard_->publish({snapshot, context, planSnapshot_, pipeline_->config()}, SystemClock().now());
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

}  // namespace

int runCompanion(const Paths& paths, const RunOptions& options, std::ostream& out, std::ostream& err) {
  // Checked before run() takes the lock or creates a folder, so a bad interval leaves nothing
  // behind.
  if (options.intervalSeconds < 1 || options.intervalSeconds > 3600) {
    throw UsageError("the sampling interval must be 1 to 3600 seconds");
  }
  Companion companion(paths, options, out, err);
  return companion.run();
}

}  // namespace vantry
