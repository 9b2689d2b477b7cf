// The sampler's per-socket credits kept in a file between runs of the tool, so that a run
// started after its predecessor died resumes counting where that one's reader last stored
// its usage instead of starting from the kernel's running totals. The file holds the
// credits as they stood after each block the reader may not have stored yet; written whole
// after every interval, read once at start. Times are seconds of the boot clock, which runs
// across processes and suspends; a file of another boot, or older than kMaxAgeSeconds, is
// not used. One thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sampling/BlockReceipt.hpp"
#include "usage/UsageSampler.hpp"

namespace vantry::usage {

// One run's credits after each of its blocks not yet known to be stored.
struct SavedCredits {
  std::string run;  // the run's name; empty in a file that names none
  double startedAt = 0;  // when the run started, on the boot clock
  // By block number; the first entry is the oldest point a successor may resume from: the
  // credits the run started from, or those after its first block, which readers discard.
  std::map<std::uint64_t, std::vector<SocketCredit>> byBlock;

  bool operator==(const SavedCredits&) const = default;

  // The credits to resume from when `stored` is the last block the reader stored: after
  // that block when this run kept it; after the newest block kept when the stored one is
  // newer; the first entry when the reader stored nothing of this run (or less than the
  // oldest entry kept). Empty when nothing is kept.
  std::vector<SocketCredit> resumePoint(const std::optional<BlockReceipt>& stored) const;
  // Drops the entries before block `sequence`, which the reader has stored.
  void forgetBefore(std::uint64_t sequence);
};

class SocketCreditFile {
 public:
  // A run that stopped longer ago than this missed too much to be resumed: what its
  // sockets carried meanwhile would all land in one interval.
  static constexpr double kMaxAgeSeconds = 60;

  explicit SocketCreditFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The credits saved in this boot at most kMaxAgeSeconds before `now`; absent when the
  // file is missing, malformed, of another boot or too old.
  std::optional<SavedCredits> load(double now) const;
  enum class SaveOutcome { saved, takenOver };
  // Saves `credits` as of `now`, unless the file was saved by a run that started later
  // than credits' run: that one counts instead, and the file stays as it wrote it
  // (takenOver). Runs saving at once are serialised by a lock file beside it. Throws
  // std::system_error when the file cannot be written.
  SaveOutcome save(const SavedCredits& credits, double now) const;

  // The file's text, and the credits read back from a text; pure. A file of the first
  // form (one set of credits, no run) reads as one entry at block 0.
  static std::string format(const SavedCredits& credits, const std::string& bootID, double savedAt);
  static std::optional<SavedCredits> parse(const std::string& text, const std::string& bootID, double now);
  // The run a file's text of this boot names and when it started, whatever the file's
  // age; absent when it names none or is of another boot.
  static std::optional<std::pair<std::string, double>> runOf(const std::string& text, const std::string& bootID);

  // This boot's identifier and the boot clock now, in seconds.
  static std::string bootID();
  static double bootClock();

 private:
  std::filesystem::path path_;
};

}  // namespace vantry::usage
