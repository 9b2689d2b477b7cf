#include "ExtensionRuntime.hpp"

#include <charconv>
#include <iostream>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "filter/FilterNames.hpp"
#include "FilterProvider.hpp"
#include "platform/contentfilter/LinuxFlowDescriber.hpp"
#include "platform/process/LoginUsers.hpp"
#include "platform/process/SystemProcessInfoSource.hpp"
#include "platform/system/CommandPages.hpp"
#include "platform/system/Log.hpp"

namespace vantry {
namespace {

// Prefers the kernel's link to the running binary, which does not depend on how the process was
// invoked; `argv0` is used only when that link cannot be read.
std::filesystem::path ownExecutable(const char* argv0) {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return path;
  return std::filesystem::absolute(argv0, error);
}

// A user or group id written as a decimal number. A number that does not fit 32 bits is
// no id at all, rather than a different id after wrapping.
std::optional<std::uint32_t> numericID(const std::string& text) {
  std::uint32_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be consumed: "12x" stops early and "4294967296" is out of range, so both
  // give no id.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// A user given by name or number.
std::optional<std::uint32_t> userID(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // The name lookup comes first, so an account whose name is all digits wins over the id with that
  // number.
  if (passwd* entry = ::getpwnam(text.c_str())) return entry->pw_uid;
  if (auto id = numericID(text)) return id;
  // This is a CLI::ParseError too, so `parse` catches it and turns it into a message and an exit
  // code.
  throw CLI::ValidationError("--companion-user", "no such user: " + text);
}

std::optional<std::uint32_t> groupID(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (group* entry = ::getgrnam(text.c_str())) return entry->gr_gid;
  if (auto id = numericID(text)) return id;
  throw CLI::ValidationError("--companion-group", "no such group: " + text);
}

// Flows are described by their process's slice and owner and named as the companion
// names that process; other login users' flows are theirs, not the companion user's.
std::unique_ptr<FlowDescribing> defaultDescriber(const ExtensionRuntime::Options& options) {
  std::optional<UserScope> users;
  if (options.companionUid) users = loginUserScope(*options.companionUid);
  return std::make_unique<LinuxFlowDescriber>(std::make_shared<SystemProcessInfoSource>(), users);
}

}  // namespace

std::optional<int> ExtensionRuntime::parse(int argc, char** argv, Options& options,
                                           const std::optional<BuildTree>& buildTree) {
  std::filesystem::path executable = ownExecutable(argc > 0 ? argv[0] : "VantryFilter");
  options.socketFolder = std::string(FilterNames::defaultSocketFolder);
  std::error_code error;
  const bool inBuildTree = buildTree && std::filesystem::equivalent(executable, buildTree->filter, error);
  options.trustedClient = inBuildTree ? buildTree->companion : executable.parent_path() / "vantry";
  std::string user;
  std::string groupName;
  std::string socketFolder = options.socketFolder.string();
  std::string trusted = options.trustedClient.string();

  CLI::App app{"Vantry's network content filter", "VantryFilter"};
  app.footer(
      "It runs as root, started by the system unit vantry-filter.service, and slows and blocks the "
      "applications of vantry(1) on limited networks through netfilter queues, as the policies that the "
      "companion pushes over the control socket in --socket-folder say. The socket's folder is open to root "
      "and --companion-group only, and a policy is taken only from root or --companion-user running the "
      "--trusted-client binary. A policy older than 30 seconds stops acting.");
  app.set_version_flag("--version", "VantryFilter " + std::string(vantryVersion()), "Print the version and exit");
  bool man = false;
  app.add_flag("--man", man, "Print the manual page")->group("");
  app.add_option("--socket-folder", socketFolder, "Folder of the control socket")
      ->capture_default_str();
  app.add_option("--companion-user", user, "User (name or id) the companion runs as");
  app.add_option("--companion-group", groupName, "Group that may reach the control socket");
  app.add_option("--trusted-client", trusted, "The companion binary allowed to connect")
      ->capture_default_str();
  app.add_option("--log-level", options.logLevel, "trace, debug, info, warn, error or off")
      ->check(CLI::IsMember({"trace", "debug", "info", "warn", "error", "off"}))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
    if (man) {
      // The default depends on where this copy sits; the page says what it is everywhere.
      app.get_option("--trusted-client")->default_str("vantry beside VantryFilter");
      std::cout << manPage(app, {"VantryFilter", 8, "the network filter of vantry", "System Administration",
                                 {{"Files", "/run/vantry\n  the control socket's folder (the unit's runtime folder)"},
                                  {"See also", "vantry(1), vantry-usage(8)"}}});
      return 0;
    }
    options.companionUid = userID(user);
    options.companionGid = groupID(groupName);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }
  options.socketFolder = socketFolder;
  options.trustedClient = trusted;
  options.version = FilterNames::ownVersionBeside(executable);
  return std::nullopt;
}

ExtensionRuntime::ExtensionRuntime(const Options& options, std::unique_ptr<FlowHost> host,
                                   std::unique_ptr<FlowDescribing> describer)
    : resumeQueue_(std::make_unique<AsioSerialQueue>(resumeQueueLabel)),
      engine_(std::make_unique<FilterEngine>(uptime_, *resumeQueue_)),
      describer_(describer ? std::move(describer) : defaultDescriber(options)),
      host_(host ? std::move(host) : std::make_unique<NoFlowHost>()) {
  FilterLog::setLevel(spdlog::level::from_str(options.logLevel));
  ControlService::Options serviceOptions;
  serviceOptions.socketFolder = options.socketFolder;
  serviceOptions.version = options.version;
  serviceOptions.accessGroup = options.companionGid;
  serviceOptions.requirement =
      std::make_shared<CompanionRequirement>(options.companionUid, options.trustedClient);
  // Flows let through while no policy acted are judged once one does.
  engine_->setActivationHandler([host = host_.get()] { host->policyBecameActive(); });
  control_ = std::make_unique<ControlService>(*engine_, std::move(serviceOptions),
                                              FilterLog::logger("policy"));
}

ExtensionRuntime::~ExtensionRuntime() {
  // The control channel and pending resumptions reach the engine: stop them first.
  control_.reset();
  // Stopped while the engine still exists, since queued resumptions use it.
  resumeQueue_->stop();
  // The host goes before the describer and the engine, which the providers it was given refer to.
  host_.reset();
}

void ExtensionRuntime::start() {
  // The host first: a companion whose policy is taken may start traffic at once, and
  // that traffic must meet the queues and the rules, not pass before they are in place.
  auto log = FilterLog::logger("filter");
  bool hosting = host_->startSystemExtensionMode([this, log] {
    return std::make_shared<FilterProvider>(*engine_, *describer_, log);
  });
  if (!hosting) log->info("no flow host on this machine; serving the control channel only");
  control_->start();
}

}  // namespace vantry
