/*
 * Turns the comma-separated directive syntax into a Filter and answers whether a level and target
 * pass it. parse splits on commas and trims each item, then turns it into a target and level with
 * parse_directive. It drops any earlier directive for the same target, sorts by target length and
 * records the most verbose level. enabled relies on that order, using max_level_ as a quick
 * rejection before scanning.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "trace/trace.hpp"

namespace trace {
namespace {

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Names match in any letter case, so "WARN" and "Warn" both give Level::Warn.
std::optional<Level> parse_level_name(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Level>, 6> kNames{{
      {"off", Level::Off},
      {"error", Level::Error},
      {"warn", Level::Warn},
      {"info", Level::Info},
      {"debug", Level::Debug},
      {"trace", Level::Trace},
  }};
  for (const auto& [name, level] : kNames) {
    if (equals_ignoring_case(text, name)) return level;
  }
  return std::nullopt;
}

bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// A module path: one or more non-empty segments joined by "::".
bool is_valid_target(std::string_view text) {
  if (text.empty()) return false;
  // segment_length counts the characters since the last "::". A leading, trailing or lone ':' is
  // therefore rejected: "a::" and ":a" fail, and "a:b" fails because the character after ':' is
  // not ':'.
  std::size_t segment_length = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ':') {
      if (segment_length == 0 || i + 1 >= text.size() || text[i + 1] != ':') return false;
      ++i;
      segment_length = 0;
      continue;
    }
    if (!is_target_char(text[i])) return false;
    ++segment_length;
  }
  return segment_length > 0;
}

struct ParsedDirective {
  std::string target;
  Level level;
};

std::optional<ParsedDirective> parse_directive(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) {
    // A bare word is tried as a level name first. A module named "debug" can therefore only be
    // given in the form "debug=trace".
    if (auto level = parse_level_name(text)) return ParsedDirective{{}, *level};
    if (is_valid_target(text)) return ParsedDirective{std::string(text), Level::Trace};
    return std::nullopt;
  }
  // Blanks around '=' are allowed. Only the first '=' splits the item, so a second one ends up in
  // the level text and makes it fail.
  const auto target = trim_blanks(text.substr(0, equals));
  const auto level = parse_level_name(trim_blanks(text.substr(equals + 1)));
  if (!is_valid_target(target) || !level) return std::nullopt;
  return ParsedDirective{std::string(target), *level};
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  // This is a prefix match plus a boundary check. Directive "net" against target "network" leaves
  // "work", which does not start with "::", so it is not covered.
  if (target.size() < directive_target.size() || target.substr(0, directive_target.size()) != directive_target) {
    return false;
  }
  const auto rest = target.substr(directive_target.size());
  return rest.empty() || rest.substr(0, 2) == "::";
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  std::size_t start = 0;
  // Using <= lets the item after a trailing comma be read. That item is empty and skipped, and
  // start then moves past the size, ending the loop.
  while (start <= directives.size()) {
    auto end = directives.find(',', start);
    if (end == std::string_view::npos) end = directives.size();
    const auto item = trim_blanks(directives.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    auto parsed = parse_directive(item);
    if (!parsed) return std::nullopt;
    // A later directive for the same target replaces the earlier one.
    std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == parsed->target; });
    filter.directives_.push_back(Directive{std::move(parsed->target), parsed->level});
  }
  // An empty directive list returns nullopt rather than a filter that lets nothing through.
  if (filter.directives_.empty()) return std::nullopt;

  // Two different targets of equal length never cover the same path, so ordering by
  // length alone puts the most specific match first.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // max_level_ starts at Off, so a filter holding only "off" directives stays at Off, and enabled
  // rejects every level at its first check.
  for (const auto& d : filter.directives_) filter.max_level_ = std::max(filter.max_level_, d.level);
  return filter;
}

Filter Filter::at(Level level) {
  Filter filter;
  filter.directives_.push_back(Directive{{}, level});
  filter.max_level_ = level;
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  // Asking about Level::Off always gives false. Directives run longest first, so the first
  // covering one is the most specific, and a broader directive never overrides it. For example,
  // with "info,a=error", a Debug event for target "a" is rejected.
  if (level == Level::Off || level > max_level_) return false;
  for (const auto& d : directives_) {
    if (covers(d.target, target)) return level <= d.level;
  }
  // A target that no directive covers is off. Filter::at avoids this case because its empty target
  // covers every target.
  return false;
}

}  // namespace trace
