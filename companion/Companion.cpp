// Start-up, recovery and shutdown of `vantry run`: the instance lock, the files, the
// objects the loop works with, what an earlier run left behind, and the stopping order.
#include "companion/Companion.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cli/CommandError.hpp"
#include "companion/CompanionChannel.hpp"
#include "companion/CompanionDesktop.hpp"
#include "companion/ConfigReloader.hpp"
#include "companion/EventLoop.hpp"
#include "platform/system/SerialQueue.hpp"
#include "dashboard/Dashboard.hpp"
#include "dashboard/MetricsEndpoint.hpp"
#include "platform/system/LoginStart.hpp"
#include "platform/system/Spawn.hpp"
#include "platform/system/SpawnLauncher.hpp"
#include "platform/system/SpawnRunner.hpp"
#include "platform/system/StrandLanes.hpp"
#include "platform/process/OwnProcesses.hpp"
#include "cli/NoticeLog.hpp"
#include "cli/ConfigCommands.hpp"
#include "cli/FilterLink.hpp"
#include "platform/network/NetworkWatcher.hpp"
#include "companion/NoticeActions.hpp"
#include "companion/NotificationQueue.hpp"
#include "Pipeline.hpp"
#include "PlanTracker.hpp"
#include "companion/PlanWorker.hpp"
#include "cli/RecordedUsage.hpp"
#include "alerts/NotificationDelivery.hpp"
#include "config/ConfigFile.hpp"
#include "support/AtomicFile.hpp"
#include "dish/CurlDishTransport.hpp"
#include "dish/StarlinkDish.hpp"
#include "enforcement/CustomActiveRecord.hpp"
#include "enforcement/RuleEngine.hpp"
#include "enforcement/StepRunner.hpp"
#include "platform/network/LinuxNetwork.hpp"
#include "platform/process/DesktopEntries.hpp"
#include "platform/notify/DesktopNotificationCenter.hpp"
#include "platform/process/LinuxProcessControl.hpp"
#include "platform/process/LoginUsers.hpp"
#include "platform/process/SystemProcessInfoSource.hpp"
#include "platform/system/Terminal.hpp"
#include "presentation/RowNames.hpp"
#include "sampling/AppAttribution.hpp"
#include "sampling/NettopStream.hpp"
#include "sampling/OwnIdentity.hpp"
#include "sampling/ProcessTable.hpp"
#include "presentation/Messages.hpp"
#include "store/StoreRecovery.hpp"
#include "store/UsageStore.hpp"
#include "support/InstanceLock.hpp"

