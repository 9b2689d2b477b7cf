// The running companion's command channel: an owner-only Unix socket beside its instance
// lock, through which `vantry limits` switches limits and asks for their state from any
// terminal. Connections are accepted and their requests read asynchronously, on the
// companion's event loop or on the channel's own queue ("vantry.companion.channel"), each
// within one deadline for the whole request, so a slow or silent client never holds up
// the main loop; the main loop only answers requests
// that are complete (one short request per connection, a one-line JSON reply). The
// client side is a plain function. Peers of another user are refused, whatever the
// socket file's mode; root, who may act on this user's processes anyway, is let in.
// Create, serve and destroy from the main loop's thread.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "restriction/PipelineSnapshot.hpp"
#include "support/Date.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class CompanionChannel {
 public:
  // Switches limits on or off by hand and answers the snapshot that results, after the
  // companion has acted on it.
  using Switch = std::function<PipelineSnapshot(bool on)>;

  // Seconds a client has, from its connection, to send its whole request.
  static constexpr double kRequestSeconds = 2;
  // Connections being read at once; more are closed at once until one finishes.
  static constexpr std::size_t kMaxReading = 16;

  // Listens at `path`, replacing what is there (the caller holds the instance lock, so
  // no other companion uses it). Requests are read on `context` when given (an event
  // loop the caller runs on the thread that serves), else on the channel's own queue.
  // Raises std::system_error when the socket cannot be made.
  explicit CompanionChannel(std::filesystem::path path, asio::io_context* context = nullptr);
  ~CompanionChannel();  // stops the queue, closes every connection and removes the socket

  CompanionChannel(const CompanionChannel&) = delete;
  CompanionChannel& operator=(const CompanionChannel&) = delete;

  // Readable (POLLIN) while complete requests wait for serve().
  int fd() const { return ready_; }

  // Follows the limiting state, so that a status can say since when it holds.
  void observe(const PipelineSnapshot& snapshot, Date now);

  // Answers every complete request; `switchLimits` runs for "on" and "off".
  void serve(const Switch& switchLimits, Date now);

  // A request read whole, and the connection to answer on (owned: closed when answered).
  struct Request {
    int fd = -1;
    std::string text;
  };

 private:
  class Reader;
  std::string reply(const std::string& request, const Switch& switchLimits, Date now);
  std::string state() const;
  // On the queue: a request is complete; wakes the main loop.
  void deliver(Request request);

  std::filesystem::path path_;
  int ready_ = -1;  // an eventfd, counting delivered requests
  Mutex mutex_;
  std::deque<Request> complete_ GUARDED_BY(mutex_);
  std::unique_ptr<Reader> reader_;
  bool enforcing_ = false;
  std::optional<RestrictionReason> reason_;
  std::optional<PlanLimit> planLimit_;
  std::optional<Date> since_;  // when the current state began, as this companion saw it
};

// The exit status of `vantry limits [on|off]`: asks the first companion that answers at
// one of `paths`, in order, and prints its answer; 1 when none is running or it refused.
int limitsCommand(const std::vector<std::filesystem::path>& paths, const std::optional<std::string>& request,
                  std::ostream& out, std::ostream& err);

}  // namespace vantry
