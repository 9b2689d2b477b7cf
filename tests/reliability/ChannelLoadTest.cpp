// The extension's control channel under load: 50 companion clients pushing policies at
// about 1,000 a second in all, while other connections send unreadable policies,
// truncated, oversized and half frames, and an untrusted program keeps knocking. Every
// good push must be answered, quickly, and the extension's memory must stay bounded.
#include <gtest/gtest.h>

#include "Sanitizers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "FilterProcess.hpp"
#include "TempFolder.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Child;
using testing::ChildOptions;
using testing::FilterProcess;
using testing::RawConnection;

double loadSeconds() {
  if (const char* text = std::getenv("VANTRY_LOAD_SECONDS")) return std::atof(text);
  return 5;
}

struct Latencies {
  std::mutex mutex;
  std::vector<double> seconds;  // guarded by mutex
  void add(double s) {
    std::lock_guard lock(mutex);
    seconds.push_back(s);
  }
  double quantile(double q) {
    std::lock_guard lock(mutex);
    if (seconds.empty()) return 0;
    std::sort(seconds.begin(), seconds.end());
    return seconds[std::min(seconds.size() - 1, static_cast<std::size_t>(q * static_cast<double>(seconds.size())))];
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seconds.size();
  }
};

FilterPolicy policyNumber(std::uint64_t n) {
  FilterPolicy policy;
  policy.active = n % 5 != 0;
  policy.choices = {{"com.example.app" + std::to_string(n % 7), AppChoice::slow},
                    {"com.example.blocked", AppChoice::block}};
  policy.frontAppID = "com.example.front" + std::to_string(n % 3);
  policy.burstBytes = 1000 + n % 1000;
  return policy;
}

