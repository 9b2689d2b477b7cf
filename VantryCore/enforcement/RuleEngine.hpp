// Applies each application's limit action (quit, pause, custom steps) while a limited
// session is enforced, and undoes it when the session ends. A serialized object: every
// operation holds the engine's one mutex, so operations run one at a time from any
// thread. Custom steps run as work in one lane per application (the owner's WorkLanes, an
// event loop's strands in the companion), one step after another in each lane, and take
// the engine's mutex for every read or write of its state; none holds a thread while its
// process runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "config/Config.hpp"
#include "enforcement/AppStatus.hpp"
#include "enforcement/CustomActiveRecord.hpp"
#include "enforcement/EngineEvent.hpp"
#include "enforcement/PauseLedger.hpp"
#include "enforcement/ProcessControl.hpp"
#include "enforcement/StepRunning.hpp"
#include "support/Date.hpp"
#include "support/Mutex.hpp"
#include "support/WorkLanes.hpp"

namespace vantry {

// Identifies one enter attempt or one step task; unique within an engine.
using StepToken = std::uint64_t;

// One application's quit attempt.
struct QuitState {
  std::optional<std::set<pid_t>> attemptedPids;  // the pids when the quit was asked
  std::optional<Date> attemptedAt;               // when it was asked
  bool accepted = false;   // the request was accepted
  bool refused = false;    // the quit counts as refused
  bool confirmed = false;  // the quit took effect
  bool appGone = false;    // the app no longer runs although attributed pids remain
  bool relaunch = false;   // relaunch the app when its action ends
  friend bool operator==(const QuitState&, const QuitState&) = default;
};

enum class CustomPhase { inFlight, active, failed };

// One application's custom action.
struct CustomState {
  CustomPhase phase = CustomPhase::inFlight;
  StepToken token = 0;            // the enter attempt
  std::optional<Step> leave;      // the rule's leave step when the enter step started
  std::set<pid_t> enterPids;      // the app's pids when the enter step started
  friend bool operator==(const CustomState&, const CustomState&) = default;
};

class RuleEngine {
 public:
  using Running = std::map<std::string, std::vector<pid_t>>;

  // `quitGrace`: seconds a quit may take before it counts as refused (also bounds waiting
  // for a deferred relaunch). `customRecord` may be null. Steps run through `steps`'
  // start() in `lanes`; without lanes they run on the threads that queue and finish them
  // (InlineWorkLanes).
  RuleEngine(std::shared_ptr<ProcessControl> control, std::shared_ptr<PauseLedger> ledger,
             std::shared_ptr<StepRunning> steps, double quitGrace,
             std::shared_ptr<CustomActiveRecord> customRecord, std::shared_ptr<WorkLanes> lanes = nullptr);
  RuleEngine(const RuleEngine&) = delete;
  RuleEngine& operator=(const RuleEngine&) = delete;
  // Waits for every step task to finish (as waitForSteps()).
  ~RuleEngine();

  // The app's leave failure if it has one, else its stored status, else unlimited.
  AppStatus status(const std::string& appID) const EXCLUDES(mutex_);
  // Every stored status, with leave failures overriding.
  std::map<std::string, AppStatus> statuses() const EXCLUDES(mutex_);

  // Applies every app's action for this tick. `running` lists every live pid attributed to
  // each app (stopped ones included); `rootOwnedPids` are never stopped. Returns the
  // events produced since the last call followed by this call's, in app id order.
  std::vector<EngineEvent> reconcile(bool enforcing, std::optional<std::int64_t> sessionID,
                                     const Config& config, const Running& running,
                                     const std::set<pid_t>& rootOwnedPids, Date now) EXCLUDES(mutex_);
  // Frees the app for the rest of the session (and always clears its leave failure).
  void allow(const std::string& appID) EXCLUDES(mutex_);
  // Takes back an allow; the next reconcile applies the app's action again.
  void revokeAllow(const std::string& appID) EXCLUDES(mutex_);
  // Drops the app's quit attempt, so the next reconcile asks again if it runs.
  void forgetQuit(const std::string& appID) EXCLUDES(mutex_);
  // Runs the leave steps an earlier run of the program left recorded; failures become
  // leave failures and events for the next reconcile. Blocks while the steps run, letting
  // other operations in.
  void recoverCustomLeftovers() EXCLUDES(mutex_);
  // Blocks until no step task is queued or runs. The lanes must get on meanwhile: never
  // call it from the thread that alone runs them (an event loop's own thread).
  void waitForSteps() EXCLUDES(mutex_);
  // True while a step task is queued or runs.
  bool stepsPending() const EXCLUDES(mutex_);

  // Inspection, for the owner and for tests.
  std::optional<QuitState> quitState(const std::string& appID) const EXCLUDES(mutex_);
  std::optional<CustomState> customState(const std::string& appID) const EXCLUDES(mutex_);
  std::map<std::string, Date> deferredRelaunches() const EXCLUDES(mutex_);
  std::set<pid_t> pausedPids(const std::string& appID) const EXCLUDES(mutex_);
  bool inSession() const EXCLUDES(mutex_);

 private:
  using Events = std::vector<EngineEvent>;
  // A step task's body: it calls `done` once when the task has finished with the engine.
  using StepTask = std::function<void(std::function<void()> done)>;

