#include "support/ThreadName.hpp"

#include <pthread.h>

#include <string>

namespace vantry {

void nameThisThread(std::string_view name) {
  // pthread_setname_np refuses a name over the limit outright; cutting it keeps its start.
  const std::string cut(name.substr(0, kThreadNameLimit));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace vantry
