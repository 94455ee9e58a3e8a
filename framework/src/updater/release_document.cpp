// Reading a release document: the strict JSON reader for its shape, then this platform's
// entry, the artifact URL and the publication date.
#include <algorithm>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <sjson/reader.hpp>
#include <sjson/record.hpp>
#include <sjson/value.hpp>

#include "internal.hpp"

namespace framework::updater::detail {
namespace {

// The document as written; "platforms" stays free-form so that entries for other platforms
// are never judged.
struct DocumentText {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  nlohmann::json platforms;
};

constexpr auto describe(std::type_identity<DocumentText>) {
  using R = DocumentText;
  // This binds each JSON member name to its field for sjson::parse<DocumentText>; notes and
  // pub_date are optional in the struct.
  return sjson::record<R>("ReleaseDocument", sjson::Absent::Omit, sjson::field("version", &R::version),
                          sjson::field("notes", &R::notes), sjson::field("pub_date", &R::pub_date),
                          sjson::field("platforms", &R::platforms));
}

using sjson::read_json;

// ---- RFC 3339 ----

// Reads exactly `width` decimal digits at `at`, moving past them.
std::optional<unsigned> digits(std::string_view text, std::size_t& at, std::size_t width) {
  // Too few characters left fails without moving `at`. A non-digit also fails before `at` moves,
  // since it advances only on success.
  if (at + width > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // At most four digits are read here, so the value cannot overflow; the largest is 9999.
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  at += width;
  return value;
}

bool expect(std::string_view text, std::size_t& at, std::string_view choices) {
  // This fails at the end of the text, and on success it advances past exactly one character.
  if (at >= text.size() || choices.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

// The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(int year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12 because the array is indexed by month - 1. parse_rfc3339 checks that
  // range before calling.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// ".123456789": up to nine digits, kept as nanoseconds.
std::optional<std::uint32_t> fraction(std::string_view text, std::size_t& at) {
  std::uint32_t nanoseconds = 0;
  std::size_t count = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    // A tenth digit fails the whole fraction rather than being dropped.
    if (++count > 9) return std::nullopt;
    nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[at] - '0');
    ++at;
  }
  if (count == 0) return std::nullopt;
  // The value is scaled to nine digits: ".25" reads 25 and becomes 250000000 ns. Nine digits at
  // most keep the value under 10^9, which fits in 32 bits.
  for (std::size_t i = count; i < 9; ++i) nanoseconds *= 10;
  return nanoseconds;
}

// "Z" or "+hh:mm" / "-hh:mm", as seconds east of UTC.
std::optional<std::int32_t> offset(std::string_view text, std::size_t& at) {
  // A lower-case "z" is accepted as well as "Z".
  if (expect(text, at, "Zz")) return 0;
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
  const int sign = text[at] == '-' ? -1 : 1;
  ++at;
  const auto hours = digits(text, at, 2);
  if (!hours || !expect(text, at, ":")) return std::nullopt;
  const auto minutes = digits(text, at, 2);
  if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  // For example, "-05:30" gives sign -1 and 5 * 3600 + 30 * 60 = 19800, so -19800 seconds.
  return sign * static_cast<std::int32_t>(*hours * 3600 + *minutes * 60);
}

// ---- the document ----

Error document_error(std::string_view source, std::string_view why) {
  return Error{Error::Kind::ReleaseDocument, fmt::format("the release document from {} is not valid: {}", source, why)};
}

std::expected<std::string, Error> entry_text(const nlohmann::json& entry, const char* member, std::string_view key,
                                             std::string_view source) {
  const auto found = entry.find(member);
  // A missing member and a member of the wrong type give different texts, each naming the member
  // and the platform key.
  if (found == entry.end()) {
    return std::unexpected(document_error(source, fmt::format("platform \"{}\" has no \"{}\"", key, member)));
  }
  if (!found->is_string()) {
    return std::unexpected(document_error(source, fmt::format("\"{}\" of platform \"{}\" is not a string", member, key)));
  }
  return found->get<std::string>();
}

}  // namespace

std::optional<PublicationDate> parse_rfc3339(std::string_view text) {
  PublicationDate date;
  std::size_t at = 0;
  // The fields are read in order with fixed widths and separators. The date and time ranges are
  // checked only once the whole text has been read.
  const auto year = digits(text, at, 4);
  if (!year || !expect(text, at, "-")) return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || !expect(text, at, "-")) return std::nullopt;
  const auto day = digits(text, at, 2);
  // The date-time separator may be "T" or "t".
  if (!day || !expect(text, at, "Tt")) return std::nullopt;
  const auto hour = digits(text, at, 2);
  if (!hour || !expect(text, at, ":")) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || !expect(text, at, ":")) return std::nullopt;
  const auto second = digits(text, at, 2);
  // A second of 60 is rejected below, so leap seconds do not parse.
  if (!second) return std::nullopt;
  if (expect(text, at, ".")) {
    const auto nanoseconds = fraction(text, at);
    if (!nanoseconds) return std::nullopt;
    date.nanosecond = *nanoseconds;
  }
  const auto offset_seconds = offset(text, at);
  // Anything after the offset makes the whole text invalid.
  if (!offset_seconds || at != text.size()) return std::nullopt;

