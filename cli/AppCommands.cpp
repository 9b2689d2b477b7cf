/*
 * Merges two sources of applications, the usage database and the processes running now, into one
 * map keyed by id, so a later entry replaces an earlier one and the result comes out sorted. The
 * list command and the warning about an unknown id both work on that merged list. They differ in
 * what a database error does: it ends the listing with CommandFailure, while the warning goes on
 * with the running processes alone.
 */
#include "cli/AppCommands.hpp"

#include <unistd.h>

#include <iomanip>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "cli/CommandError.hpp"
#include "presentation/RowNames.hpp"
#include "sampling/AppAttribution.hpp"
#include "sampling/AppIDs.hpp"
#include "platform/process/LoginUsers.hpp"
#include "platform/process/SystemProcessInfoSource.hpp"
#include "store/UsageStore.hpp"

namespace vantry {
namespace {

enum class StoreErrors { raise, skip };

std::vector<AppKey> knownApps(const Paths& paths, StoreErrors errors) {
  std::map<std::string, AppKey> byID;
  std::error_code missing;
  // Reading must not create a database where the companion never ran.
  if (std::filesystem::exists(paths.database, missing)) {
    try {
      UsageStore store(paths.database);
      for (AppKey& key : store.knownApps()) byID.insert_or_assign(key.id, std::move(key));
    } catch (const UsageStoreError& error) {
      if (errors == StoreErrors::raise) {
        throw CommandFailure("cannot read the usage database " + paths.database.string() + ": " +
                             error.description());
      }
    }
  }
  // As the companion sees them: other login users' programs are not this user's to list.
  AppAttribution attribution(std::make_shared<SystemProcessInfoSource>(), loginUserScope(::geteuid()));
  for (const auto& [id, pids] : attribution.runningApps().pidsByApp) {
    // One process stands for the whole application, and for a bare process the name goes in
    // without its prefix: proc:curl gives curl.
    AppKey key = attribution.appKey(pids.front(), id.starts_with("proc:") ? id.substr(5) : id);
    // The process may have ended or changed in between; keep the id it was listed under.
    if (key.id == id) byID.insert_or_assign(id, std::move(key));
  }
  std::vector<AppKey> apps;
  apps.reserve(byID.size());
  for (auto& [id, key] : byID) apps.push_back(std::move(key));
  return apps;
}

}  // namespace

std::vector<AppKey> knownApps(const Paths& paths) { return knownApps(paths, StoreErrors::raise); }

std::string appKind(const AppKey& key) {
  // The prefix decides first, then the origin label of the path; a .app path counts only when the
  // label is neither Flatpak nor snap, and desktop is what remains.
  if (key.id.starts_with("proc:")) return key.isSystem ? "service" : "program";
  const auto label = Presentation::originLabel(key.path, false);
  if (label == "Flatpak") return "flatpak";
  if (label == "snap") return "snap";
  if (key.path && key.path->ends_with(".app")) return "bundle";
  return "desktop";
}

int listApps(const Paths& paths, bool json, std::ostream& out, std::ostream&) {
  const std::vector<AppKey> apps = knownApps(paths);
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (const AppKey& key : apps) {
      list.push_back({{"id", key.id}, {"name", key.displayName}, {"kind", appKind(key)}});
    }
    // Process names may hold bytes that are not UTF-8. With the library's default handler dump
    // would throw on them; here they become replacement characters.
    out << nlohmann::json{{"apps", list}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return kExitOK;
  }
  if (apps.empty()) {
    out << "No applications known yet.\n";
    return kExitOK;
  }
  std::size_t idWidth = 0, nameWidth = 0;
  for (const AppKey& key : apps) {
    idWidth = std::max(idWidth, key.id.size());
    nameWidth = std::max(nameWidth, key.displayName.size());
  }
  for (const AppKey& key : apps) {
    out << std::left << std::setw(static_cast<int>(idWidth)) << key.id << "  "
        << std::setw(static_cast<int>(nameWidth)) << key.displayName << "  " << appKind(key) << "\n";
  }
  return kExitOK;
}

void warnIfUnknown(const Paths& paths, const std::string& appID, std::ostream& err) {
  std::vector<std::string> ids;
  for (const AppKey& key : knownApps(paths, StoreErrors::skip)) {
    // A match ends the check without output, so ids is complete only when the warning is due.
    if (key.id == appID) return;
    ids.push_back(key.id);
  }
  err << "vantry: no application seen so far has the id " << appID;
  const std::vector<std::string> near = AppIDs::closest(appID, ids);
  for (std::size_t i = 0; i < near.size(); ++i) err << (i == 0 ? "; closest known: " : ", ") << near[i];
  err << "\n";
}

}  // namespace vantry
