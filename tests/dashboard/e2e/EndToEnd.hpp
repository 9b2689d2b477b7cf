// Helpers for the dashboard's end-to-end tests: child processes with their output in
// files, free loopback ports, bounded waits, and a small WebDriver client for Debian's
// chromedriver. Every process a test starts is ended with the test.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace vantry::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kVantry = fs::path(VANTRY_BINARY_DIR) / "bin" / "vantry";

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `condition` until it holds or `limit` passes (an outer bound, not a timing).
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// A port on 127.0.0.1 that was free a moment ago, for programs that take a port number.
inline int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The process environment with `extra` (NAME=value) replacing entries of the same name.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& e : extra) replaced = replaced || e.substr(0, e.find('=')) == name;
    if (!replaced) env.push_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The second ordinary user that access tests run the attacker as; absent when the
// machine has none (the tests then skip).
inline constexpr const char* kOtherUser = "vantry-other";
inline std::optional<uid_t> otherUserID() {
  const passwd* entry = getpwnam(kOtherUser);
  if (!entry) return std::nullopt;
  return entry->pw_uid;
}

// `argv` run as the other user, with its own group and no other.
inline std::vector<std::string> asOtherUser(std::vector<std::string> argv) {
  const passwd* entry = getpwnam(kOtherUser);
  const std::string uid = entry ? std::to_string(entry->pw_uid) : "";
  const std::string gid = entry ? std::to_string(entry->pw_gid) : "";
  std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
        const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args, envs;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envs.push_back(const_cast<char*>(e.c_str()));
    envs.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envs.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int number) {
    if (pid_ > 0 && !reaped_) kill(pid_, number);
  }
  // The exit status, or -1 when it did not end within `limit` (it is then killed).
  int wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || reaped_) return -1;
    int status = 0;
    const bool ended = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    reaped_ = true;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs `argv` to its end (an outer limit of a minute) and returns its standard output.
inline std::string output(const std::vector<std::string>& argv, const fs::path& folder) {
  const fs::path out = folder / ("child-" + std::to_string(getpid()) + ".out");
  Child child(argv, environmentWith({}), out, folder / ("child-" + std::to_string(getpid()) + ".err"));
  child.wait(60s);
  return slurp(out);
}

