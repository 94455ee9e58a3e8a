/*
 * Parses, prints and orders semantic versions. parse peels the text from the right: first the
 * build metadata after the first '+', then the pre-release after the first '-' in what remains,
 * then exactly three dot-separated numbers. compare checks major, minor and patch numerically,
 * then the pre-release identifier lists, then the build metadata. split_dots returns views into
 * its argument, so the string it splits must outlive the parts.
 */
#include "semver/semver.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace semver {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Leading zeros such as "01" are refused. from_chars reports a value above the uint64 range as
  // an error, so such a part is refused too.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    // An empty string, or a leading, trailing or doubled dot, yields empty parts. For example,
    // "1..2" gives "1", "", "2"; callers reject these through their own checks.
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Pre-release identifiers: non-empty, [0-9A-Za-z-], numeric ones without leading zeros.
bool valid_identifiers(std::string_view s, bool numeric_leading_zero_allowed) {
  for (auto part : split_dots(s)) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return false;
    // Build metadata passes true here, so "+001" is accepted while a pre-release "-01" is not.
    if (!numeric_leading_zero_allowed && is_digits(part) && part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) {
    // Compare as numbers of any length: strip leading zeros, then length, then digits.
    auto strip = [](std::string_view s) {
      auto nz = s.find_first_not_of('0');
      return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
    };
    auto as = strip(a), bs = strip(b);
    // The stripped lengths decide first, so "10" ranks above "9" although it sorts lower as text.
    // Numerically equal identifiers such as "7" and "007" then fall back to their full lengths,
    // which keeps the order strict.
    if (as.size() != bs.size()) return as.size() <=> bs.size();
    if (auto c = as.compare(bs); c != 0) return c <=> 0;
    return a.size() <=> b.size();
  }
  // A numeric identifier sorts before an alphanumeric one, e.g. "1" < "alpha". Two alphanumeric
  // ones compare bytewise, so uppercase letters sort before lowercase.
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier_lists(std::string_view a, std::string_view b) {
  auto as = split_dots(a), bs = split_dots(b);
  for (std::size_t i = 0; i < std::min(as.size(), bs.size()); ++i) {
    if (auto c = compare_identifier(as[i], bs[i]); c != 0) return c;
  }
  // When all shared identifiers are equal, the shorter list comes first: "alpha" < "alpha.1".
  return as.size() <=> bs.size();
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version v;
  std::string_view rest = text;
  // The build is split off first because '-' may appear inside build identifiers, as in
  // "1.0.0+a-b". The first '-' in the remainder then starts the pre-release, and any later dashes
  // stay inside it: "1.0.0-rc-1" has pre "rc-1".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (!valid_identifiers(v.build, true)) return std::nullopt;
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (!valid_identifiers(v.pre, false)) return std::nullopt;
  }
  auto numbers = split_dots(rest);
  if (numbers.size() != 3) return std::nullopt;
  auto major = parse_number(numbers[0]), minor = parse_number(numbers[1]), patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // With equal numbers, a missing pre-release ranks higher, so 1.0.0-rc.1 < 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // This line is reached only when both versions have a pre-release or neither does; with neither,
  // the result of the list comparison is ignored.
  if (auto c = compare_identifier_lists(a.pre, b.pre); !a.pre.empty() && c != 0) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  // Versions that differ only in build metadata compare unequal here. This agrees with the
  // defaulted operator==, which compares all five fields.
  if (a.build.empty()) return std::strong_ordering::equal;
  return compare_identifier_lists(a.build, b.build);
}

}  // namespace semver
