#include "cli/FilterLink.hpp"

#include <pwd.h>

#include <future>
#include <vector>

#include <asio.hpp>

#include "platform/control/ControlClient.hpp"
#include "platform/control/ControlConnection.hpp"
#include "platform/control/FilterControl.hpp"
#include "platform/system/FolderWatch.hpp"
#include "platform/system/SerialQueue.hpp"
#include "filter/FilterNames.hpp"

namespace vantry {

namespace {

std::filesystem::path defaultSocket(const Environment& environment) {
  std::filesystem::path folder(FilterNames::defaultSocketFolder);
  if (auto it = environment.find("VANTRY_FILTER_SOCKET_FOLDER"); it != environment.end() && !it->second.empty()) {
    folder = it->second;
  }
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string version =
      error ? std::string("1") : FilterNames::ownVersionBeside(self.parent_path() / "VantryFilter");
  return FilterNames::socketPath(folder, version);
}

FilterLink::Answer answerOf(ControlConnection::Reply reply) {
  FilterLink::Answer answer;
  auto read = ControlClient::readPushReply(std::move(reply));
  if (auto* status = std::get_if<FilterStatus>(&read)) answer.status = std::move(*status);
  if (auto* holder = std::get_if<PolicyHolder>(&read)) answer.heldBy = *holder;
  if (auto* error = std::get_if<ControlError>(&read)) answer.failure = error->message;
  return answer;
}

}  // namespace

// Everything of the link that lives on its thread: the kept connection, the latest policy,
// and the watch on the socket's folder while the filter is away.
class FilterLink::Worker {
 public:
  explicit Worker(const std::filesystem::path& socketPath)
      : socketPath_(socketPath), queue_("vantry.companion.filter-link", "filter-link"),
        connection_(std::make_unique<ControlConnection>(queue_.context(), socketPath, kTimeoutSeconds)) {
    connection_->onEnded([this](std::size_t answered) { ended(answered); });
  }

  ~Worker() {
    // The connection and the watch run on the queue: its thread stops first.
    queue_.stop();
    stopWatching();
    connection_.reset();
  }

  void schedule(std::function<void()> task) { queue_.schedule(0, std::move(task)); }
  std::uint64_t opened() const { return connection_->opened(); }
  void onRepushed(std::function<void(const FilterPolicy&, Answer)> repushed) { repushed_ = std::move(repushed); }

  void push(FilterPolicy policy, std::function<void(Answer)> done) {
    latest_ = policy;
    send(policy, std::move(done));
  }

 private:
  void took(Answer& answer) {
    answer.sequence = ++answers_;
    // A second answer over one connection shows a filter that keeps it.
    if (connection_->answeredOnCurrent() >= 2) closedAfterOneAnswer_ = 0;
    if (answer.failure) {
      watchForSocket();
    } else {
      stopWatching();
    }
  }

  // The kept connection ended between pushes: the filter restarted, stopped, or closed it
  // as an older filter does after each answer. The latest policy goes out again at once,
  // except to a filter seen closing after every answer twice running: that one would
  // otherwise be pushed to again and again.
  void ended(std::size_t answered) {
    if (answered == 1) {
      if (++closedAfterOneAnswer_ >= 2) return;
    } else {
      closedAfterOneAnswer_ = 0;
    }
    repush();
  }

  // A push under way or waiting reconnects by itself and carries a policy as new; but
  // when it fails, the reason to push again may have come after it left (the socket came
  // back while it was trying), so it is tried once more then.
  void repushIfWanted(bool failed) {
    if (!std::exchange(repushWanted_, false) || !failed) return;
    repush();
  }

  void repush() {
    if (!latest_) return;
    if (connection_->busy()) {
      repushWanted_ = true;
      return;
    }
    send(*latest_, [this, policy = *latest_](Answer answer) {
      if (repushed_) repushed_(policy, std::move(answer));
    });
  }

  // Sends `policy` over the kept connection and hands its answer to `deliver`; a push
  // asked for meanwhile follows a failed one.
  void send(const FilterPolicy& policy, std::function<void(Answer)> deliver) {
    connection_->call(std::string(FilterControl::applyMethod), policy.toJSON(),
                      [this, deliver = std::move(deliver)](ControlConnection::Reply reply) {
                        Answer answer = answerOf(std::move(reply));
                        took(answer);
                        const bool failed = answer.failure.has_value();
                        deliver(std::move(answer));
                        repushIfWanted(failed);
                      });
  }

