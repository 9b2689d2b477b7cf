// Where the bytes went, end to end: in a client namespace a companion (`vantry run`, with
// its usage tool) counts two applications, one fetching over HTTP from a server it found
// through DNS, the other over TLS asking for a server name; the server namespace answers
// both. Each destination shows by name, with the bytes the applications moved, in
// `report --hosts` (table, JSON, CSV) and the dashboard; with recording turned off nothing
// is kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "Child.hpp"
#include "TestNamespace.hpp"
#include "TestNetwork.hpp"
#include "VantryProgram.hpp"
#include "support/Format.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::TestNetwork;

const std::string kScript = VANTRY_FIXTURES "/destinations.py";
constexpr const char* kTlsAddress = "198.18.0.3";  // the server's second address
constexpr std::uint64_t kHttpBytes = 1'234'567;
constexpr std::uint64_t kTlsBytes = 765'432;

struct Moved {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  bool operator==(const Moved&) const = default;
};

// `arguments` run inside namespace `ns`; the children here are started without a search.
std::vector<std::string> inside(const std::string& ns, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {testing::TestNamespace::ipProgram(), "netns", "exec", ns});
  return arguments;
}

// What a client printed ("moved RECEIVED SENT"), once it did.
std::optional<Moved> movedBy(const std::filesystem::path& output) {
  std::istringstream text(testing::slurpFile(output));
  std::string word;
  Moved moved;
  if (!(text >> word >> moved.in >> moved.out) || word != "moved") return std::nullopt;
  return moved;
}

// Bytes per application and destination from `report --hosts --json`.
std::map<std::string, std::map<std::string, Moved>> hostsOf(const testing::ProgramResult& report) {
  std::map<std::string, std::map<std::string, Moved>> result;
  const auto json = nlohmann::json::parse(report.out, nullptr, false);
  if (!json.is_object()) return result;
  for (const auto& app : json["apps"]) {
    for (const auto& destination : app["destinations"]) {
      result[app["id"].get<std::string>()][destination["host"].get<std::string>()] = {
          destination["in"].get<std::uint64_t>(), destination["out"].get<std::uint64_t>()};
    }
  }
  return result;
}

constexpr int kDashboardPort = 8765;  // on the client namespace's own loopback

class Destinations : public testing::VantryHome {
 protected:
  void SetUp() override {
    VantryHome::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (::access((testing::kVantryProgram.parent_path() / "vantry-usage").c_str(), X_OK) != 0) {
      GTEST_SKIP() << "vantry-usage is not built";
    }
    network_.emplace();
    ASSERT_EQ(testing::runProgram({"ip", "-n", network_->server(), "addr", "add", std::string(kTlsAddress) + "/24",
                                   "dev", "vtfs" + std::to_string(::getpid())}),
              0);
    // A self-signed certificate for the TLS server, made here.
    const auto folder = outputFolder();
    ASSERT_EQ(testing::runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                   "/CN=backup.test", "-keyout", (folder / "key.pem").string(), "-out",
                                   (folder / "cert.pem").string()}),
              0);
    // Each application is its own program: a copy of Python under its own name.
    for (const char* name : {"videoapp", "backupapp"}) {
      const auto program = folder / name;
      std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), program,
                                 std::filesystem::copy_options::overwrite_existing);
      ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    }
    ChildOptions serverOptions;
    serverOptions.output = folder / "servers.log";
    servers_.emplace(inside(network_->server(),
                                         {"/usr/bin/python3", kScript, "serve", TestNetwork::serverAddress,
                                          TestNetwork::serverAddress, std::to_string(kHttpBytes), kTlsAddress,
                                          std::to_string(kTlsBytes), (folder / "cert.pem").string(),
                                          (folder / "key.pem").string(),
                                          std::string("video.test=") + TestNetwork::serverAddress,
                                          std::string("backup.test=") + kTlsAddress}),
                     serverOptions);
    ASSERT_TRUE(testing::waitUntil([&] { return testing::slurpFile(folder / "servers.log").starts_with("ready"); }, 60s))
        << testing::slurpFile(folder / "servers.log");
    program_ = testing::TestNamespace::ipProgram();
  }

  // Starts the companion in the client namespace and waits until its first block is kept.
  void startCompanion() {
    companion_ = start({"netns", "exec", network_->client(), testing::kVantryProgram.string(), "run", "--json",
                        "--dashboard-port", std::to_string(kDashboardPort), "--interval", "1"});
    // The companion notes each block it has stored for its usage tool; the first note
    // means counting has begun, so every later connection is counted from its start.
    ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(home_ / "usage-committed"); }, 60s))
        << companion_->err();
  }

  // Runs one application in the client namespace; what it moved once it says.
  Moved runApp(const char* name, std::vector<std::string> arguments) {
    ChildOptions options;
    options.output = outputFolder() / (std::string(name) + ".log");
    arguments.insert(arguments.begin(), {(outputFolder() / name).string(), kScript});
    apps_.push_back(std::make_unique<Child>(inside(network_->client(), arguments), options));
    std::optional<Moved> moved;
    EXPECT_TRUE(testing::waitUntil([&] { return (moved = movedBy(*options.output)).has_value(); }, 60s))
        << testing::slurpFile(*options.output);
    return moved.value_or(Moved{});
  }

  // An application's destinations as the dashboard answers them, asked from a thread in
  // the client namespace with the run's token.
  std::map<std::string, Moved> dashboardHosts(const std::string& app) {
    std::map<std::string, Moved> result;
    const std::string token = testing::slurpFile(home_ / "dashboard-token").substr(0, 64);
    std::thread([&] {
      TestNetwork::enter(network_->client());
      httplib::Client client("127.0.0.1", kDashboardPort);
      auto response = client.Get("/api/destinations?range=day&app=" + app, {{"Authorization", "Bearer " + token}});
      if (!response || response->status != 200) return;
      const auto json = nlohmann::json::parse(response->body, nullptr, false);
      if (!json.is_object()) return;
      for (const auto& destination : json["destinations"]) {
        result[destination["host"].get<std::string>()] = {destination["rx"].get<std::uint64_t>(),
                                                           destination["tx"].get<std::uint64_t>()};
      }
    }).join();
    return result;
  }

  testing::ProgramResult report(std::vector<std::string> arguments) {
    program_ = testing::kVantryProgram;
    arguments.insert(arguments.begin(), "report");
    auto result = vantry(arguments);
    program_ = testing::TestNamespace::ipProgram();
    return result;
  }

  std::optional<TestNetwork> network_;
  std::optional<Child> servers_;
  std::unique_ptr<testing::StartedProgram> companion_;
  std::vector<std::unique_ptr<Child>> apps_;
};