  std::vector<EngineEvent> reconcileHeld(bool enforcing, std::optional<std::int64_t> sessionID,
                                         const Config& config, const Running& running,
                                         const std::set<pid_t>& rootOwnedPids, Date now) REQUIRES(mutex_);
  void allowHeld(const std::string& appID) REQUIRES(mutex_);

  // Session handling.
  void clearOtherActions(const std::string& appID, const AppRule& rule, bool hasPids, Date now) REQUIRES(mutex_);
  void relaunchIfQuit(const std::string& appID, const QuitState& state, bool relaunch,
                      bool hasPids, Date now) REQUIRES(mutex_);
  void launchIfGone(const std::string& appID) REQUIRES(mutex_);
  void runDeferredRelaunches(const Running& running, Date now) REQUIRES(mutex_);
  void leaveSession(const Config& config, const Running& running, Date now) REQUIRES(mutex_);
  void forgetApp(const std::string& appID) REQUIRES(mutex_);

  // Rule actions.
  void quitApp(const std::string& appID, const AppRule& rule, const std::vector<pid_t>& pids,
               Date now, Events& events) REQUIRES(mutex_);
  void markQuitRefused(const std::string& appID, Events& events) REQUIRES(mutex_);
  void pauseApp(const std::string& appID, const std::vector<pid_t>& pids,
                const std::set<pid_t>& rootOwnedPids, Events& events) REQUIRES(mutex_);
  void releaseGonePids(const std::set<pid_t>& allPids) REQUIRES(mutex_);
  void customApp(const std::string& appID, const AppRule& rule, const std::vector<pid_t>& pids) REQUIRES(mutex_);
  void markCustomFailed(const std::string& appID, const std::string& message) REQUIRES(mutex_);
  void leaveCustom(const std::string& appID) REQUIRES(mutex_);
  void enterFinished(const std::string& appID, StepToken token, const StepOutcome& outcome) REQUIRES(mutex_);

  // Step tasks. `body` runs in the app's lane without mutex_ and takes it itself. Tasks
  // wait in handOver_ until an operation has let go of mutex_, and handOverSteps() then
  // gives them to the lanes in the order they were made.
  void enqueueStep(const std::string& appID, StepTask body) REQUIRES(mutex_);
  void handOverSteps() EXCLUDES(mutex_);
  void taskDone(StepToken token) REQUIRES(mutex_);
  void runEnterTask(const std::string& appID, const Step& enter, const std::optional<Step>& leave,
                    StepToken token, std::function<void()> done) EXCLUDES(mutex_);
  void runLeaveTask(const std::string& appID, const std::optional<Step>& leave,
                    std::function<void()> done) EXCLUDES(mutex_);

  const std::shared_ptr<ProcessControl> control_;
  const std::shared_ptr<PauseLedger> ledger_;
  const std::shared_ptr<StepRunning> steps_;
  const double quitGrace_;
  const std::shared_ptr<CustomActiveRecord> customRecord_;
  const std::shared_ptr<WorkLanes> lanes_;

  mutable Mutex mutex_;  // guards every field below
  CondVar stepsIdle_;  // signalled when stepTasks_ becomes empty
  bool inSession_ GUARDED_BY(mutex_) = false;
  std::optional<std::int64_t> currentSession_ GUARDED_BY(mutex_);
  bool enforcing_ GUARDED_BY(mutex_) = false;
  std::set<std::string> allowed_ GUARDED_BY(mutex_);
  std::map<std::string, AppStatus> appStatuses_ GUARDED_BY(mutex_);
  std::map<std::string, std::set<pid_t>> pausedPids_ GUARDED_BY(mutex_);
  std::map<std::string, std::set<pid_t>> deniedPids_ GUARDED_BY(mutex_);
  std::map<std::string, QuitState> quits_ GUARDED_BY(mutex_);
  std::map<std::string, CustomState> customs_ GUARDED_BY(mutex_);
  std::set<std::string> limitedEmitted_ GUARDED_BY(mutex_);
  std::set<std::string> refusalEmitted_ GUARDED_BY(mutex_);
  std::set<std::string> customFailedEmitted_ GUARDED_BY(mutex_);
  Events pendingEvents_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> leaveFailures_ GUARDED_BY(mutex_);
  std::map<std::string, Date> deferredRelaunch_ GUARDED_BY(mutex_);
  std::set<std::string> entered_ GUARDED_BY(mutex_);
  // Record entries an earlier run left whose leave step failed at this start, with that
  // step: they stay until it (or the same step run at a leave) has succeeded.
  std::map<std::string, std::optional<Step>> leftovers_ GUARDED_BY(mutex_);
  Running lastRunning_ GUARDED_BY(mutex_);
  Date lastNow_ GUARDED_BY(mutex_);
  std::set<StepToken> stepTasks_ GUARDED_BY(mutex_);  // queued or running
  std::deque<std::pair<std::string, WorkLanes::Work>> handOver_ GUARDED_BY(mutex_);  // (lane, task)
  bool handingOver_ GUARDED_BY(mutex_) = false;  // a thread is giving handOver_ to the lanes
  StepToken nextToken_ GUARDED_BY(mutex_) = 1;
};

}  // namespace vantry
