/*
 * Stores a plan's allowance only when it is usable and turns it into whole bytes.
 */
#include "plans/DataPlan.hpp"

#include <cmath>

#include "support/Saturating.hpp"

namespace vantry {

namespace {

bool isAllowance(double gigabytes) { return std::isfinite(gigabytes) && gigabytes > 0; }

}  // namespace

DataPlan::DataPlan(std::string id, std::string name, double capGB, int resetDay, PlanAttachment attachment)
    : id(std::move(id)),
      name(std::move(name)),
      capGB(isAllowance(capGB) ? capGB : 0),
      resetDay(resetDay),
      attachment(std::move(attachment)) {}

std::uint64_t DataPlan::capBytes() const {
  // capGB is a public field and may have changed since construction, so it is checked again;
  // converting NaN below would be undefined.
  if (!isAllowance(capGB)) return 0;
  const double bytes = capGB * 1'000'000'000.0;
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (bytes >= 18446744073709551616.0) return kMaxBytes;
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace vantry
