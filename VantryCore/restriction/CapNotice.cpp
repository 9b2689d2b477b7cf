/*
 * Words the messages about reached allowances and picks which applications get one. capNotices
 * walks the reached ids, finds each one's row, drops those that do not qualify and hands the rest
 * to the daily or the per-cycle wording. Both wordings ask whatWasDone for the verb phrase, and
 * its null answer is what suppresses a notice.
 */
#include "restriction/CapNotice.hpp"

#include <algorithm>

#include "support/Format.hpp"

namespace vantry::Presentation {

namespace {

// Null means there is nothing to announce; callers must test for it before joining the text, since
// a null pointer cannot be appended to a string.
const char* whatWasDone(LimitAction action) {
  switch (action) {
    case LimitAction::quit: return "asked it to quit";
    case LimitAction::pause: return "paused it";
    case LimitAction::custom: return "started its custom pause";
    default: return nullptr;
  }
}

}  // namespace

std::optional<std::string> capReachedNotice(const std::string& name, std::uint64_t capBytes,
                                            LimitAction action) {
  const char* what = whatWasDone(action);
  if (!what) return std::nullopt;
  return name + " reached its " + Format::bytes(capBytes) +
         " for today on limited networks. Vantry " + what + ".";
}

std::optional<std::string> cycleCapReachedNotice(const std::string& name, std::uint64_t capBytes,
                                                 const std::string& planName, LimitAction action) {
  const char* what = whatWasDone(action);
  if (!what) return std::nullopt;
  return name + " reached its " + Format::bytes(capBytes) + " for this cycle of " + planName + ". Vantry " + what +
         ".";
}

std::vector<CapNotice> capNotices(const std::vector<std::string>& reached,
                                  const std::vector<AppRow>& rows,
                                  const std::optional<std::string>& ownID,
                                  const std::set<std::string>& reachedCycle,
                                  const std::string& planName) {
  std::vector<CapNotice> notices;
  for (const auto& id : reached) {
    if (ownID && *ownID == id) continue;
    auto row = std::find_if(rows.begin(), rows.end(), [&](const AppRow& r) { return r.id == id; });
    // The end test must come first, as the iterator cannot be dereferenced without a matching row.
    if (row == rows.end() || !row->isRunning) continue;
    if (row->status.kind == AppStatus::Kind::allowed) continue;
    const bool cycle = reachedCycle.contains(id);
    // Guards the dereferences below, and checks only the allowance that was passed. An id in
    // reachedCycle whose row has just a daily cap is skipped, not announced with the daily text.
    if (cycle ? !row->cycleCapBytes : !row->dailyCapBytes) continue;
    auto body = cycle ? cycleCapReachedNotice(row->name, *row->cycleCapBytes, planName, row->action)
                      : capReachedNotice(row->name, *row->dailyCapBytes, row->action);
    if (body) notices.push_back({id, std::move(*body)});
  }
  return notices;
}

}  // namespace vantry::Presentation
