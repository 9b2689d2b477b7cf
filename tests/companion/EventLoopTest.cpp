#include "companion/EventLoop.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace vantry {
namespace {

// Shutdown runs the loop again for work that is not the pipeline's (the custom steps):
// that work and what it waits for run until it is done, while work for the pipeline
// strand, queued before the stop or after it, never does (its handlers would meet sources
// already gone).
TEST(EventLoopTest, RunningAgainAfterStopServesOtherWorkAndDropsThePipelines) {
  EventLoop loop;
  int pipelineRuns = 0;
  loop.post([&] {
    ++pipelineRuns;
    loop.stop();
    loop.post([&] { ++pipelineRuns; });
  });
  loop.post([&] { ++pipelineRuns; });  // queued behind the stop
  loop.run();
  EXPECT_EQ(pipelineRuns, 1);

  bool done = false;
  asio::steady_timer later(loop.context());
  later.expires_after(std::chrono::milliseconds(1));
  later.async_wait([&](const asio::error_code&) {
    loop.post([&] { ++pipelineRuns; });
    asio::post(loop.context(), [&] { done = true; });
  });
  loop.runUntil([&] { return done; });
  EXPECT_TRUE(done);
  EXPECT_EQ(pipelineRuns, 1);

  // With nothing left to await it returns though `done` never holds.
  loop.runUntil([] { return false; });
}

}  // namespace
}  // namespace vantry
