// `vantry plan`: add, list, correct and remove data plans in the configuration, with the
// plan editor's checks and texts. Runs on the command's one thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "platform/system/Paths.hpp"

namespace vantry {

struct PlanAddRequest {
  std::string name;
  std::string capText;                 // GB as the user typed it
  std::optional<std::string> wifi;     // the Wi-Fi network's name
  std::optional<std::string> dishID;   // the dish's identifier
  bool wantsDish = false;              // --dish was given
  int resetDay = 1;
};

int addPlan(const Paths& paths, const PlanAddRequest& request, std::ostream& out, std::ostream& err);
// Records that the plan's cycle has used `usedText` GB so far (a correction).
int correctPlan(const Paths& paths, const std::string& plan, const std::string& usedText,
                std::ostream& out, std::ostream& err);
int removePlan(const Paths& paths, const std::string& plan, std::ostream& out, std::ostream& err);

// A new random plan identifier (a version-4 UUID in upper case).
std::string newPlanID();

}  // namespace vantry
