/*
 * Checks how a delivery object turns the notification centre's permission status into its own
 * state, when it asks for permission and when it posts. A refresh just reads the status. A
 * delivery reads it, asks if the user has not been asked yet, and posts only when the outcome is
 * allowed. The fake centre can hold a status read or a permission request until the test releases
 * it, which fixes the order in which overlapping threads finish. Its counters tell a test when a
 * thread has got that far, so no test has to sleep.
 */
#include "alerts/NotificationDelivery.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantry {
namespace {

// A notification centre whose answers the test controls. Status reads answer `status`
// at once unless reads are held, in which case each read waits until the test releases
// it by number (1-based, in the order reads started). The permission request, when
// held, waits for `releaseRequest`; its answer becomes the new status.
class FakeCenter final : public NotificationCenterProviding {
 public:
  struct Post {
    std::string body, category, appID;
    friend bool operator==(const Post&, const Post&) = default;
  };

  // Counts the read before it may block, so waitForReads can return while the read is still held.
  // A held read answers what releaseRead gave for its number and ignores status_.
  std::int64_t authorizationStatus() override {
    std::unique_lock lock(mutex_);
    int number = ++readsStarted_;
    changed_.notify_all();
    if (!holdReads_) return status_;
    // Waiting gives up the mutex, so other reads can start and the test can release them. Waiters
    // with different conditions share changed_, which is why it is signalled with notify_all.
    changed_.wait(lock, [&] { return releasedReads_.contains(number); });
    return releasedReads_.at(number);
  }

  void requestAuthorization() override {
    std::unique_lock lock(mutex_);
    ++requests_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holdRequest_ || requestAnswer_.has_value(); });
    // The answer given by releaseRequest wins over the one prepared for requests that are not
    // held. It stays set, so a later request would pass at once with the same answer.
    status_ = requestAnswer_.value_or(answerWhenNotHeld_);
  }

  void post(const std::string& body, const std::string& category, const std::string& appID) override {
    std::lock_guard lock(mutex_);
    // Recorded before a possible throw, so posts() counts failed attempts too.
    posts_.push_back({body, category, appID});
    if (postFailure_) {
      // Set before the throw, so a status read made in response to the failure already finds the
      // new value.
      status_ = statusAfterFailure_;
      throw std::runtime_error(*postFailure_);
    }
  }

  void setStatus(std::int64_t s) { std::lock_guard lock(mutex_); status_ = s; }
  void holdReads() { std::lock_guard lock(mutex_); holdReads_ = true; }
  void releaseRead(int number, std::int64_t answer) {
    std::lock_guard lock(mutex_);
    // Kept by number, so an answer may also be given before its read has started.
    releasedReads_[number] = answer;
    changed_.notify_all();
  }
  void holdRequest() { std::lock_guard lock(mutex_); holdRequest_ = true; }
  void answerRequestWhenNotHeld(std::int64_t s) { std::lock_guard lock(mutex_); answerWhenNotHeld_ = s; }
  void releaseRequest(std::int64_t answer) {
    std::lock_guard lock(mutex_);
    requestAnswer_ = answer;
    changed_.notify_all();
  }
  // From here on a post throws, and the status changes along with it, as if permission had been
  // withdrawn between the status read and the post.
  void failPosts(std::string message, std::int64_t statusAfter) {
    std::lock_guard lock(mutex_);
    postFailure_ = std::move(message);
    statusAfterFailure_ = statusAfter;
  }
  void waitForReads(int count) {
    std::unique_lock lock(mutex_);
    // At least count, not exactly: the wait also ends when more reads have started.
    changed_.wait(lock, [&] { return readsStarted_ >= count; });
  }
  void waitForRequests(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return requests_ >= count; });
  }
  int readsStarted() { std::lock_guard lock(mutex_); return readsStarted_; }
  int requests() { std::lock_guard lock(mutex_); return requests_; }
  std::vector<Post> posts() { std::lock_guard lock(mutex_); return posts_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // 0 maps to notAsked, so with a new fake the first delivery has to ask. The default answer of 2
  // below maps to allowed.
  std::int64_t status_ = 0;
  bool holdReads_ = false;
  std::map<int, std::int64_t> releasedReads_;
  int readsStarted_ = 0;
  bool holdRequest_ = false;
  std::optional<std::int64_t> requestAnswer_;
  std::int64_t answerWhenNotHeld_ = 2;
  int requests_ = 0;
  std::vector<Post> posts_;
  std::optional<std::string> postFailure_;
  std::int64_t statusAfterFailure_ = 0;
};

