// Who gets into the filter's control channel: another user is stopped by the socket's
// folder and, should the folder be opened up, by the peer check (the boundary); as a
// second line, another executable of an admitted user (even a byte-for-byte copy of the
// companion) is refused, also when it only inherits a connection the companion opened; a
// symlink in place of the socket or its folder keeps the filter from listening there.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FilterProcess.hpp"
#include "TempFolder.hpp"
#include "support/AtomicFile.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::textOf;
using testing::ChildOptions;
using testing::FilterProcess;
using testing::RawConnection;

std::filesystem::path self() { return std::filesystem::read_symlink("/proc/self/exe"); }

FilterPolicy policyFronting(const std::string& appID) {
  FilterPolicy policy;
  policy.active = true;
  policy.frontAppID = appID;
  policy.choices = {{appID, AppChoice::block}};
  policy.burstBytes = 4321;
  return policy;
}

enum class Outcome { connectRefused = 10, closedWithoutReply = 11, answered = 12, other = 13 };

// Connects to `path` as uid/gid 65534 from a forked copy of this process (the trusted
// executable, so only the user differs) and pushes `payload`.
Outcome tryAsNobody(const std::filesystem::path& path, const std::string& payload) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    RawConnection connection(path);
    if (!connection.connected()) {
      ::_exit(static_cast<int>(connection.connectError() == EACCES ? Outcome::connectRefused : Outcome::other));
    }
    connection.send(payload);
    if (connection.readFrame()) ::_exit(static_cast<int>(Outcome::answered));
    ::_exit(static_cast<int>(Outcome::closedWithoutReply));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? static_cast<Outcome>(WEXITSTATUS(status)) : Outcome::other;
}

