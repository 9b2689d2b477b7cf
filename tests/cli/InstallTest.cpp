// What `cmake --install --prefix P` puts where: every file under P, the units under
// P/lib/systemd naming the programs in P/bin (and accepted by systemd-analyze where it
// is installed), and a filter that trusts the companion installed beside it, while the
// filter of the build tree trusts the companion built with it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "TempFolder.hpp"

namespace vantry {
namespace {

std::string textOf(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a shell command with its output in `output`; the exit status.
int run(const std::string& command, const std::filesystem::path& output) {
  int status = std::system((command + " >" + output.string() + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveProgram(const std::string& name) { return std::system(("command -v " + name + " >/dev/null").c_str()) == 0; }

TEST(InstallTest, EveryFileGoesUnderThePrefixAndTheUnitsNameItsPrograms) {
  TempFolder temp;
  const std::filesystem::path build(VANTRY_BINARY_DIR);
  const auto prefix = temp.path() / "prefix";
  const auto log = temp.path() / "install.log";
  ASSERT_EQ(run("cmake --install " + build.string() + " --prefix " + prefix.string(), log), 0) << textOf(log);

  std::set<std::string> installed;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix)) {
    if (entry.is_regular_file()) installed.insert(std::filesystem::relative(entry.path(), prefix).string());
  }
  EXPECT_EQ(installed, (std::set<std::string>{"bin/VantryFilter", "bin/vantry", "bin/vantry-usage",
                                              "lib/systemd/system/vantry-filter.service",
                                              "lib/systemd/user/vantry.service",
                                              "share/applications/vantry.desktop",
                                              "share/bash-completion/completions/vantry",
                                              "share/dbus-1/interfaces/org.vantry.Companion1.xml",
                                              "share/fish/vendor_completions.d/vantry.fish",
                                              "share/man/man1/vantry.1",
                                              "share/man/man5/vantry-config.5",
                                              "share/man/man8/VantryFilter.8",
                                              "share/man/man8/vantry-usage.8",
                                              "share/vantry/examples/recorded-usage.csv",
                                              "share/zsh/vendor-completions/_vantry"}));
  // Nothing was written anywhere else.
  std::istringstream manifest(textOf(build / "install_manifest.txt"));
  for (std::string line; std::getline(manifest, line);) {
    EXPECT_TRUE(line.starts_with(prefix.string() + "/")) << line;
  }

  for (const char* unit : {"lib/systemd/system/vantry-filter.service", "lib/systemd/user/vantry.service"}) {
    SCOPED_TRACE(unit);
    const std::string text = textOf(prefix / unit);
    const auto at = text.find("\nExecStart=");
    ASSERT_NE(at, std::string::npos) << text;
    const auto start = at + std::string_view("\nExecStart=").size();
    const std::string program = text.substr(start, text.find_first_of(" \n", start) - start);
    EXPECT_EQ(std::filesystem::path(program).parent_path(), prefix / "bin");
    EXPECT_TRUE(std::filesystem::exists(program)) << program;
    EXPECT_EQ(text.find("/usr/local"), std::string::npos) << text;
  }
  EXPECT_NE(textOf(prefix / "lib/systemd/system/vantry-filter.service")
                .find("--trusted-client " + (prefix / "bin/vantry").string()),
            std::string::npos);

  if (haveProgram("systemd-analyze")) {
    const auto out = temp.path() / "verify.log";
    // The pages the units' Documentation= keys name are looked up among those installed.
    const std::string man = haveProgram("man") ? "MANPATH=" + (prefix / "share/man").string() + " " : "";
    const std::string verify = man + "systemd-analyze" + (man.empty() ? " --man=no" : "");
    EXPECT_EQ(run(verify + " verify " + (prefix / "lib/systemd/system/vantry-filter.service").string(), out), 0)
        << textOf(out);
    // The user manager needs a runtime folder of its own to verify a user unit.
    const auto runtime = temp.path() / "runtime";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    EXPECT_EQ(run("XDG_RUNTIME_DIR=" + runtime.string() + " " + verify + " --user verify " +
                      (prefix / "lib/systemd/user/vantry.service").string(), out), 0)
        << textOf(out);
  }

  // The filter's default trusted client: the companion beside it once installed, the one
  // built with it in the build tree.
  const auto help = temp.path() / "help.txt";
  ASSERT_EQ(run((prefix / "bin/VantryFilter").string() + " --help", help), 0) << textOf(help);
  EXPECT_NE(textOf(help).find((prefix / "bin/vantry").string()), std::string::npos) << textOf(help);
  ASSERT_EQ(run((build / "bin/VantryFilter").string() + " --help", help), 0) << textOf(help);
  EXPECT_NE(textOf(help).find((build / "bin/vantry").string()), std::string::npos) << textOf(help);
}

}  // namespace
}  // namespace vantry