TEST_F(Destinations, EachApplicationsDestinationsShowByNameWithTheBytesTheyMoved) {
  startCompanion();
  const Moved video = runApp("videoapp", {"fetch-named", TestNetwork::serverAddress, "video.test"});
  const Moved backup = runApp("backupapp", {"fetch-tls", kTlsAddress, "backup.test", std::to_string(kTlsBytes)});
  ASSERT_GT(video.in, kHttpBytes);
  ASSERT_GT(backup.in, kTlsBytes);

  const std::map<std::string, std::map<std::string, Moved>> expected = {
      {"proc:videoapp", {{"video.test", video}}}, {"proc:backupapp", {{"backup.test", backup}}}};
  std::map<std::string, std::map<std::string, Moved>> shown;
  // The companion keeps each block within an interval or two; an outer limit.
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        shown = hostsOf(report({"--hosts", "--json"}));
        return shown == expected;
      },
      60s))
      << report({"--hosts", "--json"}).out << companion_->err();

  // The dashboard lists the same bytes with each application's history.
  EXPECT_EQ(dashboardHosts("proc:videoapp"), expected.at("proc:videoapp"));
  EXPECT_EQ(dashboardHosts("proc:backupapp"), expected.at("proc:backupapp"));

  const auto table = report({"--hosts"});
  EXPECT_EQ(table.status, 0) << table.err;
  for (const auto& [host, moved] : {std::pair{"video.test", video}, std::pair{"backup.test", backup}}) {
    SCOPED_TRACE(host);
    EXPECT_NE(table.out.find(std::string("  ") + host), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(Format::bytes(moved.in)), std::string::npos) << table.out;
  }
  const auto csv = report({"--hosts", "--csv", "--app", "proc:backupapp"});
  EXPECT_EQ(csv.out, "app_id,app_name,host,bytes_in,bytes_out,limited_in,limited_out\r\n"
                     "proc:backupapp,backupapp,backup.test," +
                         std::to_string(backup.in) + "," + std::to_string(backup.out) + ",0,0\r\n");
}

TEST_F(Destinations, WithRecordingOffNothingIsKept) {
  startCompanion();
  runApp("videoapp", {"fetch-named", TestNetwork::serverAddress, "video.test"});
  ASSERT_TRUE(testing::waitUntil([&] { return hostsOf(report({"--hosts", "--json"})).contains("proc:videoapp"); }, 60s))
      << companion_->err();

  program_ = testing::kVantryProgram;
  ASSERT_EQ(vantry({"config", "set", "recordDestinations", "off"}).status, 0);
  // What was kept goes at the companion's next block, and the next download is not kept.
  EXPECT_TRUE(testing::waitUntil([&] { return hostsOf(report({"--hosts", "--json"})).empty(); }, 60s));
  runApp("backupapp", {"fetch-tls", kTlsAddress, "backup.test", std::to_string(kTlsBytes)});
  // Its usage is counted as ever: once it shows, the block that carried it has been handled.
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        program_ = testing::kVantryProgram;
        return testing::todayByApp(vantry({"report", "--json"})).contains("proc:backupapp");
      },
      60s));
  EXPECT_EQ(hostsOf(report({"--hosts", "--json"})), (std::map<std::string, std::map<std::string, Moved>>{}));
  const auto table = report({"--hosts"});
  EXPECT_EQ(table.out, "No destinations recorded in this range.\n");
}

}  // namespace
}  // namespace vantry
