/*
 * Sets up logging at start, taking the filter from the environment and turning colors off when
 * NO_COLOR opts out. A GLib writer forwards GLib's records into trace, and trace's receiver writes
 * to the given sink. try_init installs the GLib writer before the receiver and returns the first
 * failure's text. init prints any such failure on stderr and exits with status 101. A second GLib
 * writer installation in one process is refused here rather than passed on to GLib.
 */
#include "telemetry/telemetry.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <glib.h>
#include <text/utf8.hpp>

namespace app_utilities::telemetry {
namespace {

constexpr std::string_view kGlibFallbackTarget = "glib";

// GLib allows one writer per process and aborts on a second; this remembers ours.
std::atomic<bool> g_bridge_installed{false};

trace::Level level_of_glib_record(GLogLevelFlags flags) {
  // Checks run from most to least severe, so a record carrying several level bits takes the
  // highest one.
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return trace::Level::Error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return trace::Level::Warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return trace::Level::Info;
  return trace::Level::Debug;  // G_LOG_LEVEL_DEBUG and levels a library defined itself
}

std::string_view text_of(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* chars = static_cast<const char*>(field.value);
  // A negative length means the value is NUL-terminated; otherwise exactly length bytes are taken.
  return field.length < 0 ? std::string_view(chars) : std::string_view(chars, static_cast<std::size_t>(field.length));
}

// Every record reaches this writer whatever G_MESSAGES_DEBUG says; our filter alone decides.
GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize field_count, gpointer) {
  const trace::Level level = level_of_glib_record(flags);
  std::string_view target;
  std::string_view message;
  for (gsize i = 0; i < field_count; ++i) {
    const std::string_view key = fields[i].key != nullptr ? fields[i].key : "";
    if (key == "GLIB_DOMAIN") {
      target = text_of(fields[i]);
    } else if (key == "MESSAGE") {
      message = text_of(fields[i]);
    }
  }
  // Records without a domain are filtered and shown under "glib"; a missing MESSAGE gives an empty
  // message.
  if (target.empty()) target = kGlibFallbackTarget;
  if (trace::enabled(level, target)) trace::event(level, target, message);
  // Reported as handled even when filtered out, so GLib produces no output of its own.
  return G_LOG_WRITER_HANDLED;
}

std::optional<std::string> install_glib_bridge() {
  if (g_bridge_installed.exchange(true)) return std::string("a log writer has already been installed");
  g_log_set_writer_func(write_glib_record, nullptr, nullptr);
  return std::nullopt;
}

}  // namespace

trace::Filter filter_from_variable(const char* value) {
  // An unset, non-UTF-8 or unparsable value falls back to kDefaultFilter.
  if (value != nullptr && text::is_valid_utf8(value)) {
    if (auto parsed = trace::Filter::parse(value)) return *std::move(parsed);
  }
  return *trace::Filter::parse(kDefaultFilter);
}

bool colors_from_no_color(const char* value) {
  // Any non-empty, valid UTF-8 NO_COLOR turns colors off; unset or empty keeps them on.
  const bool opted_out = value != nullptr && value[0] != '\0' && text::is_valid_utf8(value);
  return !opted_out;
}

std::optional<std::string> try_init(const char* filter_value, const char* no_color_value, trace::LineSink sink) {
  trace::Filter filter = filter_from_variable(filter_value);
  const trace::FormatOptions options{colors_from_no_color(no_color_value)};

  if (auto error = install_glib_bridge()) return std::string(kLoggerFailure) + ": " + *error;
  if (auto error = trace::install_receiver(std::move(filter), options, std::move(sink))) {
    return std::string(kReceiverFailure) + ": " + std::string(trace::describe(*error));
  }
  return std::nullopt;
}

void init() {
  if (auto failure = try_init(std::getenv(kFilterVariable), std::getenv("NO_COLOR"))) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    std::fflush(stderr);
    std::exit(101);
  }
}

}  // namespace app_utilities::telemetry
