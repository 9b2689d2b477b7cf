// The persisted list of applications whose custom enter step has run, with the leave
// step to run for each, so that a crash during a session can be undone at the next start.
// One lock guards the list and the file; callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/Config.hpp"
#include "enforcement/StepRunning.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class CustomActiveRecord {
 public:
  struct Entry {
    std::string appID;
    std::optional<Step> leave;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // A leave step that failed during `recover`.
  struct Failure {
    std::string appID;
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
  };

  // Reads the file: an unreadable file gives an empty list (the file is left alone), an
  // undecodable one an empty list and the file is deleted.
  explicit CustomActiveRecord(std::filesystem::path fileURL);
  CustomActiveRecord(const CustomActiveRecord&) = delete;
  CustomActiveRecord& operator=(const CustomActiveRecord&) = delete;

  std::vector<Entry> entries() const;

  // Adds the application, or replaces its leave step in place. Throws the file error
  // (std::system_error) or an encoding error; the list is then unchanged.
  void record(const std::string& appID, const std::optional<Step>& leave);
  // Removes the application; no file access when it is absent. Never throws.
  void remove(const std::string& appID);
  // Runs the leave step of every entry, one after the other, removing the entries that
  // succeed or have none. Returns the failures, whose entries stay. Blocks while steps run.
  std::vector<Failure> recover(StepRunning& steps);

  // The file's text for a list: sorted keys, no extra white space, "/" written as "\/".
  static std::string encode(const std::vector<Entry>& entries);
  // The list in a file's text; absent if it is not in the record's format.
  static std::optional<std::vector<Entry>> decode(std::string_view text);

 private:
  // Deletes the file for an empty list, else writes it atomically; throws on failure.
  void save(const std::vector<Entry>& entries) const REQUIRES(mutex_);

  const std::filesystem::path fileURL_;
  mutable Mutex mutex_;  // guards entries_ and the file
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace vantry