// Runs `clients` threads, each pushing `pushes` good policies at most `perClientPerSecond`
// a second; records every push's latency and every failure. A push that fails counts
// too, so the clients always finish.
void pushGoodPolicies(const std::filesystem::path& socket, int clients, double perClientPerSecond, int pushes,
                      Latencies& latencies, std::atomic<int>& failures, std::string& firstFailure,
                      std::mutex& failureMutex) {
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      ControlClient client(socket, 5);
      const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / perClientPerSecond));
      auto next = Clock::now() + period * c / clients;
      for (std::uint64_t n = c, done = 0; done < static_cast<std::uint64_t>(pushes); n += clients, ++done) {
        std::this_thread::sleep_until(next);
        next += period;
        const auto started = Clock::now();
        const auto reply = client.push(policyNumber(n));
        latencies.add(std::chrono::duration<double>(Clock::now() - started).count());
        if (const auto* error = std::get_if<ControlError>(&reply)) {
          std::lock_guard lock(failureMutex);
          if (failures++ == 0) firstFailure = error->message;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(ChannelLoad, FiftyClientsAreAllAnsweredPromptlyAmidBadFramesAndRefusedPeers) {
  TempFolder temp;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto socketFolder = temp.path() / "socket";
  FilterProcess filter(socketFolder, self, temp.path() / "filter.log", "info");
  ASSERT_TRUE(filter.waitUntilListening());
  ASSERT_TRUE(std::holds_alternative<FilterStatus>(ControlClient(filter.socketPath(), 5).push(policyNumber(1))));
  const std::size_t baselineKB = filter.statusKilobytes("VmRSS");

  std::atomic<int> failures{0};
  std::string firstFailure;
  std::mutex failureMutex;

  // Good clients alone first, to know their normal latency.
  Latencies quiet;
  pushGoodPolicies(filter.socketPath(), 50, 20, 30, quiet, failures, firstFailure, failureMutex);

  // The abuse lasts until every good client has made its pushes, however long the
  // machine takes for them.
  const int loadedPushes = std::max(1, static_cast<int>(loadSeconds() * 20));
  const auto started = Clock::now();
  std::atomic<bool> stop{false};
  std::atomic<int> malformedAnswered{0}, malformedSent{0}, faultyClosed{0}, faultySent{0};
  std::vector<std::thread> abusers;
  // Readable frames carrying unreadable policies: answered with the status.
  abusers.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      RawConnection connection(filter.socketPath());
      const std::string bad[] = {"", "nonsense", "{\"active\":true}", std::string(2'000, '[')};
      ++malformedSent;
      if (connection.send(testing::request(bad[i % 4])) && connection.readFrame()) ++malformedAnswered;
      std::this_thread::sleep_for(5ms);
    }
  });
  // Frames the channel must cut off: oversized, truncated by a peer that hangs up, an
  // unknown method, half a header, and a truncated frame from a peer that just waits
  // (cut off by the request time-out).
  for (int kind = 0; kind < 5; ++kind) {
    abusers.emplace_back([&, kind] {
      while (!stop) {
        RawConnection connection(filter.socketPath(), 8000);
        std::string bytes;
        switch (kind) {
          case 0: bytes = std::string("\x00\x10\x00\x01", 4) + std::string(4096, 'x'); break;
          case 1: bytes = Framing::frame("applyWithPolicy:reply:") + std::string("\x00\x0f\xff\xff", 4) + "{\"act"; break;
          case 2: bytes = Framing::frame("tellMeEverything") + Framing::frame("{}"); break;
          case 3: bytes = std::string("\x00\x00", 2); break;
          case 4: bytes = Framing::frame("applyWithPolicy:reply:") + std::string("\x00\x00\x10\x00", 4) + "{"; break;
        }
        ++faultySent;
        connection.send(bytes);
        if (kind == 1 || kind == 3) connection.hangUpSending();
        if (connection.closedWithoutReply()) ++faultyClosed;
      }
    });
  }
  // An untrusted program pushing over and over.
  const auto vantry = testing::builtProgram("bin/vantry").string();
  ChildOptions untrusted;
  untrusted.environment["VANTRY_FILTER_SOCKET_FOLDER"] = socketFolder.string();
  untrusted.environment["VANTRY_HOME"] = (temp.path() / "home").string();
  Child knocker({"/bin/sh", "-c", "while :; do \"$0\" filter push; done", vantry}, untrusted);

  std::atomic<std::size_t> peakKB{0};
  std::thread sampler([&] {
    while (!stop) {
      peakKB = std::max(peakKB.load(), filter.statusKilobytes("VmRSS"));
      std::this_thread::sleep_for(50ms);
    }
  });

  Latencies loaded;
  pushGoodPolicies(filter.socketPath(), 50, 20, loadedPushes, loaded, failures, firstFailure, failureMutex);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  stop = true;
  for (auto& thread : abusers) thread.join();
  sampler.join();
  knocker.kill();

  // After the abuse the channel still serves, and the connections of the faulty peers are gone.
  EXPECT_TRUE(std::holds_alternative<FilterStatus>(ControlClient(filter.socketPath(), 5).push(policyNumber(2))));
  std::cout << "[ channel  ] " << loaded.count() << " good pushes in " << seconds << " s ("
            << static_cast<double>(loaded.count()) / seconds << "/s), p50 " << loaded.quantile(0.5) * 1000
            << " ms, p99 " << loaded.quantile(0.99) * 1000 << " ms, max " << loaded.quantile(1.0) * 1000
            << " ms (quiet p99 " << quiet.quantile(0.99) * 1000 << " ms); " << malformedSent << " unreadable policies, "
            << faultySent << " faulty frames; memory " << baselineKB << " kB at rest, peak " << peakKB << " kB\n";

  EXPECT_EQ(failures.load(), 0) << "first failure: " << firstFailure;
  EXPECT_EQ(malformedAnswered.load(), malformedSent.load()) << "an unreadable policy is answered with the status";
  EXPECT_EQ(faultyClosed.load(), faultySent.load()) << "every faulty connection is closed without a reply";
  EXPECT_EQ(loaded.count(), static_cast<std::size_t>(50 * loadedPushes)) << "every good push was answered";
  if (kUnderSanitizer) return;  // the bounds below are for a plain build's memory
  // Bad peers that wait are cut off after the request time-out of 5 s; a good push
  // queued behind one would take at least that long.
  EXPECT_LT(loaded.quantile(1.0), 5.0);
  // Each open connection may hold at most one frame of 1 MiB, and connections are capped.
  EXPECT_LT(peakKB.load(), baselineKB + 200 * 1024);
}

}  // namespace
}  // namespace vantry
