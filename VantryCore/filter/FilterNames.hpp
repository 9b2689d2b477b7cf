// The fixed names both sides of the control channel agree on, the extension's version,
// and the companion's view of the extension's installation. Pure values and functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantry {

namespace FilterNames {

constexpr std::string_view extensionID = "com.harrowfen.vantry.filter";
constexpr std::string_view machServicePrefix = "XK4TQ7LMZ2.com.harrowfen.vantry.filter.";
constexpr std::string_view appRequirement =
    "identifier \"com.harrowfen.vantry\" and anchor apple generic and "
    "certificate leaf[subject.OU] = \"XK4TQ7LMZ2\"";
constexpr std::string_view extensionRequirement =
    "identifier \"com.harrowfen.vantry.filter\" and anchor apple generic and "
    "certificate leaf[subject.OU] = \"XK4TQ7LMZ2\"";
// Where the control channel's socket folder lives unless configured otherwise.
constexpr std::string_view defaultSocketFolder = "/run/vantry";
// The information dictionary installed beside the extension's executable.
constexpr std::string_view infoDictionaryName = "Info.plist";

// The service name for an extension version.
std::string machService(std::string_view version);
// The control socket of that service inside `socketFolder`: the service name, with "/",
// NUL and "%" escaped as %XX so that any version text names one file in the folder.
std::filesystem::path socketPath(const std::filesystem::path& socketFolder,
                                 std::string_view version);

// "VantryFilterVersion" if it is a text, else "CFBundleVersion" if it is a text, else
// "1", from an information dictionary (XML, binary or JSON property list). Unreadable
// bytes count as an empty dictionary.
std::string ownVersion(std::string_view infoDictionary);
// The version from the information dictionary beside `executable`; "1" without one.
std::string ownVersionBeside(const std::filesystem::path& executable);

}  // namespace FilterNames

// True iff the two versions differ (exact comparison): an installed extension of
// another version is replaced.
bool launchRefreshReplaces(std::string_view existingVersion, std::string_view newVersion);

// The companion's view of the extension's installation.
struct FilterInstallState {
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  struct NotInstalled {
    bool operator==(const NotInstalled&) const = default;
  };
  struct WaitingForApproval {
    bool operator==(const WaitingForApproval&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  std::variant<Failed, NotInstalled, WaitingForApproval, Ready> value;

  static FilterInstallState failed(std::string message) { return {Failed{std::move(message)}}; }
  static FilterInstallState notInstalled() { return {NotInstalled{}}; }
  static FilterInstallState waitingForApproval() { return {WaitingForApproval{}}; }
  static FilterInstallState ready() { return {Ready{}}; }
  bool operator==(const FilterInstallState&) const = default;
};

}  // namespace vantry
