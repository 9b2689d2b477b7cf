// Custom steps at the command line and in a running companion: unit steps are saved and
// run systemctl --user by its arguments; steps of kinds this system cannot run are refused
// by `vantry rule`, and when an older file holds them they stay in it untouched while the
// companion shows why they cannot run.
#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "VantryProgram.hpp"

namespace vantry::testing {
namespace {

using namespace std::chrono_literals;

class CustomStepCommandTest : public VantryHome {
 protected:
  fs::path config() const { return home_ / "config.json"; }

  static std::vector<nlohmann::json> snapshots(const std::string& out) {
    std::vector<nlohmann::json> result;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) {
      auto value = nlohmann::json::parse(line, nullptr, false);
      if (!value.is_discarded()) result.push_back(std::move(value));
    }
    return result;
  }
};

TEST_F(CustomStepCommandTest, UnitStepsAreSavedAndListed) {
  const auto set = vantry({"rule", "proc:backup", "custom", "--enter-step", "unit:stop:backup.service",
                           "--leave-step", "unit:start:backup.service"});
  ASSERT_EQ(set.status, 0) << set.err;
  const auto rule = nlohmann::json::parse(vantry({"config", "show"}).out)["rules"]["proc:backup"];
  EXPECT_EQ(rule["enterStep"], (nlohmann::json{{"type", "unit"}, {"value", "stop:backup.service"}}));
  EXPECT_EQ(rule["leaveStep"], (nlohmann::json{{"type", "unit"}, {"value", "start:backup.service"}}));
  EXPECT_NE(vantry({"rules"}).out.find("enter unit:stop:backup.service  leave unit:start:backup.service"),
            std::string::npos);
}

TEST_F(CustomStepCommandTest, StepsThatCannotRunHereAreRefusedAndNothingIsSaved) {
  ASSERT_EQ(vantry({"rule", "proc:keep", "block"}).status, 0);
  const std::string before = slurpFile(config());
  const std::pair<const char*, const char*> cases[] = {
      {"shortcut:Lights", "shortcut steps cannot run on this computer"},
      {"keyboardMaestro:Macro", "keyboardMaestro steps cannot run on this computer"},
      {"unit:stop:--no-block.service", "is not a unit name: it must start with a letter, a digit or _"},
      {"unit:stop:backup.service --now", "a unit name holds only letters, digits"},
      {"unit:stop:$(reboot).service", "a unit name holds only letters, digits"},
      {"unit:stop:backup", "give its full name with its type"},
      {"unit:reload:backup.service", "a unit step is unit:start:NAME or unit:stop:NAME"},
      {"unit:backup.service", "a unit step is unit:start:NAME or unit:stop:NAME"},
  };
  for (const auto& [step, reason] : cases) {
    SCOPED_TRACE(step);
    for (const char* option : {"--enter-step", "--leave-step"}) {
      const auto refused = vantry({"rule", "proc:x", "custom", option, step});
      EXPECT_EQ(refused.status, 2);
      EXPECT_NE(refused.err.find(reason), std::string::npos) << refused.err;
    }
    EXPECT_EQ(slurpFile(config()), before);
  }
}

// A file written before: its shortcut and Keyboard Maestro steps are kept byte for byte
// through edits of other rules, the companion never runs them and says why, and the unit
// step of another rule runs systemctl from PATH when limits start and end.
TEST_F(CustomStepCommandTest, OlderStepsStayInTheFileAndAreShownAsProblemsWhileUnitStepsRun) {
  const fs::path calls = outputFolder() / "systemctl-calls";
  putProgram("systemctl", "echo \"$*\" >> '" + calls.string() + "'");
  const fs::path worker = outputFolder() / ("vunit" + std::to_string(::getpid() % 100000));
  fs::copy_file("/bin/sleep", worker);
  const std::string workerID = "proc:" + worker.filename().string();
  {
    std::ofstream(config()) << R"({"rules": {
        "com.example.old": {"action": "custom", "relaunchOnLeave": false,
          "enterStep": {"type": "shortcut", "value": "Slow down"},
          "leaveStep": {"type": "keyboardMaestro", "value": "Speed up"}},
        ")" << workerID << R"(": {"action": "custom", "relaunchOnLeave": false,
          "enterStep": {"type": "unit", "value": "stop:backup.service"},
          "leaveStep": {"type": "unit", "value": "start:backup.service"}}}})";
  }
  ASSERT_EQ(vantry({"rule", "proc:other", "block"}).status, 0);
  const auto rules = nlohmann::json::parse(slurpFile(config()))["rules"];
  EXPECT_EQ(rules["com.example.old"]["enterStep"], (nlohmann::json{{"type", "shortcut"}, {"value", "Slow down"}}));
  EXPECT_EQ(rules["com.example.old"]["leaveStep"],
            (nlohmann::json{{"type", "keyboardMaestro"}, {"value", "Speed up"}}));
  const std::string saved = slurpFile(config());
  EXPECT_NE(vantry({"rules"}).out.find(
                "com.example.old  Custom  no relaunch  enter shortcut:Slow down (cannot run here)  "
                "leave keyboardMaestro:Speed up (cannot run here)\n"),
            std::string::npos)
      << vantry({"rules"}).out;

  // The worker runs as a child of this test so the companion finds it by name.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(worker.c_str(), worker.c_str(), "600", nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  auto run = start({"run", "--json", "--limits-on", "--interval", "1", "--source", "none"});
  const std::string problem =
      "The custom rule for com.example.old cannot run: its enter step: shortcut steps cannot run on this computer, "
      "which has no such automation tool; use a shell or unit step.";
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto shown = snapshots(run->out());
        return !shown.empty() && shown.back()["ruleProblems"].size() == 2 && shown.back()["ruleProblems"][0] == problem;
      },
      30s))
      << run->out() << run->err();
  EXPECT_TRUE(waitUntil([&] { return slurpFile(calls) == "--user stop -- backup.service\n"; }, 30s))
      << slurpFile(calls) << run->err();
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(30s), 0) << run->err();
  EXPECT_EQ(slurpFile(calls), "--user stop -- backup.service\n--user start -- backup.service\n");
  EXPECT_EQ(slurpFile(config()), saved) << "the companion never rewrites the rules it cannot run";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The name of every thread of `pid` but its main one.
