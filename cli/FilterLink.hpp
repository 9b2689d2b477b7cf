// The companion's side of the filter's control channel: pushes a policy and reads back
// the filter's status over one kept connection, with a short time-out per push. A filter
// that is not running answers nothing. The connection lives on the link's own thread
// ("filter-link"), so a push never waits on the caller's thread unless it asks to with
// apply(). When the kept connection ends (the filter restarted), the link pushes the
// latest policy again at once, and again as soon as the filter's socket comes back.
// Construct, call and destroy from one thread; answers arrive on the link's thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/system/Paths.hpp"
#include "filter/PolicyHolder.hpp"
#include "filter/FilterPolicy.hpp"

namespace vantry {

class FilterLink {
 public:
  // Seconds a push may take before the filter counts as not running.
  static constexpr double kTimeoutSeconds = 2;

  // What the filter said to one push: its status, or the other companion it obeys (this
  // one's policy was refused), or why no answer came ("the filter closed the connection").
  struct Answer {
    std::optional<FilterStatus> status;
    std::optional<PolicyHolder> heldBy;
    std::optional<std::string> failure;
    // Answers are numbered as the filter gave them, so one taken late is known as older.
    std::uint64_t sequence = 0;
  };

  // The filter's socket for the version of the VantryFilter installed beside this
  // program, in VANTRY_FILTER_SOCKET_FOLDER or the filter's default folder.
  explicit FilterLink(const Environment& environment = currentEnvironment());
  explicit FilterLink(std::filesystem::path socketPath);
  ~FilterLink();
  FilterLink(const FilterLink&) = delete;
  FilterLink& operator=(const FilterLink&) = delete;

  // Pushes `policy` after any push under way and waits for the answer: the filter's status
  // after it applied `policy`; absent when no filter answered or when it obeys another
  // companion (then `heldBy` names that one).
  std::optional<FilterStatus> apply(const FilterPolicy& policy);
  // As apply(), the whole answer.
  Answer pushAndWait(const FilterPolicy& policy);
  // The other companion that refused the last `apply` or `pushAndWait`; absent when it was not refused.
  const std::optional<PolicyHolder>& heldBy() const { return heldBy_; }
  // Why the last `apply` got no answer; absent when it was answered or refused.
  const std::optional<std::string>& failure() const { return failure_; }

  // Pushes `policy` after any push under way and returns at once; `done` gets the answer
  // on the link's thread.
  void push(FilterPolicy policy, std::function<void(Answer)> done);
  // Called on the link's thread with each answer to a push the link made of its own
  // accord (the latest policy again, after the filter restarted). Set before any push.
  void onRepushed(std::function<void(const FilterPolicy&, Answer)> repushed);

  // Connections opened to the filter so far; any thread.
  std::uint64_t connectionsOpened() const;

  // "another companion (user alice, pid 1234)", the user by name where it has one.
  static std::string describe(const PolicyHolder& holder);

  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  class Worker;

  std::filesystem::path socketPath_;
  std::unique_ptr<Worker> worker_;
  std::optional<PolicyHolder> heldBy_;
  std::optional<std::string> failure_;
};

}  // namespace vantry
