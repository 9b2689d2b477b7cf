#include "ControlService.hpp"

#include "filter/FilterNames.hpp"
#include "filter/FlowGate.hpp"
#include "platform/system/ProcessStart.hpp"

namespace vantry {
namespace {

// Routes the channel's requests to a FilterControl; any other method is refused. A push
// from a companion other than the one the filter obeys is answered with the holder and
// reaches nothing: two companions pushing in turn would otherwise undo each other's
// limits every few seconds.
class ExportedControl final : public ExportedObject {
 public:
  ExportedControl(std::shared_ptr<FilterControl> control, std::shared_ptr<PolicyOwnership> ownership,
                  const FilterEngine& engine, std::shared_ptr<spdlog::logger> log)
      : control_(std::move(control)), ownership_(std::move(ownership)), engine_(engine),
        log_(std::move(log)) {}

  std::optional<std::string> call(std::string_view method, std::string_view argument,
                                  const PeerCredentials& sender) override {
    if (method != FilterControl::applyMethod) return std::nullopt;
    log_->trace("policy pushed by pid {} uid {}", sender.pid, sender.uid);
    if (auto holder = ownership_->claim(PolicyHolder{sender.uid, sender.pid}, engine_.now())) {
      log_->debug("refused the policy of pid {} uid {}: the filter obeys pid {} uid {}", sender.pid,
                  sender.uid, holder->pid, holder->uid);
      return holder->refusalJSON();
    }
    std::optional<std::string> answer;
    control_->applyWithPolicy(argument, [&](std::string status) { answer = std::move(status); });
    return answer.value_or(std::string());
  }

 private:
  std::shared_ptr<FilterControl> control_;
  std::shared_ptr<PolicyOwnership> ownership_;
  const FilterEngine& engine_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace

ControlService::ControlService(FilterEngine& engine, Options options,
                               std::shared_ptr<spdlog::logger> log)
    : engine_(engine), options_(std::move(options)), log_(std::move(log)),
      queue_(std::make_unique<AsioSerialQueue>(queueLabel)) {
  auto processStart = options_.processStart ? options_.processStart : PolicyOwnership::ProcessStart(processStartTicks);
  ownership_ = std::make_shared<PolicyOwnership>(FlowGate::staleAfter, std::move(processStart));
}

ControlService::~ControlService() {
  // The listener's handlers run on the queue: stop its thread first, then close the
  // listener here, and only then let the queue's context go.
  queue_->stop();
  listener_.reset();
  queue_.reset();
}

std::filesystem::path ControlService::socketPath() const {
  return FilterNames::socketPath(options_.socketFolder, options_.version);
}

std::size_t ControlService::connectionCount() const {
  // Read without the queue: the listener is made once before the future is ready.
  return listener_ ? listener_->connectionCount() : 0;
}

std::shared_future<std::error_code> ControlService::start() {
  if (started_) return *started_;
  auto done = std::make_shared<std::promise<std::error_code>>();
  started_ = done->get_future().share();
  queue_->schedule(0, [this, done] { setUp(*done); });
  return *started_;
}

void ControlService::setUp(std::promise<std::error_code>& done) {
  if (listener_) {
    done.set_value({});
    return;
  }
  ControlListener::Options listenerOptions;
  listenerOptions.socketPath = socketPath();
  listenerOptions.accessGroup = options_.accessGroup;
  listenerOptions.idleTimeout = options_.idleTimeout;
  listenerOptions.requestTimeout = options_.requestTimeout;
  listenerOptions.firstRequestTimeout = options_.firstRequestTimeout;
  // The companion the filter obeys always finds a place, even with every other one held.
  listenerOptions.reserved = [ownership = ownership_](const PeerCredentials& peer) {
    const auto holder = ownership->holder();
    return holder && holder->pid == peer.pid && holder->uid == peer.uid;
  };
  auto accept = [this](const PeerCredentials& peer) -> std::shared_ptr<ExportedObject> {
    // A companion keeps its connection: one such line per companion run and filter start.
    log_->trace("control connection from pid {} uid {}", peer.pid, peer.uid);
    return std::make_shared<ExportedControl>(
        std::make_shared<ControlHandler>(engine_, summaries_, log_), ownership_, engine_, log_);
  };
  auto refused = [this](const PeerCredentials& peer) {
    log_->debug("refused peer pid {} uid {}", peer.pid, peer.uid);
  };
  auto listener = std::make_unique<ControlListener>(queue_->context(), std::move(listenerOptions),
                                                    options_.requirement, accept, refused);
  try {
    listener->resume();
  } catch (const std::system_error& error) {
    log_->error("control channel not available: {}", error.what());
    done.set_value(error.code());
    return;
  }
  listener_ = std::move(listener);
  done.set_value({});
}

}  // namespace vantry