std::multiset<std::string> threadNames(pid_t pid) {
  std::multiset<std::string> names;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    if (task.path().filename() == std::to_string(pid)) continue;
    std::string name = slurpFile(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

std::string shownNames(const std::multiset<std::string>& names) {
  std::string shown;
  for (const auto& name : names) shown += " [" + name + "]";
  return shown;
}

// Two applications' enter steps run at once in a real companion and wait for the test:
// meanwhile the companion holds no more threads than once they have ended, and its loop
// still answers `vantry limits off`; each leave step follows its own enter step. Stopped
// while the next enter steps run, the companion lets them end, runs the leave steps and
// leaves no record behind.
TEST_F(CustomStepCommandTest, RunningStepsHoldNoThreadAndTheCompanionGoesOnServingAndStopsAfterThem) {
  const fs::path log = outputFolder() / "steps-log";
  const fs::path go = outputFolder() / "go";
  const std::string tag = std::to_string(::getpid() % 100000);
  std::vector<pid_t> workers;
  nlohmann::json rules = nlohmann::json::object();
  for (const std::string name : {"a", "b"}) {
    const fs::path worker = outputFolder() / ("vstep" + name + tag);
    fs::copy_file("/bin/sleep", worker);
    const std::string enter = "echo 'enter-begins " + name + "' >> '" + log.string() + "'; while [ ! -e '" +
                              go.string() + "' ]; do sleep 0.02; done; echo 'enter-ends " + name + "' >> '" +
                              log.string() + "'";
    rules["proc:" + worker.filename().string()] = {
        {"action", "custom"},
        {"relaunchOnLeave", false},
        {"enterStep", {{"type", "shell"}, {"value", enter}}},
        {"leaveStep", {{"type", "shell"}, {"value", "echo 'leave " + name + "' >> '" + log.string() + "'"}}}};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(worker.c_str(), worker.c_str(), "600", nullptr);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    workers.push_back(pid);
  }
  std::ofstream(config()) << nlohmann::json{{"rules", rules}}.dump();
  auto lines = [&] {
    std::vector<std::string> result;
    std::istringstream read(slurpFile(log));
    for (std::string line; std::getline(read, line);) result.push_back(line);
    return result;
  };
  auto count = [&](const std::string& line) {
    const auto all = lines();
    return std::count(all.begin(), all.end(), line);
  };
  // Whether each application's leave steps each follow an end of its enter step.
  auto leavesFollowEnters = [&] {
    std::map<std::string, int> open;
    for (const auto& line : lines()) {
      const std::string app = line.substr(line.rfind(' ') + 1);
      if (line.starts_with("enter-ends")) ++open[app];
      if (line.starts_with("leave") && open[app]-- <= 0) return false;
    }
    return true;
  };

  auto run = start({"run", "--json", "--limits-on", "--interval", "1", "--source", "none"});
  ASSERT_TRUE(waitUntil([&] { return count("enter-begins a") == 1 && count("enter-begins b") == 1; }, 60s))
      << slurpFile(log) << run->err();
  const auto whileRunning = threadNames(run->pid());
  for (const auto& name : whileRunning) EXPECT_NE(name, "vantry") << shownNames(whileRunning);

  // The loop answers while both steps still run; their leave steps wait for them.
  const auto off = vantry({"limits", "off"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(count("enter-ends a") + count("enter-ends b"), 0) << "the steps were still to end";
  std::ofstream(go).close();
  ASSERT_TRUE(waitUntil([&] { return count("leave a") == 1 && count("leave b") == 1; }, 60s))
      << slurpFile(log) << run->err();
  EXPECT_TRUE(leavesFollowEnters()) << slurpFile(log);
  const auto afterwards = threadNames(run->pid());
  EXPECT_TRUE(std::includes(afterwards.begin(), afterwards.end(), whileRunning.begin(), whileRunning.end()))
      << "while the steps ran:" << shownNames(whileRunning) << "\nafterwards:" << shownNames(afterwards);

  // Stopped while the next enter steps run.
  fs::remove(go);
  ASSERT_EQ(vantry({"limits", "on"}).status, 0);
  ASSERT_TRUE(waitUntil([&] { return count("enter-begins a") == 2 && count("enter-begins b") == 2; }, 60s))
      << slurpFile(log) << run->err();
  run->signal(SIGTERM);
  std::ofstream(go).close();
  EXPECT_EQ(run->wait(60s), 0) << run->err();
  EXPECT_EQ(count("leave a"), 2) << slurpFile(log);
  EXPECT_EQ(count("leave b"), 2) << slurpFile(log);
  EXPECT_TRUE(leavesFollowEnters()) << slurpFile(log);
  EXPECT_FALSE(fs::exists(home_ / "custom-active.json")) << slurpFile(home_ / "custom-active.json");
  for (pid_t pid : workers) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace vantry::testing
