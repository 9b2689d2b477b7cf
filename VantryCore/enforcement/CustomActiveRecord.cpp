/*
 * Keeps a list of applications with their optional leave steps in memory and mirrors it as a JSON
 * array in one file. The constructor loads that file through decode; record and remove change the
 * list under the lock and pass it to save, which writes what encode produces. recover runs the
 * leave steps of whatever the list holds at that moment, so a call made after record also runs the
 * newly recorded steps.
 */
#include "enforcement/CustomActiveRecord.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "support/AtomicFile.hpp"

namespace vantry {

std::string CustomActiveRecord::encode(const std::vector<Entry>& entries) {
  nlohmann::json array = nlohmann::json::array();
  for (const Entry& entry : entries) {
    // nlohmann's objects keep their keys sorted.
    array.push_back({{"appID", entry.appID},
                     {"leave", entry.leave ? entry.leave->toJson() : nlohmann::json(nullptr)}});
  }
  // Throws nlohmann::json::type_error for text that is not UTF-8.
  const std::string compact = array.dump();
  // A "/" can only stand inside a string in JSON text, so every one of them is escaped.
  std::string text;
  text.reserve(compact.size());
  for (char c : compact) {
    // A JSON parser reads "\/" back as "/", so decode needs no reverse step: "a/b" is written as
    // "a\/b" and loads as "a/b".
    if (c == '/') text += '\\';
    text += c;
  }
  return text;
}

std::optional<std::vector<CustomActiveRecord::Entry>> CustomActiveRecord::decode(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value instead of a throw.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return std::nullopt;
  std::vector<Entry> entries;
  for (const nlohmann::json& object : json) {
    // One bad entry rejects the whole list, so a caller never gets part of it.
    if (!object.is_object()) return std::nullopt;
    auto appID = object.find("appID");
    if (appID == object.end() || !appID->is_string()) return std::nullopt;
    Entry entry{appID->get<std::string>(), std::nullopt};
    // A missing "leave" and a null one both mean that there is no leave step.
    if (auto leave = object.find("leave"); leave != object.end() && !leave->is_null()) {
      ConfigRead<Step> step = Step::fromJson(*leave);
      if (!std::holds_alternative<Step>(step)) return std::nullopt;
      entry.leave = std::get<Step>(std::move(step));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

CustomActiveRecord::CustomActiveRecord(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {
  std::string text;
  try {
    text = readFile(fileURL_);
  } catch (const std::exception&) {
    return;
  }
  if (auto entries = decode(text)) {
    entries_ = std::move(*entries);
  } else {
    std::error_code ignored;
    std::filesystem::remove(fileURL_, ignored);
  }
}

std::vector<CustomActiveRecord::Entry> CustomActiveRecord::entries() const {
  MutexLock lock(mutex_);
  return entries_;
}

void CustomActiveRecord::save(const std::vector<Entry>& entries) const {
  if (entries.empty()) {
    // A file that is already absent is no error here.
    std::filesystem::remove(fileURL_);  // throws std::filesystem::filesystem_error
    return;
  }
  writeFileAtomically(fileURL_, encode(entries));
}

void CustomActiveRecord::record(const std::string& appID, const std::optional<Step>& leave) {
  MutexLock lock(mutex_);
  // The change is made on a copy and committed only after save returns, so a throw leaves entries_
  // as it was.
  std::vector<Entry> next = entries_;
  auto existing = std::find_if(next.begin(), next.end(),
                               [&](const Entry& entry) { return entry.appID == appID; });
  if (existing != next.end()) {
    existing->leave = leave;
  } else {
    next.push_back({appID, leave});
  }
  save(next);
  entries_ = std::move(next);
}

void CustomActiveRecord::remove(const std::string& appID) {
  MutexLock lock(mutex_);
  if (std::erase_if(entries_, [&](const Entry& entry) { return entry.appID == appID; }) == 0) return;
  try {
    save(entries_);
  } catch (const std::exception&) {
    // The entry is gone from memory; a stale file entry only reruns a leave step next start.
  }
}

std::vector<CustomActiveRecord::Failure> CustomActiveRecord::recover(StepRunning& steps) {
  // The lock is not held while steps run, because entries and remove each take it themselves; the
  // snapshot also keeps the loop valid while remove shrinks entries_.
  const std::vector<Entry> snapshot = entries();
  std::vector<Failure> failures;
  for (const Entry& entry : snapshot) {
    if (!entry.leave) {
      remove(entry.appID);
      continue;
    }
    StepOutcome outcome = steps.run(*entry.leave);
    if (outcome.isSucceeded()) {
      remove(entry.appID);
    } else {
      failures.push_back({entry.appID, outcome.message});
    }
  }
  return failures;
}

}  // namespace vantry
