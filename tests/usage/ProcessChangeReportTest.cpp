// vantry-usage reports the machine's process changes from any network namespace: the
// kernel's process connector answers only in the initial one, and the companion of a
// session in another would otherwise read every process at every settle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "TestNamespace.hpp"
#include "platform/system/Spawn.hpp"
#include "platform/system/UniqueFd.hpp"
#include "sampling/ProcessChange.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

const std::string kTool = VANTRY_BINARY_DIR "/bin/vantry-usage";

TEST(UsageProcessChanges, AProgramStartedBesideTheToolInAnotherNamespaceIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tool's process changes need root";
  if (::access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "vantry-usage is not built";
  vantry::testing::TestNamespace ns;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  SpawnOptions options;
  options.argv = ns.inside({kTool, "-P", "-L", "0", "-s", "1", "-d", "-x", "-J", "bytes_in,bytes_out",
                            "--process-changes"});
  options.descriptors = {{1, writeEnd.get()}};
  SpawnedChild tool = spawnProcess(options);
  writeEnd.reset();

  std::string pending;
  // The next line of the tool's output; absent at its end or the outer deadline.
  auto nextLine = [&](std::chrono::steady_clock::time_point deadline) -> std::optional<std::string> {
    for (;;) {
      if (auto end = pending.find('\n'); end != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{readEnd.get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t count = ::read(readEnd.get(), buffer, sizeof buffer);
      if (count <= 0) return std::nullopt;
      pending.append(buffer, static_cast<std::size_t>(count));
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // an outer limit
  // Changes are reported from the first header on.
  std::optional<std::string> line;
  while ((line = nextLine(deadline)) && *line != ",bytes_in,bytes_out,") {
  }
  ASSERT_TRUE(line) << "the tool printed no header";

  SpawnOptions program;
  program.argv = {"/bin/sh", "-c", "exec /bin/sleep 0.2"};
  SpawnedChild started = spawnProcess(program);
  const pid_t pid = started.pid();
  started.wait();
  bool replaced = false;
  bool ended = false;
  while (!ended && (line = nextLine(deadline))) {
    auto change = ProcessChange::fromLine(*line);
    ASSERT_FALSE(change && change->kind == ProcessChange::Kind::stopped) << "the tool stopped reporting changes";
    if (!change || change->pid != pid) continue;
    if (change->kind == ProcessChange::Kind::replaced) replaced = true;
    if (change->kind == ProcessChange::Kind::ended) ended = true;
  }
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vantry
