// Structured logging: levels, spans with fields, events with fields, a directive filter
// and one plain-text line formatter. Spans and events below the installed filter cost one
// level check: use the TRACE_* macros so that their fields are not even rendered.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace trace {

// Ordered from least to most verbose; a filter "at" a level lets that level and every
// less verbose one through.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A field as it will be printed: the value is rendered when it is recorded, either in its
// display form (bare text) or in its debug form (a text stands in double quotes).
struct Field {
  std::string name;
  std::string value;
};

// Debug form of a text: double quotes around it, with \" \\ \n \r \t and \0 escaped and
// other control characters (C0, DEL, C1) written as \u{hex}. Bytes that are not valid
// UTF-8 become U+FFFD.
std::string debug_quote(std::string_view text);

template <class T>
Field display(std::string_view name, const T& value) {
  return Field{std::string(name), fmt::format("{}", value)};
}

inline Field debug(std::string_view name, std::string_view value) {
  return Field{std::string(name), debug_quote(value)};
}
inline Field debug(std::string_view name, const char* value) { return debug(name, std::string_view(value)); }
inline Field debug(std::string_view name, const std::string& value) { return debug(name, std::string_view(value)); }
template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
Field debug(std::string_view name, T value) {
  return Field{std::string(name), fmt::format("{}", value)};
}
// Debug form of a list of texts: ["a", "b"].
Field debug(std::string_view name, const std::vector<std::string>& values);
// A value whose debug form the caller has already rendered (e.g. `Finalized(<uuid>)`).
inline Field debug_repr(std::string_view name, std::string rendered) {
  return Field{std::string(name), std::move(rendered)};
}

// ---- Filter -------------------------------------------------------------------------------

// A comma-separated list of directives: a level name ("error", "warn", "info", "debug",
// "trace", "off", any case) for everything, or `target=level` / `target` (= trace) for a
// module path and the paths below it (`a::b` covers `a::b` and `a::b::c`, not `a::bc`).
// The most specific matching target wins; a target no directive covers is off. When the
// same target (or the bare level) is given twice, the later directive counts. Blanks
// around directives are ignored, and so are empty items between commas.
class Filter {
 public:
  // Nothing when any directive fails to parse: the whole value is rejected. A value
  // without any directive (empty, blanks, only commas) is no filter either, so the
  // caller's default applies.
  static std::optional<Filter> parse(std::string_view directives);
  static Filter at(Level level);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive lets through; the cheap first check.
  Level max_level() const noexcept { return max_level_; }

 private:
  struct Directive {
    std::string target;  // empty: applies to everything
    Level level;
  };
  std::vector<Directive> directives_;  // most specific (longest target) first
  Level max_level_ = Level::Off;
};

// ---- Spans --------------------------------------------------------------------------------

class SpanData;
using SpanRef = std::shared_ptr<SpanData>;

// One span: its identity, its fields and the span that was current where it was created.
class SpanData {
 public:
  SpanData(Level level, std::string_view target, std::string_view name, std::vector<Field> fields,
           SpanRef parent);

  Level level() const noexcept { return level_; }
  const std::string& target() const noexcept { return target_; }
  const std::string& name() const noexcept { return name_; }
  const SpanRef& parent() const noexcept { return parent_; }

  // A copy of the fields as recorded so far.
  std::vector<Field> fields() const;
  // Replaces the field of the same name, or appends it. Safe from any thread.
  void record(Field field);

 private:
  friend struct SpanFieldsAccess;
  Level level_;
  std::string target_;
  std::string name_;
  SpanRef parent_;
  mutable std::mutex fields_mutex_;
  std::vector<Field> fields_;
};

// The span context of the current thread: the innermost entered span (or null).
SpanRef current_span() noexcept;

// An entered span. Leaving the scope exits it. A span whose level and target the installed
// filter drops is disabled, as is a default-constructed one: it is not part of any context
// and records nothing. Close a span on the thread that entered it (a task that may move
// between threads runs under TaskContextGuard, which carries its open spans along).
class Span {
 public:
  Span() = default;
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  Span(Span&&) noexcept;
  Span& operator=(Span&&) = delete;
  Span(const Span&) = delete;
  ~Span();

  bool is_enabled() const noexcept { return data_ != nullptr; }
  // Records (or replaces) a field after creation; nothing for a disabled span.
  void record(Field field);
  // The span itself (null when disabled), e.g. to hand to work started elsewhere.
  const SpanRef& ref() const noexcept { return data_; }

