// Why a limited session is on. A plain enumeration, equatable and hashable (std::hash).
#pragma once

#include <array>

namespace vantry {

enum class RestrictionReason {
  lowDataMode,  // the network is in Low Data Mode
  hotspot,      // the network is expensive and hotspots count
  manual,       // the user switched limiting on
  userMarked,   // the user named this network as limited
  planLimit,    // the current network's data plan reached the point where it limits
};

// Every reason, in declaration order.
inline constexpr std::array<RestrictionReason, 5> allRestrictionReasons = {
    RestrictionReason::lowDataMode, RestrictionReason::hotspot, RestrictionReason::manual,
    RestrictionReason::userMarked, RestrictionReason::planLimit};

}  // namespace vantry
