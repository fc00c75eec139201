#pragma once
// Keeping secrets out of what the core shows: the configuration that "app:get-config" answers
// and the start-up text that start-up logs. Every place that shows configuration goes through
// these functions, so a new secret setting is hidden everywhere once its path is listed in
// secret_paths().

#include <string>
#include <string_view>
#include <vector>

#include "ravo/ravo.h"

namespace quilm_core::config {

// What a secret's value is replaced with.
inline constexpr std::string_view REDACTED = "<redacted>";

// The key paths of configuration settings that hold secrets.
const std::vector<std::vector<std::string>>& secret_paths();

// The value with every listed path that is present replaced by "<redacted>".
ravo::Value redact(ravo::Value value, const std::vector<std::vector<std::string>>& paths);
inline ravo::Value redact(ravo::Value value) {
    return redact(std::move(value), secret_paths());
}

// A configuration text for a log line: parsed, redacted and written again; a text that is not
// JSON is shown only by its length ("<N bytes, not JSON>").
std::string redact_text(std::string_view text);

}  // namespace quilm_core::config
