// The text of a step that failed while loading, attaching or reading a kernel program:
// the step, then the error's words. libbpf answers negative error numbers, the system
// positive ones; both read the same.
#pragma once

#include <cstring>
#include <string>

namespace vantry {

inline std::string bpfFailure(const std::string& step, int error) {
  return step + ": " + std::strerror(error < 0 ? -error : error);
}

}  // namespace vantry