namespace vantry {

namespace {

constexpr double kStepTimeoutSeconds = 60;

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path ownFolder() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

std::filesystem::path committedBlockPath(const Paths& paths) {
  return paths.instanceLock.parent_path() / "usage-committed";
}

std::unique_ptr<UsageSource> makeSource(const RunOptions& options, const Paths& paths, bool resolveDestinations,
                                        std::ostream& err) {
  if (options.source == "none") return std::make_unique<SilentUsageSource>();
  if (options.source != "tool") {
    try {
      return std::make_unique<RecordedUsageSource>(options.source, options.intervalSeconds);
    } catch (const std::system_error& error) {
      throw UsageError("cannot read the recorded usage log " + options.source + ": " + error.code().message());
    }
  }
  const std::string tool = options.usageTool.value_or((ownFolder() / "vantry-usage").string());
  if (auto problem = whyNotExecutable(tool)) {
    err << "vantry: the usage tool " << tool << " " << *problem << "; usage is not measured until "
        << (*problem == "is missing" ? "it is there" : "it may be run") << "\n";
  }
  auto command = NettopStream::commandFor(options.intervalSeconds);
  command.front() = tool;
  // Beside the lock, in the runtime folder: a relaunched tool resumes its predecessor's
  // per-socket counts from it instead of losing what they carried meanwhile. Only our
  // own tool knows the option; another one given instead gets the plain command line.
  // The companion keeps the receipt of the last block it has stored in the second file, so
  // a tool relaunched after the companion was killed counts again what it never stored.
  if (std::filesystem::path(tool).filename() == "vantry-usage") {
    command.insert(command.end(), {"--resume-file", (paths.instanceLock.parent_path() / "usage-sockets").string(),
                                   "--committed-file", committedBlockPath(paths).string(), "--process-changes"});
    // Read once: the tool started with it keeps it until the companion starts again.
    if (resolveDestinations) command.push_back("--resolve-destinations");
  }
  return std::make_unique<NettopStream>(std::make_shared<SpawnLauncher>(), std::move(command));
}

}  // namespace

Companion::Companion(const Paths& paths, const RunOptions& options, std::ostream& out, std::ostream& err)
    : paths_(paths), options_(options), out_(out), err_(err), ownID_(ownAppID()), events_(std::make_unique<EventLoop>()) {}

Companion::~Companion() {
  // A start that failed half-way may have queued steps, and the engine waits for its steps
  // as it goes: they run on the loop, so it runs for them first.
  if (pipeline_) events_->runUntil([this] { return !pipeline_->stepsPending(); });
}

int Companion::run() {
  if (!start()) return kExitFailure;
  loop();
  stop();
  return kExitOK;
}

bool Companion::start() {
  std::error_code ignored;
  for (const auto& file : {paths_.instanceLock, paths_.database, paths_.configFile}) {
    // Named here: the lock's own error would only say its file does not exist. New
    // folders are the user's alone: their files' names and times tell when they were online.
    try {
      createFolders(file.parent_path());
    } catch (const std::system_error& error) {
      err_ << "vantry: cannot make the folder " << file.parent_path().string() << ": " << error.code().message()
           << "\n";
      return false;
    }
  }
  auto outcome = InstanceLock::acquire(paths_.instanceLock);
  if (std::holds_alternative<InstanceLock::HeldElsewhere>(outcome)) {
    err_ << "vantry: another vantry run is already using " << paths_.instanceLock.string() << "\n";
    return false;
  }
  if (auto* failed = std::get_if<InstanceLock::Failed>(&outcome)) {
    err_ << "vantry: cannot take the instance lock " << paths_.instanceLock.string() << ": " << failed->message << "\n";
    return false;
  }
  lock_ = std::get<InstanceLock::Acquired>(outcome).lock;

  try {
    signals_ = std::make_unique<SignalPipe>();
  } catch (const std::system_error&) {
    throw CommandFailure("cannot create the signal pipe");
  }
  ConfigLoad loaded = loadConfigForCompanion(paths_, SystemClock().now());
  Config config = std::move(loaded.config);
  std::optional<std::string> configNotice;
  if (loaded.damage) {
    configNotice = startConfigNotice(loaded);
    err_ << "vantry: " << *configNotice << "\n";
    // Left where it stands, the file is still damaged: that lasts until it reads.
    if (!loaded.backup) configProblem_ = configNotice;
  }
  const bool firstStart = !std::filesystem::exists(paths_.database);
  std::shared_ptr<UsageStore> store = openStore();
  if (!store) return false;
  // The usage tool writes what it cannot count here; an earlier run's answer is not ours.
  usageStatus_ = paths_.instanceLock.parent_path() / "vantry-usage-status.json";
  std::filesystem::remove(usageStatus_, ignored);
  ::setenv(usage::CountingGaps::kFileVariable, usageStatus_.c_str(), 1);
  source_ = makeSource(options_, paths_, config.resolveDestinations, err_);
  committedBlocks_.emplace(committedBlockPath(paths_));

  // Our own processes (watchdog, usage tool and guard, steps) are never an application's.
  auto own = std::make_shared<const OwnProcesses>(getpid());
  // Processes are read once and kept while the usage tool reports their changes; each
  // one a change names is asked about once whether it is ours.
  processTable_ = std::make_shared<ProcessTable>(
      std::make_shared<WithoutOwnProcesses>(std::make_shared<SystemProcessInfoSource>(), own),
      [own](std::int32_t pid) { return own->contains(pid); });
  // Other people's programs on this machine are counted apart and never limited by us.
  auto attribution = std::make_shared<AppAttribution>(
      processTable_,
      loginUserScope(::geteuid()));
  std::weak_ptr<AppAttribution> weakAttribution = attribution;
  auto control = std::make_shared<LinuxProcessControl>([weakAttribution](const std::string& appID) {
    std::vector<pid_t> pids;
    if (auto attribution = weakAttribution.lock()) {
      auto running = attribution->runningApps();
      if (auto it = running.pidsByApp.find(appID); it != running.pidsByApp.end()) pids.assign(it->second.begin(), it->second.end());
    }
    return pids;
  }, own);
  // Processes an earlier run stopped and could not continue are continued first; that
  // run's watchdog must not wake later and continue what this run stops.
  auto ledger = std::make_shared<PauseLedger>(paths_.pauseLedger, control, getpid(), std::make_shared<SpawnLauncher>());
  ledger->setNeverStop([own](pid_t pid) { return own->contains(pid); });
  own->retireEarlierWatchdogs(paths_.pauseLedger);
  ledger->recoverLeftovers();
  // Programs a killed run quit and promised to start again are started now, once.
  control->keepLaunchesIn(paths_.pauseLedger.parent_path() / "relaunch-pending.json");
  control->relaunchLeftovers();
  control_ = control;
  // Custom steps run on the loop: each application's in a lane (a strand) of its own, each
  // step's process awaited as an event, so no step holds a thread or the loop.
  auto engine = std::make_shared<RuleEngine>(
      control, ledger,
      std::make_shared<StepRunner>(kStepTimeoutSeconds, std::make_shared<SpawnRunner>(events_->context())),
      options_.quitGraceSeconds, std::make_shared<CustomActiveRecord>(paths_.customRecord),
      std::make_shared<StrandLanes>(events_->context()));
  pipeline_ = std::make_shared<Pipeline>(
      attribution, store, engine, config, std::make_shared<SystemClock>(),
      [entries = DesktopEntries::fromEnvironment(environmentValue)](const std::string& id) -> std::optional<std::string> {
        // An application the store has not named yet (a rule, no traffic so far) is named
        // by its desktop entry, as its rows are once it has traffic.
        if (!id.starts_with("proc:") && !id.starts_with("/")) {
          if (auto entry = entries->find(id)) return entry->name;
        }
        return Presentation::displayNameForID(id);
      },
      ownID_);

  auto network = std::make_shared<LinuxNetwork>();
  const DishEndpoint dishEndpoint = options_.dishAddress ? *DishEndpoint::parse(*options_.dishAddress) : DishEndpoint::standard();
  auto tracker = std::make_shared<PlanTracker>(
      store, std::make_shared<StarlinkDish>(std::make_shared<CurlDishTransport>(dishEndpoint), dishEndpoint), network,
      config.plans, std::make_shared<SystemClock>(), Calendar::current());
  planList_ = config.plans;
  configReloader_.emplace(paths_.configFile);
  plans_ = std::make_unique<PlanWorker>(tracker);

  // Decided before the notification thread starts, which reads it for every notice.
  keys_ = std::make_unique<RawKeys>();
  live_ = !options_.json && outputIsTerminal() && keys_->active();
  // On the live table notices show in its notices area; written to the terminal as well
  // they would be wiped by the next redraw.
  // Notices about one application being slowed, stopped or held at its allowance offer
  // to allow it for the session; the loop takes the presses.
  noticeActions_ = std::make_shared<NoticeActions>();
  auto center = std::make_shared<DesktopNotificationCenter>(
      currentEnvironment(),
      [this](const std::string& line) {
        if (!live_) err_ << "vantry: " << line << "\n";
      },
      DesktopNotificationCenter::AllowOffer{
          {"slow", "event", "cap"},
          [actions = noticeActions_](const std::string& appID) { actions->allow(appID); }});
  notices_ = std::make_unique<NoticeLog>(paths_.noticeLog);
  auto delivery = std::make_shared<NotificationDelivery>(center, [this](const std::string& line) {
    err_ << "vantry: " << line << "\n";
  });
  if (options_.dashboard) {
    try {
      dashboard_ = std::make_unique<Dashboard>(paths_, options_.dashboardPort, Calendar::current());
      dashboard_->setLoginStart(
          [](bool enabled) { return LoginStart::forThisProgram(currentEnvironment()).apply(enabled); });
      // A dashboard edit is in force when its request is answered: the file is read again on
      // the pipeline strand at once, not when the folder watch reports the write (the
      // watch's own look finds nothing new). An edit saved before the loop runs waits for
      // its first turn. The edits are taken before the file is read, so each one's save
      // comes before the read that answers it.
      dashboard_->onConfigSaved([this] {
        events_->post([this] {
          auto edits = dashboard_->takeSavedEdits();
          reloadConfigIfChanged(ConfigLook::always);
          for (auto& edit : edits) edit.set_value();
        });
      });
    } catch (const std::exception& error) {
      err_ << "vantry: the dashboard is off: " << error.what() << "\n";
    }
  }
  notifications_ = std::make_unique<NotificationQueue>(delivery, [this](const std::string& body) {
    if (dashboard_) dashboard_->addNotice(body, SystemClock().now());
  });
  startMetricsEndpoint(config);
  filter_ = std::make_unique<FilterLink>();
  followFilterRestarts();
  if (configNotice) post(*configNotice, "config", "");

  try {
    channel_ = std::make_unique<CompanionChannel>(paths_.companionSocket, &events_->context());
  } catch (const std::system_error& error) {
    err_ << "vantry: " << error.what() << "; vantry limits cannot reach this companion\n";
  }
  startDesktop();

  // Leave steps an earlier run could not finish run now, before anything new starts.
  show(pipeline_->recoverCustomSteps());
  // The watcher reads on its own thread, over a bus connection of its own.
  watcher_ = std::make_unique<NetworkWatcher>(std::make_unique<LinuxNetwork>());
  show(pipeline_->handle(watcher_->condition()));
  plans_->setCondition(watcher_->condition());
  if (options_.limitsOn) show(pipeline_->setManual(true));
  tellParts(firstStart, center->usesDesktop(), config.launchAtLogin);
  if (setAsideNotice_ && storeNotice_) post(*storeNotice_, "store", "");
  stream_ = source_->deltas();
  return true;
}

std::shared_ptr<UsageStore> Companion::openStore() {
  // A damaged file is kept under a dated name and counting starts again in a fresh one: a
  // damaged database must not stop the counting until someone deletes it.
  std::optional<std::string> damage = StoreRecovery::damage(paths_.database);
  std::shared_ptr<UsageStore> store;
  for (int attempt = 0; attempt < 2 && !store; ++attempt) {
    if (damage) {
      try {
        const auto kept = StoreRecovery::setAside(paths_.database, SystemClock().now());
        err_ << "vantry: the usage database " << paths_.database.string() << " is damaged (" << *damage
             << "); it is kept as " << kept.string() << " and a new one is started\n";
        setAsideNotice_ = true;
      } catch (const std::filesystem::filesystem_error& error) {
        err_ << "vantry: the usage database " << paths_.database.string() << " is damaged (" << *damage
             << ") and cannot be set aside: " << error.code().message() << "\n";
        return nullptr;
      }
    }
    try {
      // Daily sums follow the machine's zone, as the views' days do.
      store = std::make_shared<UsageStore>(paths_.database, Calendar::current());
    } catch (const UsageStoreError& error) {
      if (!damage && StoreRecovery::isDamage(error.code())) {
        damage = error.message();
        continue;
      }
      err_ << "vantry: cannot open the usage database " << paths_.database.string() << " (" << error.message()
           << "); check that you may write to " << paths_.database.parent_path().string() << "\n";
      return nullptr;
    }
  }
  checkDamagedStores();
  return store;
}

void Companion::checkDamagedStores() {
  const auto kept = StoreRecovery::unrecovered(paths_.database);
  storeNotice_.reset();
  if (!kept.empty()) storeNotice_ = Presentation::damagedStoreNotice(kept.back().filename().string(), kept.size());
}

void Companion::startMetricsEndpoint(const Config& config) {
  const auto settings = MetricsEndpointSettings::fromConfig(config);
  if (!settings) return;
  if (!dashboard_) {
    err_ << "vantry: /metrics is not served on " << settings->address << ": the dashboard that counts for it is off\n";
    return;
  }
  try {
    metricsEndpoint_ = std::make_unique<MetricsEndpoint>(*settings, [dashboard = dashboard_.get()] {
      return dashboard->metrics();
    });
    err_ << "vantry: /metrics is also served on " << metricsEndpoint_->url() << "\n";
  } catch (const MetricsEndpointRefused& refused) {
    // Also a notice: the live table would wipe a line on the terminal.
    err_ << "vantry: " << refused.what() << "\n";
    post(refused.what(), "metrics", "");
  }
}

void Companion::stop() {
  // Stopping order: no more samples, then limits end (stopped processes continue and leave
  // steps start), then the steps finish, then notifications drain and the lock goes.
  metricsEndpoint_.reset();
  dashboard_.reset();
  stopDesktop();
  stream_->stop();
  watcher_.reset();
  plans_.reset();
  show(pipeline_->shutdown());
  // The steps run on the loop, which runs again for them alone.
  events_->runUntil([this] { return !pipeline_->stepsPending(); });
  notifications_.reset();
  channel_.reset();
  if (live_) out_ << "\n";
  out_.flush();
  keys_.reset();
  lock_->release();
}

std::string Companion::startConfigNotice(const ConfigLoad& loaded) const {
  const std::string what = "The configuration file " + paths_.configFile.string() + " could not be read (" +
                           loaded.damage->text() + ")";
  if (loaded.backup) return what + "; it was set aside as " + loaded.backup->string() + " and the defaults are in use.";
  return what + " and could not be set aside (" + loaded.backupFailure.value_or("") +
         "); the defaults are in use until it reads, and no change is saved over it.";
}

void Companion::reloadConfigIfChanged(ConfigLook look) {
  // Edits made with the other commands while the companion runs take effect here. A file
  // that does not read is left where it is, and the configuration in force stays; the
  // notice lasts until the file reads again.
  auto reloaded = configReloader_->poll([this](const ConfigDamage& damage) {
    const std::string notice = "The configuration file " + paths_.configFile.string() + " could not be read (" +
                               damage.text() + "); the configuration in force is kept until it reads again.";
    const bool first = !configProblem_;
    configProblem_ = notice;
    err_ << "vantry: " << notice << "\n";
    if (first) post(notice, "config", "");
  }, look);
  if (!reloaded) return;
  if (configProblem_) {
    configProblem_.reset();
    std::error_code ignored;
    post(std::filesystem::exists(paths_.configFile, ignored)
             ? "The configuration file " + paths_.configFile.string() + " reads again; its settings are in force."
             : "The configuration file " + paths_.configFile.string() + " was moved away; the defaults are in force.",
         "config", "");
  }
  Config config = std::move(*reloaded);
  // The same configuration read twice (an edit applied at once, then the folder watch's
  // report of the same write) changes nothing and tells the filter nothing again.
  if (config == pipeline_->config()) return;
  if (config.plans != planList_) {
    planList_ = config.plans;
    plans_->replacePlans(config.plans);
  }
  show(pipeline_->setConfig(std::move(config)));
}

int runCompanion(const Paths& paths, const RunOptions& options, std::ostream& out, std::ostream& err) {
  if (options.intervalSeconds < 1 || options.intervalSeconds > 3600) {
    throw UsageError("the sampling interval must be 1 to 3600 seconds");
  }
  Companion companion(paths, options, out, err);
  return companion.run();
}

}  // namespace vantry
