// The local web dashboard of `vantry run`: an HTTP listener on 127.0.0.1 serving the page,
// the live view, the history, the controls and /metrics. The companion's loop thread
// publishes each snapshot and notice to it and runs the commands it queues (limits,
// allow for this session); configuration edits (rules, plans, alerts, network marks,
// settings) go through ConfigurationService on the listener's threads, and the companion
// applies what they saved before the request is answered.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/system/LoginStart.hpp"
#include "platform/system/Paths.hpp"
#include "companion/SnapshotView.hpp"
#include "config/Config.hpp"
#include "dashboard/DashboardServer.hpp"
#include "dashboard/DashboardToken.hpp"
#include "dashboard/MetricsText.hpp"
#include "dashboard/UsageHistory.hpp"
#include "plans/PlanSnapshot.hpp"
#include "restriction/NetworkCondition.hpp"
#include "restriction/PipelineSnapshot.hpp"
#include "support/Date.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class Pipeline;

// A change that only the loop thread may make; answered once it ran.
class DashboardCommand {
 public:
  enum class Kind { setLimits, allow, revokeAllow };

  DashboardCommand(Kind kind, bool on, std::string appID) : kind_(kind), on_(on), appID_(std::move(appID)) {}

  // Runs the command on the pipeline (loop thread only).
  PipelineSnapshot apply(Pipeline& pipeline) const;
  // Tells the waiting request that the command ran and what the snapshot now says.
  void finish(const PipelineSnapshot& snapshot);
  // Tells the waiting request that the command will not run (the companion stops).
  void cancel();
  std::future<bool> result() { return done_.get_future(); }

 private:
  Kind kind_;
  bool on_;
  std::string appID_;
  std::promise<bool> done_;
};

struct DashboardLiveInputs {
  const PipelineSnapshot& snapshot;
  const ViewContext& context;
  const std::optional<PlanSnapshot>& plans;
  const Config& config;
  std::optional<NetworkCondition> network = std::nullopt;  // the network the machine is on
};

class Dashboard {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port) for this process's user alone, with a
  // new token in the data folder, and writes the address file and the launcher page for
  // `vantry open`. Raises std::runtime_error when the port cannot be bound, and
  // std::system_error when a file cannot be written.
  Dashboard(const Paths& paths, int port, Calendar calendar, DashboardLimits limits = {});
  // Stops listening, ends every connection, waits for the listener's threads and removes
  // the address file and the launcher page.
  ~Dashboard();

  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  int port() const { return port_; }

  // Loop thread: the newest snapshot and what the companion knows besides it. Only a copy
  // is kept here; the page's view of it is built when a page asks.
  void publish(const DashboardLiveInputs& inputs, Date now);
  // Loop thread: counts a sample block's bytes for /metrics (call once per block).
  void countSample(const PipelineSnapshot& snapshot);
  // Loop thread: a notice as it was posted to the desktop.
  void addNotice(const std::string& text, Date at);
  // Loop thread: the commands queued since the last call, oldest first.
  std::vector<std::shared_ptr<DashboardCommand>> takeCommands();
  // Set before commands come: called on a listener thread after each command is queued,
  // so the loop takes it at once.
  void onCommand(std::function<void()> wake);

  // Set before edits come: called on a listener thread after an edit saved the
  // configuration, so the loop reads it at once. The edit is answered once the loop took
  // it and read the file after (or after a bound, or when the dashboard stops).
  void onConfigSaved(std::function<void()> wake);
  // Loop thread: the edits saved so far, to be told (set_value) once the file was read.
  std::vector<std::promise<void>> takeSavedEdits();

  // The live view as last published (the page's /api/live answer).
  nlohmann::json live() const;
  // The /metrics text; any thread.
  std::string metrics();

  // What turning "start at login" on or off in the settings does (LoginStart::apply for
  // the companion's user); without one, the setting is only saved. Any thread.
  void setLoginStart(std::function<LoginStartState(bool)> loginStart);

 private:
  struct Published {
    PipelineSnapshot snapshot;
    ViewContext context;
    std::optional<PlanSnapshot> plans;
    Config config;
    std::optional<NetworkCondition> network;
    std::map<std::string, Presentation::RateBandMemory> bands;
    Date now;
  };
  static nlohmann::json liveView(const Published& published);

  void route();
  bool admit(const httplib::Request& request, httplib::Response& response, bool bearerOnly);
  void answerCommand(std::shared_ptr<DashboardCommand> command, httplib::Response& response);
  nlohmann::json configEdit(const std::string& path, const nlohmann::json& body);

  const Paths paths_;
  const DashboardFiles files_;
  const std::string token_;
  std::unique_ptr<DashboardServer> server_;
  int port_ = 0;
  UsageHistory history_;

  mutable Mutex mutex_;
  std::optional<Published> published_ GUARDED_BY(mutex_);
  std::deque<nlohmann::json> notices_ GUARDED_BY(mutex_);
  SampleCounters counters_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<DashboardCommand>> commands_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::function<void()> wake_ GUARDED_BY(mutex_);
  std::function<void()> savedWake_ GUARDED_BY(mutex_);
  std::vector<std::promise<void>> savedEdits_ GUARDED_BY(mutex_);

  std::mutex editMutex_;  // one configuration edit at a time; guards loginStart_
  std::function<LoginStartState(bool)> loginStart_;
  std::map<std::string, Presentation::RateBandMemory> bands_;  // loop thread only
};

}  // namespace vantry
