// What every pipeline operation answers: whether limiting is in force and why, one row per
// application, the rule engine's events, new usage alerts, the daily-cap situation and
// health flags. A value; copy it to any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alerts/UsageAlert.hpp"
#include "enforcement/EngineEvent.hpp"
#include "plans/PlanLimit.hpp"
#include "restriction/AppRow.hpp"
#include "restriction/CapNotice.hpp"
#include "restriction/RestrictionReason.hpp"

namespace vantry {

// One application's bytes in one sample block.
struct SampleAppBytes {
  std::string id;
  std::string name;  // the name shown to the user
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;

  friend bool operator==(const SampleAppBytes&, const SampleAppBytes&) = default;
};

struct PipelineSnapshot {
  bool enforcing = false;                    // a limited session is in force
  std::optional<RestrictionReason> reason;   // why, when enforcing
  std::optional<PlanLimit> planLimit;        // which plan and why, when the reason is planLimit
  std::optional<std::int64_t> sessionID;     // absent when not enforcing
  std::vector<AppRow> rows;                  // in display order
  std::vector<EngineEvent> events;           // what the engine reported in this call
  std::vector<UsageAlert> alerts;            // new usage alerts (sample blocks only)
  std::optional<std::string> storeError;     // the first store failure of this call
  // While usage waits to be written: the last recording failure, and the bytes kept.
  std::optional<std::string> recordingError;
  std::uint64_t unsavedBytes = 0;
  bool samplingStalled = false;              // no sample block for more than 20 seconds
  std::uint64_t sampleBytes = 0;             // bytes of the block handled by this call
  // That block per application with traffic, by id ascending, and whether it was counted
  // as used on a limited network. Empty for every call but a sample block.
  std::vector<SampleAppBytes> sampleByApp;
  bool sampleRestricted = false;
  std::set<std::string> cappedApps;          // at or over their daily cap
  std::vector<std::string> capReached;       // crossed their cap in this call, ascending
  std::vector<Presentation::CapNotice> capNotices;
  std::set<std::string> capNoticed;          // noticed so far in this session

  friend bool operator==(const PipelineSnapshot&, const PipelineSnapshot&) = default;
};

}  // namespace vantry
