/*
 * Compares each snapshot with the last line given out and returns a new line, or nothing, as
 * saving fails, goes on failing or recovers.
 */
#include "companion/UnsavedUsageReport.hpp"

#include "presentation/Messages.hpp"
#include "support/Format.hpp"

namespace vantry {

std::optional<std::string> UnsavedUsageReport::update(const PipelineSnapshot& snapshot, Clock::time_point now) {
  if (!snapshot.recordingError) {
    if (!reporting_) return std::nullopt;
    reporting_ = false;
    return "usage is being saved again; the " + Format::bytes(latestBytes_) + " that waited has been written";
  }
  std::string line = Presentation::unsavedUsageLine(*snapshot.recordingError, snapshot.unsavedBytes);
  latestBytes_ = snapshot.unsavedBytes;
  // The first failure passes at once; later lines need both a changed text and ten seconds since
  // the last.
  if (reporting_ && (line == statedLine_ || now < statedAt_ + kRestateAfter)) return std::nullopt;
  reporting_ = true;
  statedLine_ = line;
  statedAt_ = now;
  return line;
}

}  // namespace vantry
