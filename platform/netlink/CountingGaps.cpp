#include "platform/netlink/CountingGaps.hpp"

#include <dirent.h>

#include <nlohmann/json.hpp>

#include "support/AtomicFile.hpp"

namespace vantry::usage {

std::string CountingGaps::toJSON(const std::vector<CountingGap>& gaps) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& gap : gaps) list.push_back({{"what", gap.what}, {"reason", gap.reason}});
  return nlohmann::json{{"notCounted", list}}.dump();
}

std::optional<std::vector<CountingGap>> CountingGaps::fromJSON(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("notCounted") || !parsed["notCounted"].is_array()) return std::nullopt;
  std::vector<CountingGap> gaps;
  for (const auto& entry : parsed["notCounted"]) {
    if (!entry.is_object() || !entry.contains("what") || !entry["what"].is_string() || !entry.contains("reason") ||
        !entry["reason"].is_string()) {
      continue;
    }
    gaps.push_back({entry["what"].get<std::string>(), entry["reason"].get<std::string>()});
  }
  return gaps;
}

bool CountingGaps::seesOtherUsersSockets() {
  // Which process holds a socket is read from /proc/PID/fd, which only the process's own
  // user (or a holder of CAP_SYS_PTRACE) may list.
  DIR* folder = ::opendir("/proc/1/fd");
  if (folder == nullptr) return false;
  ::closedir(folder);
  return true;
}

void CountingGaps::write(const std::vector<CountingGap>& gaps) {
  const char* path = std::getenv(kFileVariable);
  if (path == nullptr || *path == '\0') return;
  try {
    writeFileAtomically(path, toJSON(gaps));
  } catch (const std::exception&) {
    // The gaps still go to the diagnostics; the companion just cannot show them.
  }
}

}  // namespace vantry::usage
