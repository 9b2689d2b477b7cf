// The extension's debug log: one spdlog logger per category under the subsystem
// "com.harrowfen.vantry.filter". Loggers are thread-safe; tests build their own with a
// capturing sink and hand them to the objects they test.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace vantry::FilterLog {

constexpr std::string_view subsystem = "com.harrowfen.vantry.filter";

// The process's logger for `category` ("filter" or "policy"), writing to standard error
// at `level` and above; created on first use.
std::shared_ptr<spdlog::logger> logger(std::string_view category);
// Sets the level of every logger made by `logger`, now and later.
void setLevel(spdlog::level::level_enum level);

// "com.harrowfen.vantry.filter:<category>".
std::string loggerName(std::string_view category);

}  // namespace vantry::FilterLog
