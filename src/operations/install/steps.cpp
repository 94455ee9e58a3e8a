/*
 * Holds the install steps that run after an artifact is chosen: downloading it while reporting
 * byte progress, picking the macOS install location, polling detection until the installed app
 * appears or a time limit passes, adding installer diagnostics to error payloads, and formatting
 * UTC timestamps. The functions are mostly independent helpers. verify_installation is the one
 * loop here: it repeatedly calls attempt_detection, which tries the search roots before the
 * install target. Time values pass through civil_from_days, which iso8601_from_unix_seconds uses
 * to turn seconds since the epoch into calendar fields.
 */
#include "operations/install/steps.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include <text/utf8.hpp>
#include <trace/trace.hpp>

#include "operations/progress/emit.hpp"

namespace tervalune_solmere_hub::operations::install {
namespace {

constexpr std::string_view kTarget = "tervalune_solmere_hub::operations::install";

namespace fs = std::filesystem;

// Days since 1970-01-01 as a proleptic Gregorian date (eras of 400 years).
struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};
// Shifts the day count so eras start in March, then splits it into a 400-year era, a year within
// the era and a day within the year. Worked for day 0: days becomes 719468, era 4, day_of_era
// 135080, year_of_era 369, day_of_year 306, month_index 10, giving month 1, day 1, year 369+1600+1
// = 1970.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  // Subtracting before dividing makes the division round down for negative counts, so day_of_era
  // stays non-negative.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned month_index = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * month_index + 2) / 5 + 1;
  // month_index 0 is March, so indexes 10 and 11 are January and February of the following civil
  // year, hence the +1 to the year below.
  const unsigned month = month_index < 10 ? month_index + 3 : month_index - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool found_in_time(std::chrono::steady_clock::time_point deadline) { return std::chrono::steady_clock::now() < deadline; }

// The search roots are tried first. The explicit target path is only consulted when they find
// nothing.
std::optional<detection::ObservedInstallation> attempt_detection(const manifest::AppEntry& entry,
                                                                 const std::optional<fs::path>& target,
                                                                 const detection::macos::SearchRoots& roots) {
  if (auto found = detection::macos::detect(entry, roots)) return found;
  if (target) return detection::detect_at_path(*target);
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, error::Error> download_artifact(const release::ResolvedCatalogRelease& release,
                                                                         const framework::Channel& channel) {
  std::uint64_t downloaded = 0;
  bool warned = false;
  // downloaded is a running total across pieces, so each Downloading state reports cumulative
  // bytes, with total passed through as received, possibly absent.
  auto on_piece = [&](std::size_t piece, std::optional<std::uint64_t> total) {
    downloaded += piece;
    auto sent = emit(channel, progress::InstallOperationState{progress::Downloading{downloaded, total}});
    if (!sent && !warned) {
      // The page may have gone; the download still completes, with one warning.
      TRACE_WARN(kTarget, "failed to emit download progress", trace::display("error", sent.error().to_string()));
      warned = true;
    }
  };
  auto bytes = framework::updater::download(release.release, on_piece, [] {});
  if (bytes) return std::move(*bytes);
  // Only a signature failure gets its own error kind. Every other updater failure is reported as a
  // release resolution error carrying the updater's text.
  if (bytes.error().kind == framework::updater::Error::Kind::Signature) {
    return std::unexpected(error::Error{error::InvalidUpdaterSignature{}});
  }
  return std::unexpected(error::Error{error::ReleaseResolution{bytes.error().to_string()}});
}

fs::path macos_install_path(const fs::path& base, std::string_view name) {
  // For example, base "/Applications" and name "Foo" give "/Applications/Tervalune/Foo.app".
  return base / "Tervalune" / (std::string(name) + ".app");
}

bool is_safe_bundle_name(std::string_view name) {
  // Rejects empty, ".", "..", and any name with '/' or NUL, so the name stays a single path
  // component under the install folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::chrono::seconds detection_timeout_of(const manifest::AppEntry& entry) {
  // Every optional layer must be present. Missing any of them falls back to the default timeout.
  if (entry.installation && entry.installation->macos && entry.installation->macos->detection_timeout_seconds) {
    const std::uint64_t seconds = *entry.installation->macos->detection_timeout_seconds;
    // A limit too large to represent never expires.
    constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
  }
  return kDefaultDetectionTimeout;
}

std::expected<detection::ObservedInstallation, error::Error> verify_installation(
    const manifest::AppEntry& entry, const std::optional<fs::path>& target, const detection::macos::SearchRoots& roots,
    std::chrono::milliseconds interval) {
  // At least one detection attempt is always made, even with a zero timeout. Each wait is cut to
  // the remaining time, and the loop stops once the deadline passes after a sleep. For example,
  // with a 5 s limit and 2 s interval, attempts happen near 0, 2 and 4 s, then a 1 s sleep ends
  // the loop.
  const auto deadline = std::chrono::steady_clock::now() + detection_timeout_of(entry);
  while (true) {
    if (auto found = attempt_detection(entry, target, roots)) return std::move(*found);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
    if (!found_in_time(deadline)) break;
  }
  return std::unexpected(error::Error{error::PostInstallDetectionFailed{}});
}

void enrich_error_payload_with_diagnostics(error::InstallErrorPayload& payload,
                                           const execution::InstallerExecutionResult& result) {
  // The log path is converted to valid UTF-8 so non-UTF-8 path bytes still fit the text field.
  // Stderr tail and archive listing are appended to the message in that order.
  if (result.log_path) payload.diagnostics_path = text::to_valid_utf8(result.log_path->native());
  if (result.stderr_tail) payload.message += "; stderr tail: " + *result.stderr_tail;
  if (result.archive_listing) payload.message += "; archive listing: " + *result.archive_listing;
}

std::string iso8601_from_unix_seconds(std::int64_t seconds) {
  // Negative times clamp to the epoch, which also keeps civil_from_days on non-negative days. For
  // example, 90061 s is day 1 plus 3661 s, giving 1970-01-02T01:01:01Z.
  if (seconds < 0) seconds = 0;
  const std::int64_t days = seconds / 86400;
  const std::int64_t second_of_day = seconds % 86400;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, second_of_day / 3600,
                     (second_of_day / 60) % 60, second_of_day % 60);
}

std::string iso8601_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // duration_cast truncates, so fractions of a second are dropped.
  return iso8601_from_unix_seconds(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace tervalune_solmere_hub::operations::install

namespace tervalune_solmere_hub::operations::install::macos {

fs::path resolve_fresh_install_path(std::string_view display_name) {
  return resolve_fresh_install_path(display_name, detection::macos::SearchRoots::from_host());
}

// symlink_status makes a symlinked system folder count as present. Failures go to error instead of
// throwing. When creating the Tervalune folder fails, the user's Applications folder is used, or
// "/tmp/Applications" when no home is known. That fallback folder is not created here.
fs::path resolve_fresh_install_path(std::string_view display_name, const detection::macos::SearchRoots& roots) {
  std::error_code error;
  const fs::path system = roots.system_applications;
  if (fs::exists(fs::symlink_status(system, error))) {
    const fs::path folder = system / "Tervalune";
    fs::create_directories(folder, error);
    if (fs::is_directory(folder, error)) return macos_install_path(system, display_name);
  }
  const fs::path home = roots.home_dir.value_or("/tmp");
  return macos_install_path(home / "Applications", display_name);
}

}  // namespace tervalune_solmere_hub::operations::install::macos
