/*
 * Renders one trace event as a single text line: a UTC timestamp with microseconds, a padded level
 * label, the chain of enclosing spans from outermost to innermost with their fields, then the
 * message and the event's own fields, ending in a line feed. Painter wraps a styled piece in an
 * ANSI style and reset only when colours are on, so the visible text is the same either way.
 * Message and field values go through append_terminal_safe so that control bytes cannot act on the
 * terminal. debug_quote and debug produce quoted, escaped renderings for use as field values.
 */
#include <chrono>
#include <iterator>

#include <text/utf8.hpp>

#include "internal.hpp"
#include "trace/trace.hpp"

namespace trace {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

void append_unicode_escape(std::string& out, char32_t code_point) {
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
}

// Only these five ASCII bytes are escaped; every other ASCII byte, other controls included, is
// copied as is.
bool is_escaped_in_lines(unsigned char byte) {
  return byte == 0x1b || byte == 0x07 || byte == 0x08 || byte == 0x0c || byte == 0x7f;
}

// Message and value text for a terminal: the controls that move the cursor, ring or start
// escape sequences are written escaped; tab, line feed and carriage return stay as they are.
void append_terminal_safe(std::string& out, std::string_view text) {
  // Unchanged bytes are copied in runs: plain_start marks where the run not yet copied began, and
  // flush_plain writes it before any escape.
  std::size_t plain_start = 0;
  std::size_t at = 0;
  auto flush_plain = [&] { out.append(text.substr(plain_start, at - plain_start)); };
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80 && !is_escaped_in_lines(byte)) {
      ++at;
      continue;
    }
    if (byte < 0x80) {
      flush_plain();
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
      plain_start = ++at;
      continue;
    }
    const auto decoded = text::decode_utf8(text, at);
    if (decoded.valid && decoded.code_point > 0x9F) {
      at += decoded.length;
      continue;
    }
    flush_plain();
    if (decoded.valid) {
      append_unicode_escape(out, decoded.code_point);
    } else {
      out.append(kReplacementCharacter);
    }
    at += decoded.length;
    plain_start = at;
  }
  flush_plain();
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    // Each label is five characters wide, so the columns after it line up.
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "  OFF";
}

// ANSI foreground colours per level; Off gets the plain reset.
std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return kReset;
}

// Writes styled pieces; without colours only the text.
class Painter {
 public:
  Painter(std::string& out, bool colors) : out_(out), colors_(colors) {}

  void plain(std::string_view text) { out_.append(text); }
  void styled(std::string_view style, std::string_view text) {
    if (colors_) out_.append(style);
    out_.append(text);
    if (colors_) out_.append(kReset);
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool colors_;
};

void append_timestamp(std::string& out, std::int64_t unix_micros) {
  using namespace std::chrono;
  // floor<days> rounds down, so a time before 1970 still has a time of day from 0 to 24 hours;
  // 1'500'000 gives 1970-01-01T00:00:01.500000Z.
  const sys_time<microseconds> moment{microseconds{unix_micros}};
  const auto day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{moment - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                 time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

void append_field(Painter& painter, const Field& field) {
  painter.styled(kItalic, field.name);
  painter.styled(kDim, "=");
  // Only the value is made terminal-safe; the name is written as it is.
  append_terminal_safe(painter.out(), field.value);
}

void append_span(Painter& painter, const SpanData& span) {
  painter.styled(kBold, span.name());
  // The span's fields lock is held while its fields are written, so a concurrent record() cannot
  // change them mid-line.
  SpanFieldsAccess::visit(span, [&](const std::vector<Field>& fields) {
    if (fields.empty()) return;
    painter.styled(kBold, "{");
    bool first = true;
    for (const auto& field : fields) {
      if (!first) painter.plain(" ");
      first = false;
      append_field(painter, field);
    }
    painter.styled(kBold, "}");
  });
  painter.styled(kDim, ":");
}

void append_span_context(Painter& painter, const SpanData* innermost) {
  if (innermost == nullptr) return;
  std::vector<const SpanData*> chain;
  // The chain is gathered innermost first and printed reversed, so a span b inside a renders as
  // "a:b: ".
  for (const SpanData* span = innermost; span != nullptr; span = span->parent().get()) chain.push_back(span);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) append_span(painter, **it);
  painter.plain(" ");
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  // Only a lower bound: escapes make the result longer.
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t at = 0;
  while (at < text.size()) {
    const auto decoded = text::decode_utf8(text, at);
    const char32_t c = decoded.code_point;
    if (!decoded.valid) {
      out.append(kReplacementCharacter);
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == 0) {
      out.append("\\0");
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      append_unicode_escape(out, c);
    } else {
      out.append(text.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  out.push_back('"');
  return out;
}

// Renders a list like ["a", "b\"c"]; an empty list gives [].
Field debug(std::string_view name, const std::vector<std::string>& values) {
  std::string rendered = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) rendered.append(", ");
    rendered.append(debug_quote(values[i]));
  }
  rendered.push_back(']');
  return Field{std::string(name), std::move(rendered)};
}

std::string format_line(const EventView& event, const FormatOptions& options) {
  std::string out;
  out.reserve(128);
  Painter painter(out, options.colors);

  // Built apart so the whole timestamp takes one dim style.
  std::string timestamp;
  append_timestamp(timestamp, event.unix_micros);
  painter.styled(kDim, timestamp);
  painter.plain(" ");
  painter.styled(level_color(event.level), level_label(event.level));
  painter.plain(" ");
  append_span_context(painter, event.innermost_span);

  // first decides whether a space goes before the next piece: the message, when present, comes
  // first and unstyled, then each field.
  bool first = true;
  if (!event.message.empty()) {
    append_terminal_safe(out, event.message);
    first = false;
  }
  if (event.fields != nullptr) {
    for (const auto& field : *event.fields) {
      if (!first) painter.plain(" ");
      first = false;
      append_field(painter, field);
    }
  }
  // Every call ends in exactly one line feed, so each event is one whole line.
  out.push_back('\n');
  return out;
}

}  // namespace trace