// Runs the vantry command with VANTRY_HOME=`home` and returns its standard output.
inline std::string vantryOutput(const fs::path& home, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {kVantry.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const fs::path out = home / "command.out";
  Child child(argv, environmentWith({"VANTRY_HOME=" + home.string()}), out, home / "command.err");
  child.wait(60s);
  return slurp(out);
}

// A companion on a recorded log with its dashboard on a free port.
class Companion {
 public:
  // `extra`: further arguments of `vantry run`.
  Companion(const fs::path& home, const fs::path& log, const std::vector<std::string>& extra = {})
      : home_(home),
        child_(runArguments(log, extra), environmentWith({"VANTRY_HOME=" + home.string(), "DISPLAY=", "WAYLAND_DISPLAY="}),
               home / "run.out", home / "run.err") {}
  ~Companion() { stop(); }

  // The dashboard's address once it listens (with the token), as `vantry open` prints it.
  std::optional<std::string> url() {
    if (!waitFor([&] { return fs::exists(home_ / "dashboard-address"); }, 30s)) return std::nullopt;
    std::string line = vantryOutput(home_, {"open"});
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  int port() {
    const std::string address = slurp(home_ / "dashboard-address");
    return std::stoi(address.substr(address.find(':') + 1));
  }
  std::string token() { return slurp(home_ / "dashboard-token").substr(0, 64); }
  // The page `vantry open` hands the browser, as a file address.
  std::string launcher() { return "file://" + (home_ / "dashboard-open.html").string(); }
  // The Cookie header the page sends after its first visit.
  std::string cookie() { return "vantry_token_" + std::to_string(port()) + "=" + token(); }
  // Every snapshot the companion printed so far.
  std::vector<nlohmann::json> snapshots() {
    std::vector<nlohmann::json> result;
    std::istringstream lines(slurp(home_ / "run.out"));
    std::string line;
    while (std::getline(lines, line)) {
      auto value = nlohmann::json::parse(line, nullptr, false);
      if (!value.is_discarded()) result.push_back(std::move(value));
    }
    return result;
  }
  std::uint64_t meteredBytes() {
    std::uint64_t bytes = 0;
    for (const auto& snapshot : snapshots()) bytes += snapshot.value("sampleBytes", std::uint64_t{0});
    return bytes;
  }
  std::string errors() { return slurp(home_ / "run.err"); }
  pid_t pid() const { return child_.pid(); }
  int stop() {
    child_.signal(SIGINT);
    return child_.wait(20s);
  }

 private:
  static std::vector<std::string> runArguments(const fs::path& log, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {kVantry.string(), "run", "--source", log.string(), "--json", "--interval", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  fs::path home_;
  Child child_;
};

// Decodes standard base64 (WebDriver screenshots).
inline std::string base64Decode(const std::string& text) {
  std::string out;
  int value = 0, bits = -8;
  for (unsigned char c : text) {
    int digit;
    if (c >= 'A' && c <= 'Z') digit = c - 'A';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
    else if (c >= '0' && c <= '9') digit = c - '0' + 52;
    else if (c == '+') digit = 62;
    else if (c == '/') digit = 63;
    else continue;
    value = (value << 6) | digit;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// Debian's chromium driven through chromedriver's WebDriver protocol on loopback.
class Browser {
 public:
  explicit Browser(const fs::path& folder)
      : port_(freePort()),
        driver_({"/usr/bin/chromedriver", "--port=" + std::to_string(port_)}, environmentWith({}),
                folder / "chromedriver.out", folder / "chromedriver.err"),
        client_("127.0.0.1", port_) {
    client_.set_read_timeout(120, 0);
    if (!waitFor([&] { auto r = client_.Get("/status"); return r && r->status == 200; }, 30s)) return;
    nlohmann::json args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                           "--disable-background-networking", "--disable-component-update", "--disable-sync",
                           "--window-size=1280,800", "--user-data-dir=" + profile_.string()};
    if (geteuid() == 0) args.push_back("--no-sandbox");
    const nlohmann::json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", "chrome"}, {"goog:chromeOptions", {{"binary", "/usr/bin/chromium"}, {"args", args}}}}}}}};
    auto answer = call("POST", "/session", capabilities);
    if (answer.contains("sessionId")) session_ = answer["sessionId"].get<std::string>();
  }
  ~Browser() {
    if (!session_.empty()) call("DELETE", "/session/" + session_, nullptr);
    std::error_code ignored;
    fs::remove_all(profile_, ignored);
  }

  bool ready() const { return !session_.empty(); }
  void go(const std::string& url) { command("POST", "/url", {{"url", url}}); }
  nlohmann::json run(const std::string& script, nlohmann::json args = nlohmann::json::array()) {
    return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
  }
  nlohmann::json runAsync(const std::string& script) {
    return command("POST", "/execute/async", {{"script", script}, {"args", nlohmann::json::array()}});
  }
  // Sets the page's viewport to exactly `width` x `height` CSS pixels.
  void resize(int width, int height, bool mobile = false) {
    command("POST", "/goog/cdp/execute",
            {{"cmd", "Emulation.setDeviceMetricsOverride"},
             {"params", {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", mobile}}}});
  }
  // Makes the page see the system's dark (or light) appearance.
  void darkMode(bool dark) {
    nlohmann::json feature = {{"name", "prefers-color-scheme"}, {"value", dark ? "dark" : "light"}};
    nlohmann::json params = {{"features", nlohmann::json::array({feature})}};
    command("POST", "/goog/cdp/execute", {{"cmd", "Emulation.setEmulatedMedia"}, {"params", params}});
  }
  bool screenshot(const fs::path& file) {
    auto value = command("GET", "/screenshot", nullptr);
    if (!value.is_string()) return false;
    std::ofstream(file, std::ios::binary) << base64Decode(value.get<std::string>());
    return fs::file_size(file) > 0;
  }
  // Waits until `script` (an expression) is truthy in the page.
  bool waitUntil(const std::string& expression, std::chrono::milliseconds limit = 30s) {
    return waitFor([&] {
      auto value = run("try { return !!(" + expression + "); } catch (e) { return false; }");
      return value.is_boolean() && value.get<bool>();
    }, limit);
  }

 private:
  nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body) {
    auto answer = call(method, "/session/" + session_ + path, body);
    return answer.contains("value") ? answer["value"] : answer;
  }
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body) {
    httplib::Result result = method == "GET"      ? client_.Get(path)
                             : method == "DELETE" ? client_.Delete(path)
                                                  : client_.Post(path, body.dump(), "application/json");
    if (!result) return nlohmann::json::object();
    auto value = nlohmann::json::parse(result->body, nullptr, false);
    if (value.is_discarded()) return nlohmann::json::object();
    if (path == "/session" && value.contains("value") && value["value"].contains("sessionId")) return value["value"];
    return value;
  }

  // A profile of this browser's own: chromium refuses a profile another one has open,
  // and browser tests run side by side.
  fs::path profile_ = fs::temp_directory_path() / ("vantry-chromium-" + std::to_string(getpid()));
  int port_;
  Child driver_;
  httplib::Client client_;
  std::string session_;
};

}  // namespace vantry::e2e