class NotificationDeliveryTest : public ::testing::Test {
 protected:
  NotificationDeliveryTest() {
    delivery.setOnStateChange([this](NotificationState s) {
      std::lock_guard lock(recordMutex);
      changes.push_back(s);
    });
  }

  std::vector<NotificationState> recordedChanges() {
    std::lock_guard lock(recordMutex);
    return changes;
  }

  std::shared_ptr<FakeCenter> center = std::make_shared<FakeCenter>();
  // Needed because the state callback and the log callback run on whichever thread calls the
  // delivery object, and some tests use two.
  std::mutex recordMutex;
  std::vector<std::string> logLines;  // guarded by recordMutex
  std::vector<NotificationState> changes;  // guarded by recordMutex
  // Declared last on purpose: its callbacks use the mutex and the two lists, which therefore exist
  // before it and are destroyed after it. It also takes center, which must be initialised first.
  NotificationDelivery delivery{center, [this](const std::string& line) {
                                  std::lock_guard lock(recordMutex);
                                  logLines.push_back(line);
                                }};
};

TEST(NotificationStateTest, StatusNumbersAndRawValues) {
  // 2, 3 and 4 all mean allowed. Numbers outside 0 to 4, on either side, give unknown instead of a
  // guess.
  struct Case {
    std::int64_t status;
    NotificationState state;
  } cases[] = {{0, NotificationState::notAsked}, {1, NotificationState::off},
               {2, NotificationState::allowed},  {3, NotificationState::allowed},
               {4, NotificationState::allowed},  {5, NotificationState::unknown},
               {-1, NotificationState::unknown}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(notificationStateFromAuthorizationStatus(c.status), c.state);
  }
  for (auto s : {NotificationState::unknown, NotificationState::notAsked, NotificationState::allowed,
                 NotificationState::off}) {
    EXPECT_EQ(notificationStateFromRawValue(rawValue(s)), s);
  }
  EXPECT_EQ(rawValue(NotificationState::notAsked), "notAsked");
  EXPECT_EQ(notificationStateFromRawValue("denied"), std::nullopt);
}

TEST_F(NotificationDeliveryTest, StartsUnknownAndFollowsRefresh) {
  EXPECT_EQ(delivery.state(), NotificationState::unknown);
  center->setStatus(2);
  delivery.refresh();
  // Repeats the same status. The callback must stay silent for it, so three refreshes record just
  // two changes.
  delivery.refresh();
  EXPECT_EQ(delivery.state(), NotificationState::allowed);
  center->setStatus(1);
  delivery.refresh();
  EXPECT_EQ(recordedChanges(), (std::vector{NotificationState::allowed, NotificationState::off}));
}

TEST_F(NotificationDeliveryTest, NewestReadWinsWhenTheFirstFinishesLast) {
  center->holdReads();
  std::thread first([&] { delivery.refresh(); });
  // Read numbers follow the order in which reads start. Waiting here gives the first thread number
  // 1 before the second thread exists.
  center->waitForReads(1);
  std::thread second([&] { delivery.refresh(); });
  center->waitForReads(2);

  center->releaseRead(2, 2);
  second.join();
  EXPECT_EQ(delivery.state(), NotificationState::allowed);

  // The older read now answers off, after the newer one has reported allowed. Its answer must be
  // dropped: the state stays and no further change is recorded.
  center->releaseRead(1, 1);
  first.join();
  EXPECT_EQ(delivery.state(), NotificationState::allowed);
  EXPECT_EQ(recordedChanges(), std::vector{NotificationState::allowed});
}

