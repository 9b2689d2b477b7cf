// Names the calling thread after its job, so `top -H`, debuggers and /proc/PID/task/*/comm
// tell the threads apart. Call it first thing in a thread's body; any thread may call it.
#pragma once

#include <string_view>

namespace vantry {

// The kernel keeps 15 bytes of a thread's name; a longer name is cut to that.
inline constexpr std::size_t kThreadNameLimit = 15;

void nameThisThread(std::string_view name);

}  // namespace vantry
