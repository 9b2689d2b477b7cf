// The settings editor's form: the single-value settings in the units people type (sizes
// in MB, the slow rates in KB/s, the window in minutes) with their labels, and a form's
// fields applied back to a configuration. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/Config.hpp"

namespace vantry::Presentation {

// The settings as the editor shows them, with a "labels" object naming each field.
nlohmann::json settingsForm(const Config& config);

// Applies the form's fields to `config`. A zero or negative slowing value keeps the
// current one, except the upload rate, which 0 or less clears (uploads then share the
// download rate). A field sent with the value the form shows for the current setting is
// not an edit: the setting stays exactly as it is, even where whole units cannot hold it
// (90 seconds shows as 2 minutes). Returns why a field of the wrong kind is refused, with
// `config` unchanged; absent when every field was applied.
std::optional<std::string> applySettingsForm(Config& config, const nlohmann::json& body);

}  // namespace vantry::Presentation
