// Semantic versions: major.minor.patch with optional pre-release and build metadata,
// ordered by those five parts in turn.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers; empty when there is none
  std::string build;  // dot-separated identifiers; empty when there is none

  std::string to_string() const;
  friend bool operator==(const Version&, const Version&) = default;
};

// Nothing when `text` is not a semantic version (leading zeros, empty identifiers, stray
// characters, a missing part).
std::optional<Version> parse(std::string_view text);

// Ordering: numbers first; a version with a pre-release sorts before the same one without;
// identifiers compare numerically when both are numbers, numbers before other text, and a
// shorter list first; build metadata last, none before some.
std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }
inline bool operator>(const Version& a, const Version& b) { return compare(a, b) > 0; }

}  // namespace semver