TEST(ChannelAccess, AnotherUserIsStoppedByTheFolderAndThenByThePeerCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  TempFolder temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  const auto log = temp.path() / "filter.log";
  FilterProcess filter(temp.path() / "socket", self(), log);
  ASSERT_TRUE(filter.waitUntilListening());
  ControlClient trusted(filter.socketPath(), 5);
  ASSERT_TRUE(std::holds_alternative<FilterStatus>(trusted.push(policyFronting("com.example.trusted"))));

  const std::string intrusion = testing::request(policyFronting("com.example.intruder").toJSON());
  // Straight at the socket, and through a symlink of its own in a folder it may use.
  const auto link = temp.path() / "shortcut";
  std::filesystem::create_symlink(filter.socketPath(), link);
  EXPECT_EQ(tryAsNobody(filter.socketPath(), intrusion), Outcome::connectRefused);
  EXPECT_EQ(tryAsNobody(link, intrusion), Outcome::connectRefused);

  // Even with the folder and the socket opened to everyone, the peer check refuses.
  ASSERT_EQ(::chmod(filter.socketPath().parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(filter.socketPath().c_str(), 0666), 0);
  EXPECT_EQ(tryAsNobody(filter.socketPath(), intrusion), Outcome::closedWithoutReply);
  EXPECT_EQ(tryAsNobody(link, intrusion), Outcome::closedWithoutReply);

  // The trusted companion is still served, and nothing of the intruder's took effect.
  ASSERT_TRUE(std::holds_alternative<FilterStatus>(trusted.push(policyFronting("com.example.trusted"))));
  filter.child().signal(SIGTERM);
  ASSERT_TRUE(filter.child().wait(60s).has_value());
  const auto lines = textOf(log);
  EXPECT_EQ(lines.find("intruder"), std::string::npos) << lines;
  EXPECT_NE(lines.find("front com.example.trusted"), std::string::npos) << lines;
  EXPECT_NE(lines.find("uid 65534"), std::string::npos) << "the refusal is logged: " << lines;
}

// The bytes as a printf format that writes them back verbatim.
std::string printfFormat(std::string_view bytes) {
  std::string format;
  char escape[8];
  for (unsigned char byte : bytes) {
    std::snprintf(escape, sizeof escape, "\\%03o", byte);
    format += escape;
  }
  return format;
}

// As `companionUid`, from a forked copy of this (trusted) program: connects and is served
// `trustedRequest`, then a child of its own running /bin/sh sends `intrusion` over the
// inherited connection. What came back to the intrusion is the exit status.
Outcome admittedThenAnotherProgramSends(const std::filesystem::path& path, uid_t companionUid,
                                        const std::string& trustedRequest, const std::string& intrusion) {
  const std::string format = printfFormat(intrusion);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(companionUid) != 0 || ::setuid(companionUid) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // inheritable on purpose
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    timeval timeout{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(static_cast<int>(Outcome::connectRefused));
    auto replyFrame = [fd]() -> std::optional<std::string> {
      Framing::Reader reader;
      for (;;) {
        if (auto frame = reader.next()) return frame;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
    };
    if (::send(fd, trustedRequest.data(), trustedRequest.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(trustedRequest.size()) || !replyFrame()) {
      ::_exit(static_cast<int>(Outcome::other));
    }
    const pid_t sender = ::fork();
    if (sender == 0) {
      if (::dup2(fd, 3) < 0) ::_exit(126);
      ::execl("/bin/sh", "sh", "-c", "printf \"$0\" >&3", format.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (::waitpid(sender, &status, 0) != sender || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ::_exit(static_cast<int>(Outcome::other));
    }
    ::_exit(static_cast<int>(replyFrame() ? Outcome::answered : Outcome::closedWithoutReply));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? static_cast<Outcome>(WEXITSTATUS(status)) : Outcome::other;
}

// Regression: the peer was checked once, at accept. A process of the companion's user
// could connect while running the trusted program and leave the connection to a process
// running another program, whose requests were then served.
TEST(ChannelAccess, RequestFromAnotherProgramOnAnAdmittedConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  constexpr uid_t companionUid = 65534;
  TempFolder temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  const auto log = temp.path() / "filter.log";
  const auto socketFolder = temp.path() / "socket";
  const auto socket = FilterNames::socketPath(socketFolder, "1");
  testing::TestNamespace network;
  Child filter(network.inside({testing::builtProgram("bin/VantryFilter").string(), "--socket-folder",
                               socketFolder.string(), "--trusted-client", self().string(), "--companion-user",
                               std::to_string(companionUid), "--log-level", "debug"}),
               ChildOptions{FilterProcess::sanitizerEnvironment(), std::nullopt, log});
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(socket); }, 60s));
  // The companion's user is not in the socket's group here; open the way for it.
  ASSERT_EQ(::chmod(socketFolder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);

  EXPECT_EQ(admittedThenAnotherProgramSends(socket, companionUid,
                                            testing::request(policyFronting("com.example.companion").toJSON()),
                                            testing::request(policyFronting("com.example.intruder").toJSON())),
            Outcome::closedWithoutReply);

  ControlClient trusted(socket, 5);
  ASSERT_TRUE(std::holds_alternative<FilterStatus>(trusted.push(policyFronting("com.example.trusted"))));
  filter.signal(SIGTERM);
  ASSERT_TRUE(filter.wait(60s).has_value());
  const auto lines = textOf(log);
  EXPECT_NE(lines.find("front com.example.companion"), std::string::npos)
      << "the connection itself was admitted: " << lines;
  EXPECT_EQ(lines.find("intruder"), std::string::npos) << lines;
  EXPECT_NE(lines.find("refused peer pid"), std::string::npos) << lines;
}

TEST(ChannelAccess, AnotherExecutableIsRefusedEvenAsACopyOfTheCompanion) {
  TempFolder temp;
  const auto vantry = testing::builtProgram("bin/vantry");
  const auto copy = temp.path() / "companion-copy";
  std::filesystem::copy_file(vantry, copy);
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  const auto socketFolder = temp.path() / "socket";
  FilterProcess filter(socketFolder, vantry, temp.path() / "filter.log");
  ASSERT_TRUE(filter.waitUntilListening());

  ChildOptions options;
  options.environment["VANTRY_FILTER_SOCKET_FOLDER"] = socketFolder.string();
  options.environment["VANTRY_HOME"] = (temp.path() / "home").string();
  auto push = [&](const std::filesystem::path& program) {
    options.output = temp.path() / (program.filename().string() + ".out");
    Child child({program.string(), "filter", "push"}, options);
    const auto status = child.wait(30s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  };
  EXPECT_EQ(push(vantry), 0) << "the trusted companion is served: " << textOf(temp.path() / "vantry.out");
  EXPECT_NE(push(copy), 0) << "a copy is another file";
  EXPECT_NE(textOf(temp.path() / "companion-copy.out").find("not running"), std::string::npos);

  // This test program is not the companion either.
  const auto reply = ControlClient(filter.socketPath(), 5).push(policyFronting("com.example.other"));
  EXPECT_TRUE(std::holds_alternative<ControlError>(reply));
  RawConnection raw(filter.socketPath());
  ASSERT_TRUE(raw.connected());
  raw.send(testing::request(policyFronting("com.example.other").toJSON()));
  EXPECT_TRUE(raw.closedWithoutReply());
}

TEST(ChannelAccess, SymlinkInPlaceOfTheSocketOrItsFolderKeepsTheFilterFromListening) {
  TempFolder temp;
  const auto victim = temp.path() / "victim";
  writeFileAtomically(victim, "keep me");
  const auto elsewhere = temp.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);

  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& folder, const std::filesystem::path& socket)> plant;
  } cases[] = {
      {"socket path links to a file",
       [&](const auto& folder, const auto& socket) {
         std::filesystem::create_directories(folder);
         ::chmod(folder.c_str(), 0750);
         std::filesystem::create_symlink(victim, socket);
       }},
      {"socket path links to nowhere",
       [&](const auto& folder, const auto& socket) {
         std::filesystem::create_directories(folder);
         std::filesystem::create_symlink(temp.path() / "missing", socket);
       }},
      {"socket folder links to another folder",
       [&](const auto& folder, const auto&) { std::filesystem::create_symlink(elsewhere, folder); }},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = temp.path() / ("socket" + std::to_string(index++));
    const auto socket = FilterNames::socketPath(folder, "1");
    c.plant(folder, socket);
    const auto log = temp.path() / (folder.filename().string() + ".log");
    FilterProcess filter(folder, self(), log);
    // Refused at the socket by the listener, or for a folder not its own before anything.
    EXPECT_TRUE(testing::eventually([&] {
      const auto text = textOf(log);
      return text.find("control channel not available") != std::string::npos ||
             text.find("is not a folder owned by this process's user") != std::string::npos;
    }, 60s)) << textOf(log);
    EXPECT_TRUE(std::holds_alternative<ControlError>(ControlClient(socket, 2).push(policyFronting("com.example.x"))));
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::is_symlink(folder) ? folder : socket));
  }
}

}  // namespace
}  // namespace vantry