 private:
  SpanRef data_;
};

// Makes a captured span context the current one on this thread for the lifetime of the
// guard and restores the thread's own context afterwards, so the lines of a job run on a
// pool thread carry the spans of the code that queued it. Capture with current_span() when
// the job is queued; construct the guard first thing in the job.
class ContextGuard {
 public:
  explicit ContextGuard(SpanRef context) noexcept;
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
  ~ContextGuard();

 private:
  SpanRef previous_;
};

// For a task that runs in several steps, possibly on different threads (a coroutine, a
// chain of callbacks): enters the task's saved context for one step and, when the step
// ends, saves what the task left entered (spans it opened and has not closed yet) back into
// `task_context`. One step at a time may use the same slot.
class TaskContextGuard {
 public:
  explicit TaskContextGuard(SpanRef& task_context) noexcept;
  TaskContextGuard(const TaskContextGuard&) = delete;
  TaskContextGuard& operator=(const TaskContextGuard&) = delete;
  ~TaskContextGuard();

 private:
  SpanRef& task_context_;
  SpanRef previous_;
};

// ---- Events and the process-wide receiver ---------------------------------------------------

// Where formatted lines go. Called with one whole line at a time, never concurrently.
// The default writes each line to standard output with one write.
using LineSink = std::function<void(std::string_view line)>;

struct FormatOptions {
  bool colors = true;
};

// One event as the formatter sees it.
struct EventView {
  std::int64_t unix_micros;  // wall-clock time in microseconds since the epoch (UTC)
  Level level;
  std::string_view message;
  const std::vector<Field>* fields;  // may be null
  const SpanData* innermost_span;    // may be null
};

// The exact line layout: timestamp, level, span context, message and fields, line feed.
std::string format_line(const EventView& event, const FormatOptions& options);

namespace detail {
// The most verbose level the installed filter lets through (Off before installation).
extern std::atomic<std::uint8_t> max_level;
bool receiver_enabled(Level level, std::string_view target) noexcept;
}  // namespace detail

// The installed filter; true when the event or span would be written. Before installation
// nothing is.
inline bool enabled(Level level, std::string_view target) noexcept {
  const auto value = static_cast<std::uint8_t>(level);
  if (value == 0 || value > detail::max_level.load(std::memory_order_relaxed)) return false;
  return detail::receiver_enabled(level, target);
}

// Emits one event through the installed receiver (no-op before installation or when filtered).
void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

enum class InstallError { AlreadyInstalled };
std::string_view describe(InstallError error) noexcept;

// Installs the process-wide receiver once; a second call fails. An empty sink means
// standard output.
std::optional<InstallError> install_receiver(Filter filter, FormatOptions options, LineSink sink = {});

// The sink used when none is given: standard output, one write per line, retried on
// partial writes; a line that cannot be written is dropped (a closed pipe included).
void write_to_stdout(std::string_view line) noexcept;

}  // namespace trace

#define TRACE_EVENT_AT(lvl, target, message, ...)                              \
  do {                                                                         \
    if (::trace::enabled((lvl), (target)))                                     \
      ::trace::event((lvl), (target), (message), {__VA_ARGS__});              \
  } while (0)

#define TRACE_ERROR(target, message, ...) TRACE_EVENT_AT(::trace::Level::Error, target, message, __VA_ARGS__)
#define TRACE_WARN(target, message, ...) TRACE_EVENT_AT(::trace::Level::Warn, target, message, __VA_ARGS__)
#define TRACE_INFO(target, message, ...) TRACE_EVENT_AT(::trace::Level::Info, target, message, __VA_ARGS__)
#define TRACE_DEBUG(target, message, ...) TRACE_EVENT_AT(::trace::Level::Debug, target, message, __VA_ARGS__)
#define TRACE_TRACE(target, message, ...) TRACE_EVENT_AT(::trace::Level::Trace, target, message, __VA_ARGS__)

// Declares `var` as an entered span, or as a disabled one when the filter would drop it;
// the fields are only rendered for an enabled span.
#define TRACE_SPAN(var, lvl, target, name, ...)                                                 \
  ::trace::Span var = ::trace::enabled((lvl), (target))                                         \
                          ? ::trace::Span((lvl), (target), (name), std::vector<::trace::Field>{__VA_ARGS__}) \
                          : ::trace::Span()
