/*
 * Answers the flow host's callbacks with verdicts taken from the engine's flow table. A new flow
 * is checked for an active policy, described with the lock released, then decided under the lock.
 * The data of gated flows goes through one shared path for both directions, which passes, pauses
 * or drops each piece. For a pause it stores what the resumption needs in the engine's state and
 * schedules it there; the engine later resumes the flow through this provider.
 */
#include "FilterProvider.hpp"

#include <algorithm>
#include <netinet/in.h>
#include <string>

#include "filter/FlowGate.hpp"

namespace vantry {
namespace {

// Trailing slashes go first, so "/opt/tool/" gives "tool"; "/" alone gives an empty view. The
// result points into `path` and lives no longer than its text.
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

FilterProvider::FilterProvider(FilterEngine& engine, FlowDescribing& describer,
                               std::shared_ptr<spdlog::logger> log)
    : engine_(engine), describer_(describer), log_(std::move(log)) {}

void FilterProvider::startFilter(const std::function<void(std::optional<std::string>)>& done) {
  done(std::nullopt);
}

void FilterProvider::stopFilter(int, const std::function<void()>& done) { done(); }

NewFlowVerdict FilterProvider::handleNewFlow(const std::shared_ptr<FilterFlow>& flow) {
  double now = engine_.now();
  // Without a fresh policy nothing is gathered: the flow is let through unwatched.
  std::shared_ptr<const AppIDsByPath> idsByPath =
      engine_.withState([&](FilterEngine::State& state) -> std::shared_ptr<const AppIDsByPath> {
        // The shared pointer keeps this map alive while the flow is described outside the lock,
        // even if a new policy replaces it meanwhile.
        return state.flows.isActive(now) ? state.flows.sharedIDsByPath() : nullptr;
      });
  if (!idsByPath) return NewFlowVerdict::allow();

  FlowDescription description = describer_.describeFlow(*flow, *idsByPath);
  // Read again because describing the flow takes time, and the table should decide with the
  // present time.
  now = engine_.now();
  // A gated flow whose every piece would pass uncounted until the next policy (its
  // application is allowed or in front) is let through unwatched instead: the host
  // judges it again as a new flow when a policy changes what it would get.
  bool released = false;
  // Both questions are asked under one hold of the lock, so no policy change falls between them;
  // the second is asked only for a gated flow.
  NewFlowDecision decision = engine_.withState([&](FilterEngine::State& state) {
    NewFlowDecision d = state.flows.newFlow(flow->identifier, description.facts, description.identity, now);
    released = d == NewFlowDecision::gate && state.flows.releaseUntilNextPolicy(flow->identifier, now);
    return d;
  });

  const FlowFacts& facts = description.facts;
  const std::string appID = facts.appID.value_or("?");
  switch (decision) {
    case NewFlowDecision::gate:
      if (log_->should_log(spdlog::level::debug)) {
        log_->debug("gated {}{}", appID, facts.isQUIC ? " http3" : "");
      }
      // Such a flow has been logged as gated all the same.
      if (released) return NewFlowVerdict::allow();
      return NewFlowVerdict::filterData(true, FlowGate::pieceBytes, true, FlowGate::pieceBytes);
    case NewFlowDecision::refuse:
      if (log_->should_log(spdlog::level::debug)) {
        log_->debug("refused {}{}", appID, facts.isQUIC ? " http3" : "");
      }
      return NewFlowVerdict::drop();
    case NewFlowDecision::allow:
      break;
  }
  if (log_->should_log(spdlog::level::debug)) {
    std::string name = description.identity
                           ? std::string(lastComponent(description.identity->executablePath))
                           : std::string("no path");
    log_->debug("open {} {} apple {} local {} extension {}", appID, name,
                boolText(facts.isAppleService), boolText(facts.remoteIsLocal),
                boolText(facts.isNetworkExtension));
  }
  return NewFlowVerdict::allow();
}

// Only the number of bytes and the direction matter; offset and content are not used.
DataVerdict FilterProvider::handleInboundData(const std::shared_ptr<FilterFlow>& flow,
                                              std::uint64_t,
                                              std::span<const std::uint8_t> readBytes) {
  return handleData(flow, readBytes.size(), FlowDirection::inbound);
}

DataVerdict FilterProvider::handleOutboundData(const std::shared_ptr<FilterFlow>& flow,
                                               std::uint64_t,
                                               std::span<const std::uint8_t> readBytes) {
  return handleData(flow, readBytes.size(), FlowDirection::outbound);
}

DataVerdict FilterProvider::handleData(const std::shared_ptr<FilterFlow>& flow,
                                       std::size_t readCount, FlowDirection direction) {
  // TCP pieces can always wait; of UDP only QUIC, which recovers from a paused flow.
  bool isTCP = flow->isSocketFlow && flow->socketProtocol == IPPROTO_TCP;
  // The qualifier is needed: within its own initializer, plain `isQUIC` would mean the variable
  // being declared.
  bool isQUIC = vantry::isQUIC(*flow);
  bool canHold = isTCP || isQUIC;
  std::uint64_t count = readCount;
  // What is charged here is also what the verdict passes, so a TCP read larger than one piece is
  // passed only up to `pieceBytes`. Other flows count the whole read.
  if (isTCP) count = std::min<std::uint64_t>(count, FlowGate::pieceBytes);
  auto bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(count, INT64_MAX));

