#include "platform/system/Log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include "support/Mutex.hpp"

namespace vantry::FilterLog {
namespace {

Mutex mutex;  // guards level and the creation of loggers
spdlog::level::level_enum level GUARDED_BY(mutex) = spdlog::level::info;

}  // namespace

std::string loggerName(std::string_view category) {
  return std::string(subsystem) + ":" + std::string(category);
}

std::shared_ptr<spdlog::logger> logger(std::string_view category) {
  MutexLock lock(mutex);
  std::string name = loggerName(category);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = spdlog::stderr_logger_mt(name);
  made->set_pattern("%Y-%m-%d %H:%M:%S.%e %n [%l] %v");
  made->set_level(level);
  return made;
}

void setLevel(spdlog::level::level_enum newLevel) {
  MutexLock lock(mutex);
  level = newLevel;
  for (const char* category : {"filter", "policy"}) {
    if (auto existing = spdlog::get(loggerName(category))) existing->set_level(newLevel);
  }
}

}  // namespace vantry::FilterLog
