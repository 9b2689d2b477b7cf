// The sampler's per-socket credits kept in a file between runs of the tool, so that a run
// started after its predecessor died resumes counting where that one left off instead of
// starting from the kernel's running totals. Written whole after every interval; read once
// at start. Times are seconds of the boot clock, which runs across processes and
// suspends; a file of another boot, or older than kMaxAgeSeconds, is not used. One thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "usage/UsageSampler.hpp"

namespace vantry::usage {

class SocketCreditFile {
 public:
  // A run that stopped longer ago than this missed too much to be resumed: what its
  // sockets carried meanwhile would all land in one interval.
  static constexpr double kMaxAgeSeconds = 60;

  explicit SocketCreditFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The credits saved in this boot at most kMaxAgeSeconds before `now`; absent when the
  // file is missing, malformed, of another boot or too old.
  std::optional<std::vector<SocketCredit>> load(double now) const;
  // Saves `credits` as of `now`. Throws std::system_error when the file cannot be written.
  void save(const std::vector<SocketCredit>& credits, double now) const;

  // The file's text, and the credits read back from a text; pure.
  static std::string format(const std::vector<SocketCredit>& credits, const std::string& bootID, double savedAt);
  static std::optional<std::vector<SocketCredit>> parse(const std::string& text, const std::string& bootID,
                                                        double now);

  // This boot's identifier and the boot clock now, in seconds.
  static std::string bootID();
  static double bootClock();

 private:
  std::filesystem::path path_;
};

}  // namespace vantry::usage
