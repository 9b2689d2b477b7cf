// Readable gtest output for the filter's decision values.
#pragma once

#include <ostream>

#include "filter/FilterFlows.hpp"

namespace vantry {

// Both data PrintTo overloads share this name table. The switch has no default, so a value outside
// the four enumerators falls through to "?".
inline const char* kindName(DataDecision::Kind kind) {
  switch (kind) {
    case DataDecision::Kind::hold: return "hold";
    case DataDecision::Kind::pass: return "pass";
    case DataDecision::Kind::drop: return "drop";
    case DataDecision::Kind::allowRest: return "allowRest";
  }
  return "?";
}

// gtest finds PrintTo by argument-dependent lookup, so these overloads must stay in namespace
// vantry. A ten-second hold prints as hold(10).
inline void PrintTo(const DataDecision& d, std::ostream* os) {
  *os << kindName(d.kind);
  if (d.kind == DataDecision::Kind::hold) *os << "(" << d.seconds << ")";
}

inline void PrintTo(const PieceVerdict& v, std::ostream* os) {
  *os << kindName(v.kind);
  if (v.kind == PieceVerdict::Kind::hold) *os << "(" << v.seconds << ", " << v.token << ")";
}

inline void PrintTo(NewFlowDecision d, std::ostream* os) {
  *os << (d == NewFlowDecision::allow ? "allow" : d == NewFlowDecision::gate ? "gate" : "refuse");
}

}  // namespace vantry
