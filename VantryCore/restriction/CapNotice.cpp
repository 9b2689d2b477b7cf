/*
 * Turns the ids of applications that reached their cap into notices, looking each one up in the
 * current rows. capNotices does the filtering and leaves the wording, and the choice of actions
 * that get a notice, to capReachedNotice.
 */
#include "restriction/CapNotice.hpp"

#include <algorithm>

#include "support/Format.hpp"

namespace vantry::Presentation {

std::optional<std::string> capReachedNotice(const std::string& name, std::uint64_t capBytes,
                                            LimitAction action) {
  const char* what = nullptr;
  switch (action) {
    case LimitAction::quit: what = "asked it to quit"; break;
    case LimitAction::pause: what = "paused it"; break;
    case LimitAction::custom: what = "started its custom pause"; break;
    default: return std::nullopt;
  }
  return name + " reached its " + Format::bytes(capBytes) +
         " for today on limited networks. Vantry " + what + ".";
}

std::vector<CapNotice> capNotices(const std::vector<std::string>& reached,
                                  const std::vector<AppRow>& rows,
                                  const std::optional<std::string>& ownID) {
  std::vector<CapNotice> notices;
  for (const auto& id : reached) {
    if (ownID && *ownID == id) continue;
    auto row = std::find_if(rows.begin(), rows.end(), [&](const AppRow& r) { return r.id == id; });
    // The lookup result is tested first because the other tests dereference it; the cap must be
    // present because it is dereferenced for the text below.
    if (row == rows.end() || !row->isRunning || !row->dailyCapBytes) continue;
    if (row->status.kind == AppStatus::Kind::allowed) continue;
    auto body = capReachedNotice(row->name, *row->dailyCapBytes, row->action);
    // No text means the action gets no notice, so the id is dropped.
    if (body) notices.push_back({id, std::move(*body)});
  }
  return notices;
}

}  // namespace vantry::Presentation
