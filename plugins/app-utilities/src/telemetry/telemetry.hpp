// The process's one-time logging set-up: the level filter from the environment, the line
// formatter on standard output and the bridge that routes GLib's log records (GTK, WebKit
// and the rest of the platform libraries) through the same filter and formatter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <trace/trace.hpp>

namespace app_utilities::telemetry {

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "TRVN_HUB_LOG";
// The filter used when the variable is unset, empty, not valid UTF-8 or does not parse.
inline constexpr std::string_view kDefaultFilter = "warn";

inline constexpr std::string_view kLoggerFailure = "Failed to set logger.";
inline constexpr std::string_view kReceiverFailure = "Failed to set subscriber";

// The filter for a value of the filter variable (null when unset).
trace::Filter filter_from_variable(const char* value);

// Colours stay on unless NO_COLOR holds a non-empty, valid UTF-8 value (null when unset).
bool colors_from_no_color(const char* value);

// Builds the filter, decides colours, installs the GLib bridge as the process's log writer
// and then the receiver writing to `sink` (standard output when empty). On failure returns
// the fatal message: "Failed to set logger.: ..." when the bridge is already installed,
// "Failed to set subscriber: ..." when a receiver is.
std::optional<std::string> try_init(const char* filter_value, const char* no_color_value, trace::LineSink sink = {});

// Reads TRVN_HUB_LOG and NO_COLOR once and installs logging. Run once, before anything is
// logged. A failure writes the fatal message to standard error and exits with status 101.
void init();

}  // namespace app_utilities::telemetry