  date.year = static_cast<int>(*year);
  // Short-circuiting keeps days_in_month from seeing a month outside 1 to 12. For example,
  // "2023-02-29" fails here while "2024-02-29" passes.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(date.year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  date.month = *month;
  date.day = *day;
  date.hour = *hour;
  date.minute = *minute;
  date.second = *second;
  date.offset_seconds = *offset_seconds;
  return date;
}

std::expected<Release, Error> read_release_document(std::string_view text, const Platform& platform,
                                                    std::string_view source) {
  auto document = sjson::parse<DocumentText>(text);
  if (!document) return std::unexpected(document_error(source, document.error().to_string()));
  // Parsing succeeds with any JSON value in "platforms", so its type is checked here.
  if (!document->platforms.is_object()) return std::unexpected(document_error(source, "\"platforms\" is not an object"));

  Release release;
  release.version = std::move(document->version);
  release.notes = std::move(document->notes);
  // pub_date is optional, but one that is present must parse, and its text is quoted in the error.
  if (document->pub_date) {
    release.pub_date = parse_rfc3339(*document->pub_date);
    if (!release.pub_date) {
      return std::unexpected(
          document_error(source, fmt::format("\"pub_date\" is not an RFC 3339 date-time ({})", *document->pub_date)));
    }
  }

  const std::vector<std::string> keys = platform_keys(platform);
  // The first key present wins. If "linux-x86_64-deb" is present, "linux-x86_64" is never looked
  // at, even when the specific entry then turns out to be malformed.
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const std::string& k) { return document->platforms.contains(k); });
  if (key == keys.end()) {
    // This error has its own kind, apart from a malformed document, and lists every key tried, for
    // example "linux-x86_64-deb or linux-x86_64".
    return std::unexpected(Error{Error::Kind::TargetNotFound,
                                fmt::format("the release document from {} has no entry for this platform ({})", source,
                                            fmt::join(keys, " or "))});
  }
  const nlohmann::json& entry = document->platforms.at(*key);
  if (!entry.is_object()) {
    return std::unexpected(document_error(source, fmt::format("platform \"{}\" is not an object", *key)));
  }
  auto url = entry_text(entry, "url", *key, source);
  if (!url) return std::unexpected(std::move(url).error());
  auto signature = entry_text(entry, "signature", *key, source);
  if (!signature) return std::unexpected(std::move(signature).error());
  // The URL is judged only after url and signature have both been found to be strings, so a
  // missing signature is reported before a refused URL.
  if (const auto why = why_not_https(*url)) {
    return std::unexpected(document_error(
        source, fmt::format("the artifact URL of platform \"{}\" is refused ({}): {}", *key, *url, *why)));
  }
  // The release is filled in only after every check has passed; on any error the caller gets no
  // partial release.
  release.platform_key = *key;
  release.download_url = std::move(*url);
  release.signature = std::move(*signature);
  return release;
}

}  // namespace framework::updater::detail
