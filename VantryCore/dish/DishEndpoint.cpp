#include "dish/DishEndpoint.hpp"

namespace vantry {

std::string DishEndpoint::handleURL() const {
  const bool ipv6Literal = host.find(':') != std::string::npos;
  const std::string authority = ipv6Literal ? "[" + host + "]" : host;
  return "http://" + authority + ":" + std::to_string(port) + "/SpaceX.API.Device.Device/Handle";
}

}  // namespace vantry
