#include "platform/system/StrandLanes.hpp"

#include <deque>
#include <utility>

#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace vantry {

struct StrandLanes::Lane {
  explicit Lane(asio::io_context& context) : strand(asio::make_strand(context)) {}

  // On the strand: starts the next waiting piece unless one is under way.
  static void startNext(const std::shared_ptr<Lane>& lane) {
    if (lane->busy || lane->waiting.empty()) return;
    lane->busy = true;
    Work next = std::move(lane->waiting.front());
    lane->waiting.pop_front();
    // The piece may finish from any thread, or within its own call: the lane goes on in
    // a handler of its own on the strand either way.
    next([lane] {
      asio::post(lane->strand, [lane] {
        lane->busy = false;
        startNext(lane);
      });
    });
  }

  asio::strand<asio::io_context::executor_type> strand;
  std::deque<Work> waiting;  // on the strand only
  bool busy = false;         // on the strand only: a piece has started and not finished
};

StrandLanes::StrandLanes(asio::io_context& context) : context_(context) {}

StrandLanes::~StrandLanes() = default;

void StrandLanes::queue(const std::string& lane, Work work) {
  std::shared_ptr<Lane> target;
  {
    MutexLock lock(mutex_);
    auto& slot = lanes_[lane];
    if (!slot) slot = std::make_shared<Lane>(context_);
    target = slot;
  }
  // Handlers posted to one strand run in the order they were posted.
  asio::post(target->strand, [target, work = std::move(work)]() mutable {
    target->waiting.push_back(std::move(work));
    Lane::startNext(target);
  });
}

}  // namespace vantry
