// Starting at login: without a systemd user manager the autostart entry is written and
// removed for real; with one (its private socket bound for real) the user unit is enabled
// and disabled through the systemctl seam, falling back to the entry when enabling fails.
#include "platform/system/LoginStart.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TempFolder.hpp"
#include "platform/system/UniqueFd.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;

// How every Exec line starts: a shell that runs the program named after it.
constexpr const char* kRun = "sh -c \"exec \\\\\"\\\\$0\\\\\" run --json >/dev/null\"";

// A missing file reads as empty text, so a search in it fails the expectation rather than
// throwing.
std::string textOf(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The systemctl seam: records every call and answers with `status`.
struct FakeSystemctl {
  std::vector<std::vector<std::string>> calls;
  // The exit status that "enable" answers with; anything but 0 also leaves the unit disabled.
  int enableStatus = 0;
  bool enabled = false;

  // The returned function holds a pointer to this object, so the object must stay in place and
  // outlive each LoginStart that uses the function. The fixture keeps it as a member for that
  // reason.
  LoginStart::Systemctl seam() {
    return [this](const std::vector<std::string>& arguments) -> std::optional<CommandResult> {
      calls.push_back(arguments);
      if (arguments.front() == "enable") {
        if (enableStatus == 0) enabled = true;
        return CommandResult{enableStatus, ""};
      }
      if (arguments.front() == "disable") {
        enabled = false;
        return CommandResult{0, ""};
      }
      // Follows systemctl's own convention: exit status 0 means enabled, and a non-zero status
      // means not.
      if (arguments.front() == "is-enabled") return CommandResult{enabled ? 0 : 1, ""};
      return CommandResult{1, ""};
    };
  }
};

class LoginStartTest : public ::testing::Test {
 protected:
  // Only the runtime folder is made. The home folder is left out, so writing the autostart entry
  // has to create the folders above it.
  void SetUp() override {
    fs::create_directories(runtime());
    environment_ = {{"HOME", (temp_.path() / "home").string()}, {"XDG_RUNTIME_DIR", runtime().string()}};
  }

  fs::path runtime() const { return temp_.path() / "runtime"; }
  fs::path entry() const { return temp_.path() / "home/.config/autostart/vantry.desktop"; }

  // Binds the user manager's private socket, as a running `systemd --user` does.
  void startUserManager() {
    fs::create_directories(runtime() / "systemd");
    // The fixture owns the descriptor, so the socket stays open until the test ends.
    manager_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (runtime() / "systemd/private").string();
    // The comparison is strict because copy adds no terminator: one zero byte of the cleared
    // address must remain after the path.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    // Binding creates the socket file, but nothing listens on it. A connection would be refused,
    // so the user manager has to be recognised without one.
    ASSERT_EQ(::bind(manager_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }

  TempFolder temp_;
  Environment environment_;
  UniqueFd manager_;
  FakeSystemctl systemctl_;
};

// Walks through off, on, off and off again with no user manager, checking after each change that
// current() agrees with what apply() returned or with the file on disk.
TEST_F(LoginStartTest, WithoutAUserManagerTheAutostartEntryIsWrittenAndRemoved) {
  LoginStart start(environment_, "/usr/bin/vantry", systemctl_.seam());
  EXPECT_FALSE(start.hasUserManager());
  EXPECT_FALSE(start.current().enabled);

  const LoginStartState on = start.apply(true);
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.method, LoginStartMethod::autostartEntry);
  EXPECT_EQ(on.entry, entry());
  EXPECT_FALSE(on.problem);
  ASSERT_TRUE(fs::exists(entry()));
  // The newlines at both ends of the searched text make it match the whole Exec line, so extra
  // arguments after the program would fail.
  EXPECT_NE(textOf(entry()).find("\nExec=" + std::string(kRun) + " \"/usr/bin/vantry\"\n"), std::string::npos)
      << textOf(entry());
  // The validator is an optional tool, so its verdict counts only on machines that have it.
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate " + entry().string()).c_str()), 0);
  }
  EXPECT_TRUE(start.current().enabled);
  EXPECT_EQ(LoginStart::describe(on), "on, by the autostart entry " + entry().string());

  EXPECT_FALSE(start.apply(false).enabled);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(start.current().enabled);
  // Turning off what is off is no error.
  const LoginStartState again = start.apply(false);
  EXPECT_FALSE(again.enabled);
  EXPECT_FALSE(again.problem);
  // With no user manager there is nobody to answer systemctl, so not even turning the start off
  // may call it.
  EXPECT_TRUE(systemctl_.calls.empty());
}

TEST_F(LoginStartTest, TheAutostartEntryGoesUnderXdgConfigHome) {
  environment_["XDG_CONFIG_HOME"] = (temp_.path() / "config").string();
  LoginStart start(environment_, "/usr/bin/vantry", systemctl_.seam());
  EXPECT_EQ(start.apply(true).entry, temp_.path() / "config/autostart/vantry.desktop");
  EXPECT_TRUE(fs::exists(temp_.path() / "config/autostart/vantry.desktop"));
  // A relative XDG_CONFIG_HOME is not a place: HOME's .config is.
  environment_["XDG_CONFIG_HOME"] = "relative/config";
  // A second object is built so that it starts from the changed environment.
  EXPECT_EQ(LoginStart(environment_, "/usr/bin/vantry", systemctl_.seam()).apply(true).entry, entry());
}

// The unit and the entry must not both be active, so enabling the unit also removes an entry left
// from a session without a user manager.
TEST_F(LoginStartTest, WithAUserManagerTheUserUnitIsEnabledAndTheEntryRemoved) {
  startUserManager();
  fs::create_directories(entry().parent_path());
  std::ofstream(entry()) << "[Desktop Entry]\n";  // an earlier session's entry
  LoginStart start(environment_, "/usr/bin/vantry", systemctl_.seam());
  ASSERT_TRUE(start.hasUserManager());

  const LoginStartState on = start.apply(true);
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.method, LoginStartMethod::userUnit);
  EXPECT_EQ(LoginStart::describe(on), "on, by the systemd user unit vantry.service");
  EXPECT_FALSE(fs::exists(entry())) << "a login would start the companion twice";
  EXPECT_TRUE(start.current().enabled);

  const LoginStartState off = start.apply(false);
  EXPECT_FALSE(off.enabled);
  EXPECT_FALSE(start.current().enabled);
  const std::vector<std::vector<std::string>> expected = {{"enable", "vantry.service"},
                                                           {"is-enabled", "--quiet", "vantry.service"},
                                                           {"disable", "vantry.service"},
                                                           {"is-enabled", "--quiet", "vantry.service"}};
  // The exact list shows that apply() makes one call and trusts its exit status, while each
  // current() asks systemctl afresh. Finding the user manager adds no call.
  EXPECT_EQ(systemctl_.calls, expected);
}