  double now = engine_.now();
  std::optional<PieceVerdict> verdict = engine_.withState([&](FilterEngine::State& state) {
    auto v = state.flows.data(flow->identifier, bytes, canHold, isQUIC, now, direction);
    // Stored under the same lock that made the hold: a policy change releasing it looks the token
    // up in `resumes`, and without an entry the flow would stay paused.
    if (v && v->kind == PieceVerdict::Kind::hold) {
      state.resumes[v->token] =
          PendingResume{shared_from_this(), &engine_, flow, flow->identifier, v->token, bytes};
    }
    return v;
  });
  if (verdict && verdict->kind == PieceVerdict::Kind::hold) {
    // The entry is already stored, so the task finds it however short the wait, unless a policy
    // change took it first.
    engine_.scheduleResume(flow->identifier, verdict->token, verdict->seconds);
  }
  tallyCall(readCount, verdict, now);

  if (!verdict) return DataVerdict::allow();
  switch (verdict->kind) {
    case PieceVerdict::Kind::hold: return DataVerdict::pause();
    case PieceVerdict::Kind::pass: {
      // A TCP flow's next piece is no larger than what its application may still send:
      // near the end of the bucket the pieces shrink, so that the first hold is short.
      std::uint64_t peek = FlowGate::pieceBytes;
      // A room of 0 still gives `smallestPiece`, and a room above `pieceBytes` gives `pieceBytes`.
      if (isTCP) peek = std::clamp<std::uint64_t>(verdict->room, FlowGate::smallestPiece, FlowGate::pieceBytes);
      return DataVerdict::passPeek(count, peek);
    }
    case PieceVerdict::Kind::drop: return DataVerdict::drop();
    case PieceVerdict::Kind::allowRest: return DataVerdict::allow();
  }
  return DataVerdict::allow();
}

// Pass, hold and other add up to the calls; other takes drops, `allowRest` and absent verdicts.
// Empty reads are counted besides, from the uncapped size.
void FilterProvider::tallyCall(std::size_t readCount, const std::optional<PieceVerdict>& verdict,
                           double now) {
  std::string line;
  {
    MutexLock lock(tallyMutex_);
    ++tally_.calls;
    if (readCount == 0) ++tally_.empty;
    if (!verdict) {
      ++tally_.other;
    } else if (verdict->kind == PieceVerdict::Kind::hold) {
      ++tally_.hold;
    } else if (verdict->kind == PieceVerdict::Kind::pass) {
      ++tally_.pass;
    } else {
      ++tally_.other;
    }
    // No timer runs: with `at` 10.0, a call at 10.9 only counts, and one at 11.0 writes the line
    // and starts a new tally. Counts before a quiet spell wait for the next call.
    if (now - tally_.at >= 1) {
      line = "data calls " + std::to_string(tally_.calls) + " empty " +
             std::to_string(tally_.empty) + " pass " + std::to_string(tally_.pass) + " hold " +
             std::to_string(tally_.hold) + " other " + std::to_string(tally_.other);
      tally_ = Tally{now};
    }
  }
  // Logged after the lock is released, so other callbacks need not wait for the logger.
  if (!line.empty()) log_->debug("{}", line);
}

DataVerdict FilterProvider::handleInboundDataComplete(const std::shared_ptr<FilterFlow>& flow) {
  // `true` marks the inbound side as complete, `false` below the outbound one.
  engine_.withState([&](FilterEngine::State& state) { state.flows.complete(flow->identifier, true); });
  return DataVerdict::allow();
}

DataVerdict FilterProvider::handleOutboundDataComplete(const std::shared_ptr<FilterFlow>& flow) {
  engine_.withState(
      [&](FilterEngine::State& state) { state.flows.complete(flow->identifier, false); });
  return DataVerdict::allow();
}

}  // namespace vantry