  // With no filter answering, its socket's folder is watched: the filter making its
  // socket again (created, then given its mode once it listens) is the moment to push.
  void watchForSocket() {
    if (watch_ || !latest_) return;
    try {
      watch_.emplace();
    } catch (const std::system_error&) {
      watch_.reset();
      return;
    }
    if (!watch_->watch(socketPath_.parent_path())) {
      watch_.reset();
      return;
    }
    readable_.emplace(queue_.context(), watch_->fd());
    armWatch();
  }

  void armWatch() {
    const auto generation = watchGeneration_;
    readable_->async_wait(asio::posix::stream_descriptor::wait_read, [this, generation](const std::error_code& error) {
      if (error || generation != watchGeneration_) return;
      bool socketChanged = false;
      bool folderChanged = false;
      for (const auto& change : watch_->takeChanges()) {
        if (change.path == socketPath_) socketChanged = true;
        if (change.path == socketPath_.parent_path()) folderChanged = true;
      }
      if (folderChanged) {
        // The folder itself changed (given its mode again, removed) or changes were lost:
        // followed again from scratch, if it is there, and the socket tried.
        stopWatching();
        watchForSocket();
        repush();
        return;
      }
      if (socketChanged) repush();
      armWatch();
    });
  }

  void stopWatching() {
    ++watchGeneration_;
    if (readable_) {
      std::error_code ignored;
      readable_->cancel(ignored);
      readable_->release();  // the watch's descriptor is closed by the watch
      readable_.reset();
    }
    watch_.reset();
  }

  const std::filesystem::path socketPath_;
  AsioSerialQueue queue_;
  std::unique_ptr<ControlConnection> connection_;
  std::optional<FilterPolicy> latest_;
  std::function<void(const FilterPolicy&, Answer)> repushed_;
  std::uint64_t answers_ = 0;     // answers given so far, the last one's sequence
  bool repushWanted_ = false;     // asked for while a push was under way
  int closedAfterOneAnswer_ = 0;  // connections in a row that ended after one answer
  std::optional<FolderWatch> watch_;
  std::optional<asio::posix::stream_descriptor> readable_;
  std::uint64_t watchGeneration_ = 0;
};

FilterLink::FilterLink(const Environment& environment) : FilterLink(defaultSocket(environment)) {}

FilterLink::FilterLink(std::filesystem::path socketPath)
    : socketPath_(std::move(socketPath)), worker_(std::make_unique<Worker>(socketPath_)) {}

FilterLink::~FilterLink() = default;

FilterLink::Answer FilterLink::pushAndWait(const FilterPolicy& policy) {
  std::promise<Answer> answered;
  auto future = answered.get_future();
  push(policy, [&answered](Answer answer) { answered.set_value(std::move(answer)); });
  Answer answer = future.get();
  heldBy_ = answer.heldBy;
  failure_ = answer.failure;
  return answer;
}

std::optional<FilterStatus> FilterLink::apply(const FilterPolicy& policy) { return pushAndWait(policy).status; }

void FilterLink::push(FilterPolicy policy, std::function<void(Answer)> done) {
  worker_->schedule([worker = worker_.get(), policy = std::move(policy), done = std::move(done)]() mutable {
    worker->push(std::move(policy), std::move(done));
  });
}

void FilterLink::onRepushed(std::function<void(const FilterPolicy&, Answer)> repushed) {
  worker_->schedule([worker = worker_.get(), repushed = std::move(repushed)]() mutable {
    worker->onRepushed(std::move(repushed));
  });
}

std::uint64_t FilterLink::connectionsOpened() const { return worker_->opened(); }

std::string FilterLink::describe(const PolicyHolder& holder) {
  std::string user = std::to_string(holder.uid);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(holder.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    user = found->pw_name;
  }
  return "another companion (user " + user + ", pid " + std::to_string(holder.pid) + ")";
}

}  // namespace vantry
