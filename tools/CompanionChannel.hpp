// The running companion's command channel: an owner-only Unix socket beside its instance
// lock, through which `vantry limits` switches limits and asks for their state from any
// terminal. The companion serves it from its main loop (one short request per
// connection, a one-line JSON reply); the client side is a plain function. Peers of
// another user are refused, whatever the socket file's mode.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "restriction/PipelineSnapshot.hpp"
#include "support/Date.hpp"

namespace vantry {

class CompanionChannel {
 public:
  // Switches limits on or off by hand and answers the snapshot that results, after the
  // companion has acted on it.
  using Switch = std::function<PipelineSnapshot(bool on)>;

  // Listens at `path`, replacing what is there (the caller holds the instance lock, so
  // no other companion uses it). Raises std::system_error when the socket cannot be made.
  explicit CompanionChannel(std::filesystem::path path);
  ~CompanionChannel();  // closes and removes the socket

  CompanionChannel(const CompanionChannel&) = delete;
  CompanionChannel& operator=(const CompanionChannel&) = delete;

  // The listening descriptor, to poll for POLLIN.
  int fd() const { return listener_; }

  // Follows the limiting state, so that a status can say since when it holds.
  void observe(const PipelineSnapshot& snapshot, Date now);

  // Answers every waiting connection; `switchLimits` runs for "on" and "off".
  void serve(const Switch& switchLimits, Date now);

 private:
  std::string reply(const std::string& request, const Switch& switchLimits, Date now);
  std::string state() const;

  std::filesystem::path path_;
  int listener_ = -1;
  bool enforcing_ = false;
  std::optional<RestrictionReason> reason_;
  std::optional<Date> since_;  // when the current state began, as this companion saw it
};

// The exit status of `vantry limits [on|off]`: asks the first companion that answers at
// one of `paths`, in order, and prints its answer; 1 when none is running or it refused.
int limitsCommand(const std::vector<std::filesystem::path>& paths, const std::optional<std::string>& request,
                  std::ostream& out, std::ostream& err);

}  // namespace vantry