TEST_F(LoginStartTest, AUnitThatCannotBeEnabledFallsBackToTheAutostartEntry) {
  startUserManager();
  systemctl_.enableStatus = 1;  // "Unit vantry.service does not exist"
  LoginStart start(environment_, "/opt/my vantry/vantry", systemctl_.seam());
  // The start is on and a problem is reported at the same time: the entry does the work, and the
  // problem tells why the unit does not.
  const LoginStartState on = start.apply(true);
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.method, LoginStartMethod::autostartEntry);
  ASSERT_TRUE(on.problem);
  EXPECT_NE(on.problem->find("systemctl --user enable vantry.service failed (status 1)"), std::string::npos);
  EXPECT_NE(textOf(entry()).find("\nExec=" + std::string(kRun) + " \"/opt/my vantry/vantry\"\n"), std::string::npos)
      << textOf(entry());
  // The fake answers that the unit is not enabled, so this state can come only from the entry.
  EXPECT_TRUE(start.current().enabled);
}

// Two levels of escaping are undone when an entry is read, first the string's and then the quoted
// argument's. For the backslash case the file holds four backslashes: the first level leaves two,
// the second leaves one. A dollar sign gets two backslashes before it, and a percent sign is
// doubled because a single one starts a field code.
TEST_F(LoginStartTest, ExecLinesQuoteWhatTheDesktopEntryRulesReserve) {
  const struct {
    const char* program;
    const char* argument;  // the program's argument on the Exec line
  } cases[] = {
      {"/usr/bin/vantry", "\"/usr/bin/vantry\""},
      {"/opt/a b/vantry", "\"/opt/a b/vantry\""},
      {"/opt/100%/vantry", "\"/opt/100%%/vantry\""},
      {"/opt/$x/vantry", "\"/opt/\\\\$x/vantry\""},
      {"/opt/\"q\"/vantry", "\"/opt/\\\\\"q\\\\\"/vantry\""},
      {"/opt/back\\slash/vantry", "\"/opt/back\\\\\\\\slash/vantry\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string text = LoginStart::autostartEntry(c.program);
    EXPECT_NE(text.find("\nExec=" + std::string(kRun) + " " + c.argument + "\n"), std::string::npos) << text;
  }
}

// A real shell runs the Exec line as a session would (after the entry's own unescaping):
// the program gets `run --json` and its output goes nowhere.
TEST_F(LoginStartTest, TheExecLineRunsTheProgramWithItsOutputDiscarded) {
  // The space and the dollar sign in the folder name would split or expand the path if a level of
  // quoting were lost.
  const fs::path program = temp_.path() / "a $dir" / "vantry";
  fs::create_directories(program.parent_path());
  // The script writes its arguments to a file beside itself and also prints a line, so the
  // arguments and the discarded output can be checked separately.
  std::ofstream(program) << "#!/bin/sh\necho \"$@\" >\"$(dirname \"$0\")/args\"\necho printed\n";
  fs::permissions(program, fs::perms::owner_all);
  // The desktop entry rules' two levels: the string escapes, then the quoting.
  const std::string text = LoginStart::autostartEntry(program);
  // The searched text is six characters long, a newline and "Exec=", so adding 6 gives the start
  // of the value.
  const auto at = text.find("\nExec=") + 6;
  std::string exec = text.substr(at, text.find('\n', at) - at);
  std::string unescaped;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    // Skipping a backslash keeps the character after it, which turns each pair into one. The
    // backslash that remains is left for the shell to undo as the second level.
    if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
    if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
    unescaped += exec[i];
  }
  const auto output = temp_.path() / "output";
  // The outer shell strips the quoting and starts sh -c with the program's path as $0, which the
  // inner shell then execs. The added redirection catches whatever escapes the line's own
  // >/dev/null.
  ASSERT_EQ(std::system((unescaped + " >" + output.string()).c_str()), 0) << unescaped;
  EXPECT_EQ(textOf(program.parent_path() / "args"), "run --json\n");
  EXPECT_EQ(textOf(output), "");
}

TEST_F(LoginStartTest, AnEntryThatCannotBeWrittenIsSaid) {
  fs::create_directories(temp_.path() / "home");
  // A plain file in place of .config makes creating the folder fail even for root, whom permission
  // bits would not stop.
  std::ofstream(temp_.path() / "home/.config") << "a file where the folder should be";
  LoginStart start(environment_, "/usr/bin/vantry", systemctl_.seam());
  // The entry is the last way to start at login, so when it fails the state is off, and the
  // description names the path that could not be written.
  const LoginStartState on = start.apply(true);
  EXPECT_FALSE(on.enabled);
  ASSERT_TRUE(on.problem);
  EXPECT_NE(LoginStart::describe(on).find("cannot write " + entry().string()), std::string::npos)
      << LoginStart::describe(on);
}

}  // namespace
}  // namespace vantry
