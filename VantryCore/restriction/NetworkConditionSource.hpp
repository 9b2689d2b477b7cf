// How the companion application learns the current network condition. Implemented
// outside this library; the library only declares it and never calls it (the owner passes
// conditions in through the pipeline).
#pragma once

#include "restriction/NetworkCondition.hpp"

namespace vantry {

class NetworkConditionSource {
 public:
  virtual ~NetworkConditionSource() = default;
  // The condition of the network path right now. Synchronous; the implementation decides
  // which threads may call it.
  virtual NetworkCondition currentCondition() = 0;
};

}  // namespace vantry
