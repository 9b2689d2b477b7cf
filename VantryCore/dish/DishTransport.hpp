// One HTTP exchange with the dish: sends a request, answers the reply body. The seam
// between the dish client and the network; implementations may be called concurrently
// from any thread.
#pragma once

#include "dish/DishRequest.hpp"
#include "dish/ProtoReader.hpp"

namespace vantry {

class DishTransport {
 public:
  virtual ~DishTransport() = default;
  // The reply body. Raises DishError (transport failures and refusals) or DishCancelled.
  virtual ProtoBytes send(const DishHTTPRequest& request) = 0;
};

}  // namespace vantry
