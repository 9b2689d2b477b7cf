// The companion's side of the filter: the policy built from each snapshot, pushed when it
// changes, at least every few seconds and again as soon as the filter restarts, and the
// filter's answer kept for the view and for `vantry filter status`.
#include "companion/Companion.hpp"

#include <filesystem>

#include "cli/FilterCommands.hpp"
#include "cli/FilterLink.hpp"
#include "companion/EventLoop.hpp"
#include "Pipeline.hpp"
#include "filter/PolicyBuilder.hpp"
#include "support/AtomicFile.hpp"

namespace vantry {

namespace {

constexpr double kPolicyRefreshSeconds = 10;

std::string filterLostNotice(const std::string& why) {
  return "Slow and Block stopped: the filter does not take this companion's limits (" + why +
         "). Limits are on, but nothing is slowed or blocked until it answers again.";
}

}  // namespace

void Companion::pushPolicy(const PipelineSnapshot& snapshot, bool force) {
  const Config config = pipeline_->configInForce();
  // Our own program does not move while it runs: its path is read once.
  static const std::optional<std::string> ownPath = [] {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::nullopt : std::optional<std::string>(self.string());
  }();
  FilterPolicy policy = makeFilterPolicy(config, snapshot.enforcing, snapshot.rows, std::nullopt, ownID_, ownPath);
  const auto now = SteadyClock::now();
  const bool due = now - lastPush_ >= std::chrono::duration<double>(kPolicyRefreshSeconds);
  if (!force && !due && lastPolicy_ && *lastPolicy_ == policy) return;
  lastPush_ = now;
  lastPolicy_ = policy;
  if (!sources_) {
    // Start-up and shutdown wait for the answer, which the link gives after any push
    // still under way: the last policy of a run must reach the filter before the
    // companion ends.
    takeFilterAnswer(policy, snapshot.enforcing, filter_->pushAndWait(policy));
    return;
  }
  // While the loop runs, a push goes out on the link's own thread and its answer comes
  // back to the loop: a filter that is slow to answer never holds up the loop. One push
  // is under way at a time; the newest policy waits for it.
  if (pushing_) {
    waitingPush_ = std::make_pair(std::move(policy), snapshot.enforcing);
    return;
  }
  startPush(std::move(policy), snapshot.enforcing);
}

void Companion::startPush(FilterPolicy policy, bool enforcing) {
  pushing_ = true;
  filter_->push(policy, [this, policy, enforcing](FilterLink::Answer link) mutable {
    events_->post([this, policy = std::move(policy), enforcing, link = std::move(link)]() mutable {
      pushing_ = false;
      takeFilterAnswer(policy, enforcing, std::move(link));
      if (auto waiting = std::exchange(waitingPush_, std::nullopt); waiting && sources_) {
        startPush(std::move(waiting->first), waiting->second);
      }
    });
  });
}

void Companion::followFilterRestarts() {
  // The link pushes the latest policy again by itself when the filter's connection ends
  // and when its socket comes back; the answer is taken as any other push's. A filter
  // that is only restarting fails those pushes for a moment: that alone raises no notice
  // of a lost filter, which the regular pushes still raise if it stays away.
  filter_->onRepushed([this](const FilterPolicy& policy, FilterLink::Answer link) {
    events_->post([this, policy, link = std::move(link)]() mutable {
      takeFilterAnswer(policy, /*enforcing=*/false, std::move(link));
    });
  });
}

void Companion::takeFilterAnswer(const FilterPolicy& policy, bool enforcing, FilterLink::Answer answer) {
  // Answers given on the link's thread reach the loop in order, but the waited-for ones of
  // start-up and shutdown are taken at once: one that waited on the loop may be older.
  if (answer.sequence != 0 && answer.sequence < filterAnswerSequence_) return;
  filterAnswerSequence_ = std::max(filterAnswerSequence_, answer.sequence);
  auto& status = answer.status;
  filterHeldBy_ = answer.heldBy;
  if (status) {
    filterAnswered_ = true;
    filterLossNoticed_ = false;
  } else if (answer.failure && enforcing && filterAnswered_ && !filterLossNoticed_) {
    // Limits are on and the filter that was slowing and blocking no longer takes the
    // policy: its last one goes stale within seconds and every flow runs free. Said once
    // per loss, and kept with the other notices.
    filterLossNoticed_ = true;
    post(filterLostNotice(*answer.failure), "filter", "");
  }
  {
    // `vantry filter status` reads this instead of pushing a policy of its own. Beside the
    // filter's answer it keeps what the policy blocks and when the answer came: the
    // filter lists a refusal for 5 s only, which a push every few seconds may miss.
    std::error_code ignored;
    try {
      if (status) {
        writeFileAtomically(paths_.filterStatus, filterStatusRecord(*status, policy, SystemClock().now()));
      } else {
        std::filesystem::remove(paths_.filterStatus, ignored);
      }
    } catch (const std::system_error&) {
    }
    wroteFilterStatus_ = true;
  }
  filterStatus_ = std::move(status);
}

}  // namespace vantry
