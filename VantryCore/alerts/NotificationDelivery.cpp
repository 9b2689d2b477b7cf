#include "alerts/NotificationDelivery.hpp"

#include <exception>

namespace vantry {

NotificationDelivery::NotificationDelivery(std::shared_ptr<NotificationCenterProviding> center,
                                           std::function<void(const std::string&)> log)
    : center_(std::move(center)), log_(std::move(log)) {}

NotificationState NotificationDelivery::state() const {
  MutexLock lock(mutex_);
  return state_;
}

NotificationDelivery::StateHandler NotificationDelivery::onStateChange() const {
  MutexLock lock(mutex_);
  return onStateChange_;
}

void NotificationDelivery::setOnStateChange(StateHandler handler) {
  MutexLock lock(mutex_);
  onStateChange_ = std::move(handler);
}

void NotificationDelivery::refresh() {
  std::int64_t readNumber = 0;
  {
    MutexLock lock(mutex_);
    readNumber = ++readCounter_;
  }
  std::int64_t status = center_->authorizationStatus();

  MutexLock handlerLock(handlerMutex_);
  StateHandler handler;
  NotificationState changedTo{};
  {
    MutexLock lock(mutex_);
    // Reads may finish out of order: only a read newer than the last applied one counts.
    if (readNumber <= lastApplied_) return;
    lastApplied_ = readNumber;
    NotificationState next = notificationStateFromAuthorizationStatus(status);
    if (next == state_) return;
    state_ = next;
    changedTo = next;
    handler = onStateChange_;
  }
  if (handler) handler(changedTo);
}

void NotificationDelivery::deliver(const std::string& body, const std::string& category,
                                   const std::string& appID) {
  refresh();
  switch (state()) {
    case NotificationState::allowed:
      post(body, category, appID);
      break;
    case NotificationState::notAsked:
      ask();
      if (state() == NotificationState::allowed) post(body, category, appID);
      break;
    case NotificationState::unknown:
    case NotificationState::off:
      break;
  }
}

void NotificationDelivery::post(const std::string& body, const std::string& category,
                                const std::string& appID) {
  std::optional<std::string> failure;
  try {
    center_->post(body, category, appID);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure && log_) log_("Vantry: could not post a notification: " + *failure);
  // A refused post often means the user changed the permission.
  refresh();
}

void NotificationDelivery::ask() {
  std::promise<void> done;
  {
    MutexLock lock(mutex_);
    // Another caller's request may have been answered between our status read and
    // here; asking again would show the user a second request.
    if (state_ != NotificationState::notAsked) return;
    if (request_) {
      // Someone else's request is in flight: wait for the same answer.
      std::shared_future<void> pending = *request_;
      lock.unlock();
      pending.wait();
      return;
    }
    request_ = done.get_future().share();
  }
  // The asking caller runs the request itself; later callers wait on its future. The
  // request is cleared and the waiters released on every way out, so a failure here
  // cannot leave a stale request behind.
  struct Finish {
    NotificationDelivery& owner;
    std::promise<void>& done;
    ~Finish() {
      {
        MutexLock lock(owner.mutex_);
        owner.request_.reset();
      }
      done.set_value();
    }
  } finish{*this, done};
  try {
    center_->requestAuthorization();
  } catch (...) {
    // The request is over either way; the status read below tells what the user chose.
  }
  refresh();
}

}  // namespace vantry
