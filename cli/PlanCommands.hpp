// `vantry plan`: add, list, correct and remove data plans in the configuration, with the
// plan editor's checks and texts. Runs on the command's one thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "config/PlanEdits.hpp"
#include "platform/system/Paths.hpp"

namespace vantry {

struct PlanAddRequest {
  std::string name;
  std::string capText;                    // GB as the user typed it
  std::optional<std::string> wifi;        // the Wi-Fi network's name
  std::optional<std::string> connection;  // a NetworkManager connection's name or uuid
  std::optional<std::string> device;      // a kind of device: mobile, bluetooth or usb
  std::optional<std::string> dishID;      // the dish's identifier
  bool wantsDish = false;                 // --dish was given
  int resetDay = 1;
  PlanLimitRequest limits;
};

// What `plan edit` changes: only the fields given.
struct PlanEditRequest {
  std::string plan;                       // id or name
  std::optional<std::string> name;
  std::optional<std::string> capText;
  std::optional<int> resetDay;
  std::optional<std::string> wifi;
  std::optional<std::string> connection;
  std::optional<std::string> device;
  std::optional<std::string> dishID;
  PlanLimitRequest limits;
};

int addPlan(const Paths& paths, const PlanAddRequest& request, std::ostream& out, std::ostream& err);
int editPlan(const Paths& paths, const PlanEditRequest& request, std::ostream& out, std::ostream& err);
// Lifts the plan's limit until its current cycle resets (`lift`), or lets it limit again.
int allowPlan(const Paths& paths, const std::string& plan, bool lift, std::ostream& out, std::ostream& err);
// Records that the plan's cycle has used `usedText` GB so far (a correction).
int correctPlan(const Paths& paths, const std::string& plan, const std::string& usedText,
                std::ostream& out, std::ostream& err);
int removePlan(const Paths& paths, const std::string& plan, std::ostream& out, std::ostream& err);

// A new random plan identifier (a version-4 UUID in upper case).
std::string newPlanID();

}  // namespace vantry