TEST_F(NotificationDeliveryTest, FirstDeliveryAsksOnceAndPostsOnlyIfAllowed) {
  struct Case {
    const char* name;
    std::int64_t answer;
    NotificationState state;
    size_t posts;
  } cases[] = {{"allowed", 2, NotificationState::allowed, 1},
               {"denied", 1, NotificationState::off, 0},
               {"still undetermined", 0, NotificationState::notAsked, 0}};
  // A new fake reads as not asked, so the delivery asks and then goes by the answer. When the
  // answer is still 0, it neither asks a second time nor posts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeCenter>();
    fake->answerRequestWhenNotHeld(c.answer);
    NotificationDelivery d(fake, [](const std::string&) {});
    d.deliver("Heavy use", "usage", "com.example.app");
    EXPECT_EQ(fake->requests(), 1);
    EXPECT_EQ(d.state(), c.state);
    EXPECT_EQ(fake->posts().size(), c.posts);
    if (c.posts == 1) {
      EXPECT_EQ(fake->posts()[0], (FakeCenter::Post{"Heavy use", "usage", "com.example.app"}));
    }
  }
}

TEST_F(NotificationDeliveryTest, AnsweredPermissionIsNotAskedAgain) {
  center->answerRequestWhenNotHeld(2);
  delivery.deliver("one", "usage", "a");
  // The first delivery left the status at 2, so this one reads allowed and posts without asking.
  delivery.deliver("two", "usage", "b");
  EXPECT_EQ(center->requests(), 1);
  EXPECT_EQ(center->posts().size(), 2u);
}

TEST_F(NotificationDeliveryTest, OverlappingDeliveriesShareOnePermissionRequest) {
  struct Case {
    const char* name;
    std::int64_t answer;
    size_t posts;
    NotificationState state;
  } cases[] = {{"allowed", 2, 2, NotificationState::allowed}, {"denied", 1, 0, NotificationState::off}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeCenter>();
    NotificationDelivery d(fake, [](const std::string&) {});
    fake->holdRequest();
    std::thread first([&] { d.deliver("one", "usage", "a"); });
    // The first delivery is now inside the held request and the status is still 0. The second one
    // therefore also finds that nobody has been asked, and has to join the open request instead of
    // starting another.
    fake->waitForRequests(1);
    std::thread second([&] { d.deliver("two", "usage", "b"); });
    fake->waitForReads(2);  // the second delivery has read "not asked" too

    fake->releaseRequest(c.answer);
    first.join();
    second.join();
    EXPECT_EQ(fake->requests(), 1);
    auto posts = fake->posts();
    ASSERT_EQ(posts.size(), c.posts);
    if (c.posts == 2) {
      // Either thread may post first, so the test checks that the two bodies differ and not their
      // order.
      EXPECT_NE(posts[0].body, posts[1].body);
    }
    EXPECT_EQ(d.state(), c.state);
  }
}

TEST_F(NotificationDeliveryTest, UnknownOrDeniedStatusPostsNothing) {
  // 7 maps to unknown and 1 to off. Neither may lead to a permission request, which is for the not
  // asked status alone.
  for (std::int64_t status : {7, 1}) {
    SCOPED_TRACE(status);
    auto fake = std::make_shared<FakeCenter>();
    fake->setStatus(status);
    NotificationDelivery d(fake, [](const std::string&) {});
    d.deliver("body", "usage", "a");
    EXPECT_TRUE(fake->posts().empty());
    EXPECT_EQ(fake->requests(), 0);
  }
}

TEST_F(NotificationDeliveryTest, FailedPostIsLoggedOnceAndStatusReread) {
  center->setStatus(2);
  center->failPosts("notifications are not allowed", 1);
  delivery.deliver("body", "usage", "a");
  {
    // Held in its own block because recordedChanges below locks the same mutex, and a std::mutex
    // must not be locked twice by one thread.
    std::lock_guard lock(recordMutex);
    EXPECT_EQ(logLines, std::vector<std::string>{"Vantry: could not post a notification: notifications are not allowed"});
  }
  // One read before the post and one after it failed. The second finds status 1 and turns the
  // state from allowed to off.
  EXPECT_EQ(center->readsStarted(), 2);
  // A single attempt: the failed post is not tried again.
  EXPECT_EQ(center->posts().size(), 1u);
  EXPECT_EQ(delivery.state(), NotificationState::off);
  EXPECT_EQ(recordedChanges(), (std::vector{NotificationState::allowed, NotificationState::off}));
}

}  // namespace
}  // namespace vantry
