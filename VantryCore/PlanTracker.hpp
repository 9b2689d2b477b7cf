// Keeps every data plan's figures current: decides which plan the machine is on, reads
// the dish's counters, records the machine's own bytes, stores corrections, raises plan
// alerts once per cycle and falls back to the last good figures when the store fails.
// A serialized object: operations run one at a time from any thread; an operation that
// reads the dish or waits for a running refresh pass lets the others run meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dish/DishReading.hpp"
#include "plans/CycleResolution.hpp"
#include "plans/DataPlan.hpp"
#include "plans/PlanAlert.hpp"
#include "plans/PlanHistory.hpp"
#include "plans/PlanSnapshot.hpp"
#include "plans/WiFiNameSource.hpp"
#include "restriction/NetworkCondition.hpp"
#include "store/UsageStore.hpp"
#include "support/Calendar.hpp"
#include "support/Date.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class PlanTracker {
 public:
  static constexpr double kDishVisibleFor = 900;        // a dish counts as present this long after answering
  static constexpr double kAutomaticReadSpacing = 60;   // between passes caused by network changes
  static constexpr double kRetryAfterFailure = 60;      // after a first failed status read

  // `calendar` only lends its time zone to the plan calendars.
  PlanTracker(std::shared_ptr<UsageStore> store, std::shared_ptr<DishReading> dish,
              std::shared_ptr<WiFiNameSource> wifi, std::vector<DataPlan> plans,
              std::shared_ptr<const Clock> clock, Calendar calendar);
  PlanTracker(const PlanTracker&) = delete;
  PlanTracker& operator=(const PlanTracker&) = delete;

  // Replaces the plans and forgets the cached state of plans no longer listed.
  PlanSnapshot setPlans(std::vector<DataPlan> plans) EXCLUDES(mutex_);
  // As setPlans, then a refresh pass when a plan for a dish not planned before appeared.
  PlanSnapshot replacePlans(std::vector<DataPlan> plans) EXCLUDES(mutex_);
  // Cached cycles keep their calendar until they stop containing now.
  PlanSnapshot setCalendar(Calendar calendar) EXCLUDES(mutex_);
  // A network change forgets the visible dish and starts a pass (or defers it when the
  // last automatic pass began less than a minute ago).
  PlanSnapshot setCondition(NetworkCondition condition) EXCLUDES(mutex_);
  // An automatic refresh pass: dish status and history, then alerts for every plan.
  PlanSnapshot poll() EXCLUDES(mutex_);
  // Adds the machine's bytes to today's row of the current plan (the total too for a
  // Wi-Fi plan) and evaluates a Wi-Fi plan's alerts.
  PlanSnapshot recordMacBytes(std::uint64_t bytes) EXCLUDES(mutex_);
  // As recordMacBytes, and each application's share (by app id) to the current plan's
  // per-application days, which per-cycle allowances are counted from.
  PlanSnapshot recordBytes(std::uint64_t bytes, const std::map<std::string, std::uint64_t>& bytesByApp)
      EXCLUDES(mutex_);
  // Stores the provider's figure for the plan's current cycle, marking the thresholds it
  // passes as fired without notifying. A dish plan's counters are read first.
  PlanSnapshot correct(const std::string& planID, std::uint64_t usedBytes) EXCLUDES(mutex_);
  // A status read only, at the user's request.
  PlanSnapshot lookForDish() EXCLUDES(mutex_);
  PlanSnapshot snapshot() EXCLUDES(mutex_);

  // How many callers waited for a pass already running (for inspection).
  int pollWaits() EXCLUDES(mutex_);

 private:
  struct VisibleDish {
    std::string id;
    Date seenAt;
  };
  struct Pass {
    int generation = 0;
    bool finished = false;
    std::vector<PlanAlert> alerts;
  };

  Date now() const { return clock_->now(); }
  Calendar planCalendar() const REQUIRES(mutex_);
  bool dishVisible(Date now) const REQUIRES(mutex_);
  std::optional<DataPlan> currentPlan(Date now) const REQUIRES(mutex_);
  const DataPlan* dishPlan(const std::string& dishID) const REQUIRES(mutex_);
  bool hasDishPlan() const REQUIRES(mutex_);
  bool refreshWifiName() REQUIRES(mutex_);
  void noteDishFailure(Date now) REQUIRES(mutex_);
  PlanSnapshot makeSnapshot(Date now, std::vector<PlanAlert> alerts, std::vector<std::string> errors) REQUIRES(mutex_);
  std::vector<PlanAlert> evaluateAlerts(const std::vector<DataPlan>& plans, Date now,
                                        std::vector<std::string>& errors) REQUIRES(mutex_);
  std::vector<PlanAlert> evaluateAlertsAutomatically() REQUIRES(mutex_);
  std::vector<PlanAlert> refreshPass(bool automatic) REQUIRES(mutex_);
  std::vector<PlanAlert> runPass(bool automatic) REQUIRES(mutex_);
  void commitDishHistory(const DataPlan& plan, const std::string& dishID, const std::optional<DishCursor>& cursor,
                         const DishHistory& history) REQUIRES(mutex_);
  void setPlansLocked(std::vector<DataPlan> plans) REQUIRES(mutex_);
  void notePollStoreError(const std::string& description) REQUIRES(mutex_);

  const std::shared_ptr<UsageStore> store_;
  PlanHistory history_;  // a view over *store_
  const std::shared_ptr<DishReading> dish_;
  const std::shared_ptr<WiFiNameSource> wifi_;
  const std::shared_ptr<const Clock> clock_;

  Mutex mutex_;                    // guards every field below
  CondVar passEnded_;   // signalled when inFlight_ is cleared
  Calendar calendar_ GUARDED_BY(mutex_);
  std::vector<DataPlan> plans_ GUARDED_BY(mutex_);
  std::optional<NetworkCondition> condition_ GUARDED_BY(mutex_);
  std::optional<VisibleDish> visibleDish_ GUARDED_BY(mutex_);
  int dishReadFailures_ GUARDED_BY(mutex_) = 0;
  std::optional<std::string> wifiName_ GUARDED_BY(mutex_);
  std::optional<std::string> dishError_ GUARDED_BY(mutex_);
  std::optional<Date> lastDishRead_ GUARDED_BY(mutex_);
  std::optional<Date> lastAutoRead_ GUARDED_BY(mutex_);
  std::optional<Date> deferredReadDue_ GUARDED_BY(mutex_);
  std::optional<std::string> pollStoreError_ GUARDED_BY(mutex_);
  int generation_ GUARDED_BY(mutex_) = 0;
  std::shared_ptr<Pass> inFlight_ GUARDED_BY(mutex_);
  int pollWaits_ GUARDED_BY(mutex_) = 0;
  CycleCache cycles_ GUARDED_BY(mutex_);
  std::map<std::string, PlanUsage> lastGood_ GUARDED_BY(mutex_);
};

}  // namespace vantry
