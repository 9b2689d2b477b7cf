/*
 * Exercises two independent pieces: the length-prefixed framing of a byte stream, and a queue that
 * runs delayed tasks on its own thread. The framing tests feed bytes in and look at the frames or
 * the state that come back. The queue test shares its results with the queue's thread under one
 * mutex and waits on a condition variable until three tasks have run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/control/Framing.hpp"
#include "platform/system/SerialQueue.hpp"

namespace vantry {
namespace {

TEST(FramingTest, ReaderSplitsAStreamFedInAnyPieces) {
  std::string stream = Framing::frame("method") + Framing::frame("") + Framing::frame("{\"a\":1}");
  // The stream is 25 bytes: a four-byte header before payloads of 6, 0 and 7 bytes. Steps of 1 and
  // 3 cut through headers, while 64 delivers everything in one piece.
  for (std::size_t step : {1u, 3u, 5u, 64u}) {
    SCOPED_TRACE(step);
    Framing::Reader reader;
    std::vector<std::string> frames;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      // One piece can complete several frames, so the reader is emptied after every feed.
      reader.feed(std::string_view(stream).substr(at, step));
      while (auto frame = reader.next()) frames.push_back(*frame);
    }
    EXPECT_EQ(frames, (std::vector<std::string>{"method", "", "{\"a\":1}"}));
    EXPECT_EQ(reader.bufferedBytes(), 0u);
  }
}

TEST(FramingTest, OversizedFrameIsRefusedFromItsHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    Framing::Reader::State state;
  } cases[] = {
      {"exactly 1 MiB announced", std::string("\x00\x10\x00\x00", 4),
       Framing::Reader::State::needMore},
      {"one byte more", std::string("\x00\x10\x00\x01", 4), Framing::Reader::State::tooLarge},
      {"after a good frame", Framing::frame("ok") + std::string("\xff\xff\xff\xff", 4),
       Framing::Reader::State::tooLarge},
      {"truncated header", std::string("\x00\x00", 2), Framing::Reader::State::needMore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Framing::Reader reader;
    // The header is a big-endian length: 00 10 00 00 is 1048576 and still accepted, 00 10 00 01 is
    // refused before a single payload byte has come.
    EXPECT_EQ(reader.feed(c.bytes), c.state);
  }
  EXPECT_EQ(Framing::frame(std::string(300, 'x')).substr(0, 4), std::string("\x00\x00\x01\x2c", 4));
}

TEST(AsioSerialQueueTest, RunsTasksInDueOrderAfterTheirDelay) {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<int> order;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration lateTaskAt{};
  {
    AsioSerialQueue queue("com.example.test.queue");
    auto record = [&](int n) {
      return [&, n] {
        std::lock_guard lock(mutex);
        order.push_back(n);
        if (n == 3) lateTaskAt = std::chrono::steady_clock::now() - started;
        done.notify_all();
      };
    };
    // Far enough apart that a slow call between the two schedules cannot swap them.
    queue.schedule(1.0, record(3));
    queue.schedule(0.05, record(2));
    queue.schedule(0, record(1));
    // Declared after the queue, so the lock is released before the queue's destructor joins a
    // thread whose tasks take the same mutex.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() == 3; }));
    // Destroying the queue with a task far in the future joins its thread at once.
    queue.schedule(3600, record(4));
  }
  // Read without the mutex: the queue's thread has ended with the block above.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_GE(lateTaskAt, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace vantry
