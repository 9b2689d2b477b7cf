/*
 * Turns pushed policy bytes into engine state and a status answer. A readable policy has its
 * summary logged if that changed, then goes to the engine, whose resulting status is sent back.
 * The reply runs before applyWithPolicy returns; ExportedControl needs this, as its callback fills
 * a local variable.
 */
#include "ControlHandler.hpp"


namespace vantry {
namespace {

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) {
    if (!text.empty()) text += ',';
    text += id;
  }
  return text;
}

}  // namespace

// Comparing and storing under one lock lets just one of two connections bringing the same new
// summary log it. Summaries A, A, B, A give true, false, true, true.
bool PolicySummaryLog::replace(const std::string& summary) {
  MutexLock lock(mutex_);
  if (summary == last_) return false;
  last_ = summary;
  return true;
}

ControlHandler::ControlHandler(FilterEngine& engine, std::shared_ptr<PolicySummaryLog> summaries,
                               std::shared_ptr<spdlog::logger> log)
    : engine_(engine), summaries_(std::move(summaries)), log_(std::move(log)) {}

void ControlHandler::applyWithPolicy(std::string_view policyJSON,
                                     const std::function<void(std::string)>& reply) {
  auto read = FilterPolicy::fromJSON(policyJSON);
  FilterStatus status;
  if (auto* policy = std::get_if<FilterPolicy>(&read)) {
    std::string summary = std::string("policy active ") + (policy->active ? "true" : "false") +
                          " front " + policy->frontAppID.value_or("-") + " burst " +
                          std::to_string(policy->burstBytes) + " rate " +
                          std::to_string(policy->slowBytesPerSecond) + " upload " +
                          (policy->uploadBytesPerSecond ? std::to_string(*policy->uploadBytesPerSecond) : "-");
    if (summaries_->replace(summary)) log_->debug("{}", summary);
    status = engine_.apply(*policy);
    // Unlike the summary, this is logged on every push while anything is slowed or blocked.
    if (!status.slowed.empty() || !status.blocked.empty()) {
      log_->debug("slowed {} blocked {}", joined(status.slowed), joined(status.blocked));
    }
  } else {
    status = engine_.status();
  }
  std::string bytes;
  // A readable policy is already applied here, so a failure costs only the answer.
  try {
    bytes = status.toJSON();
  } catch (const std::exception&) {
    bytes.clear();  // a status that cannot be written is answered with empty bytes
  }
  reply(std::move(bytes));
}

}  // namespace vantry
