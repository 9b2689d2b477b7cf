// The built extension executable, in a network namespace of its own: it serves the
// control channel, and it stops cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/control/ControlClient.hpp"
#include "ExtensionRuntime.hpp"
#include "filter/FilterNames.hpp"
#include "TestNamespace.hpp"

// Starts the built filter executable as a separate process, pushes a policy until the control
// channel answers, then ends it with SIGTERM and checks its exit code and that its socket is gone.
// The other test stays in this process and hands command lines to the option parser, to see which
// user and group ids it refuses. The environment declared here is passed on unchanged to the
// started process.
extern char** environ;

namespace vantry {
namespace {

TEST(ExtensionProcessTest, ServesTheControlChannelWithoutAFlowHostAndStopsOnTerm) {
  std::filesystem::path binary = std::filesystem::path(VANTRY_BINARY_DIR) / "bin" / "VantryFilter";
  ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
  char name[] = "/tmp/vantry-ext-XXXXXX";
  // The socket gets a subfolder of the temporary one, so the clean-up at the end removes the
  // parent.
  std::filesystem::path folder = std::filesystem::path(::mkdtemp(name)) / "socket";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  // The filter installs its queue rules where it runs: in a namespace of the test's own.
  testing::TestNamespace network;
  std::vector<std::string> args = network.inside({binary.string(), "--socket-folder", folder.string(),
                                                  "--trusted-client", self, "--companion-user",
                                                  std::to_string(::getuid())});
  // The pointers refer to the strings in args, which must stay unchanged until the spawn.
  // posix_spawn finds the end of the list by the null pointer.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

  // No Info.plist beside the build's executable: version "1".
  ControlClient client(FilterNames::socketPath(folder, "1"), 2);
  // Starts out as an error so that the final check has a message to print even if no push was
  // tried.
  std::variant<FilterStatus, ControlError, PolicyHolder> reply = ControlError{"not tried"};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // outer limit only
  FilterPolicy policy;
  policy.active = true;
  // The process needs time to open its socket, and pushes before that return an error. They are
  // repeated every 20 milliseconds until a status comes back.
  while (std::chrono::steady_clock::now() < deadline) {
    reply = client.push(policy);
    if (std::holds_alternative<FilterStatus>(reply)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::holds_alternative<FilterStatus>(reply))
      << std::get<ControlError>(reply).message;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The process has been waited for, so its own clean-up is finished by now.
  EXPECT_FALSE(std::filesystem::exists(FilterNames::socketPath(folder, "1")));
  std::filesystem::remove_all(folder.parent_path());
}

TEST(ExtensionRuntimeTest, CompanionIdsOutside32BitsAreRefusedNotWrapped) {
  struct Case {
    const char* option;
    const char* value;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    bool exits;
  } cases[] = {
      {"--companion-user", "4242", 4242, std::nullopt, false},
      {"--companion-group", "4294967295", std::nullopt, 4294967295u, false},
      {"--companion-user", "4294967297", std::nullopt, std::nullopt, true},
      {"--companion-group", "4294967296", std::nullopt, std::nullopt, true},
      {"--companion-user", "99999999999999999999999", std::nullopt, std::nullopt, true},
  };
  // 4294967295 is the largest 32-bit value and is accepted. Cut to 32 bits, 4294967297 would
  // become user 1 and 4294967296 group 0, so both must end the parse with an exit code; the
  // longest number does not even fit into 64 bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.value);
    std::vector<std::string> args{"VantryFilter", c.option, c.value};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    ExtensionRuntime::Options options;
    auto exitCode = ExtensionRuntime::parse(static_cast<int>(argv.size()), argv.data(), options);
    EXPECT_EQ(exitCode.has_value(), c.exits);
    if (exitCode) {
      EXPECT_NE(*exitCode, 0);
    } else {
      EXPECT_EQ(options.companionUid, c.uid);
      EXPECT_EQ(options.companionGid, c.gid);
    }
  }
}

}  // namespace
}  // namespace vantry
