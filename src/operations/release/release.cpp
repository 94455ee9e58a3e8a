/*
 * resolve_catalog_release takes a checker builder that carries the hub's own settings. resolve
 * checks the entry's configuration in this order: release URL, its parse, public key, then the
 * builder itself. check_release then points the builder at the entry's endpoint and key, builds it
 * and runs one check. The release found becomes a ResolvedCatalogRelease with a parsed version and
 * an installer hint taken from its download URL. Every failure is ReleaseResolution with a detail
 * text, except an answer with no release, which is ReleaseUnavailable. The public function logs
 * any failure.
 */
#include "operations/release/release.hpp"

#include <http/url.hpp>
#include <trace/trace.hpp>

#include "operations/artifact/artifact.hpp"

namespace tervalune_solmere_hub::operations::release {
namespace {

constexpr std::string_view kTarget = "tervalune_solmere_hub::operations::release";

using framework::updater::CheckerBuilder;
using framework::updater::Release;

error::Error resolution_failure(std::string detail) { return error::Error{error::ReleaseResolution{std::move(detail)}}; }

// The facility's answer for the entry: its release document and key, any release taken.
std::expected<Release, error::Error> check_release(CheckerBuilder checker, const http::Url& url,
                                                   const std::string& pubkey) {
  // The entry's release document replaces whatever endpoints the hub's settings had; a rejected
  // URL stops here, before the key is set.
  if (auto set = checker.set_endpoints({url.text()}); !set) {
    return std::unexpected(resolution_failure("invalid endpoint: " + set.error().to_string()));
  }
  checker.set_pubkey(pubkey);
  // Older and equal releases are returned too: whether to install, repair or refuse is the
  // install policy's decision, made with what is on disk.
  checker.set_version_comparator([](const semver::Version&, const Release&) { return true; });
  checker.set_time_limits({.whole = kReleaseCheckTimeout});
  // The builder parameter is taken by value, so building consumes this copy and leaves the
  // caller's hub builder untouched.
  auto built = std::move(checker).build();
  if (!built) return std::unexpected(resolution_failure("updater build failed: " + built.error().to_string()));
  auto checked = built->check();
  if (!checked) return std::unexpected(resolution_failure("updater check failed: " + checked.error().to_string()));
  // A successful check can still carry no release; that is reported as unavailable rather than as
  // a check failure.
  if (!checked->has_value()) return std::unexpected(error::Error{error::ReleaseUnavailable{}});
  return std::move(**checked);
}

semver::Version parsed_release_version(const std::string& text) {
  auto version = semver::parse(text);
  if (version) return *version;
  TRACE_WARN(kTarget, "Failed to parse release version", trace::display("version", text));
  // A default Version is returned so that resolution continues. The install policy then compares
  // against 0.0.0 instead of failing.
  return semver::Version{};
}

InstallerKind hint_of(const std::string& download_url) {
  auto url = http::Url::parse(download_url);
  // A download URL that does not parse gives Unknown, which plan_pre_download treats as unable to
  // prove the copy current.
  return url ? artifact::installer_hint_from_url(*url) : InstallerKind::Unknown;
}

std::expected<ResolvedCatalogRelease, error::Error> resolve(
    const std::expected<CheckerBuilder, framework::updater::Error>& hub_checker, const manifest::AppEntry& app_config) {
  if (!app_config.updater_latest_json_url) return std::unexpected(resolution_failure("no updater URL configured"));
  auto url = http::Url::parse(*app_config.updater_latest_json_url);
  if (!url) return std::unexpected(resolution_failure("invalid updater URL: " + url.error()));
  if (!app_config.updater_pubkey) return std::unexpected(resolution_failure("no updater pubkey configured"));
  // The hub builder's own error is reported only after the entry's settings pass, so a
  // misconfigured entry reports its own problem first.
  if (!hub_checker) return std::unexpected(resolution_failure("updater build failed: " + hub_checker.error().to_string()));
  auto release = check_release(*hub_checker, *url, *app_config.updater_pubkey);
  if (!release) return std::unexpected(std::move(release).error());
  ResolvedCatalogRelease resolved;
  resolved.version = parsed_release_version(release->version);
  resolved.installer_hint = hint_of(release->download_url);
  // The release is moved last, after its version and download_url have been read.
  resolved.release = std::move(*release);
  return resolved;
}

}  // namespace

std::expected<ResolvedCatalogRelease, error::Error> resolve_catalog_release(
    const std::expected<CheckerBuilder, framework::updater::Error>& hub_checker, const manifest::AppEntry& app_config) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "resolve_catalog_release",
             trace::debug_repr("app_config", sjson::debug_string(app_config)), trace::display("app_id", app_config.id));
  auto resolved = resolve(hub_checker, app_config);
  if (!resolved) TRACE_ERROR(kTarget, "failed to resolve catalog release", trace::display("error", resolved.error().to_string()));
  return resolved;
}

std::expected<ResolvedCatalogRelease, error::Error> resolve_catalog_release(const framework::AppHandle& app,
                                                                           const manifest::AppEntry& app_config) {
  // The builder is made for the hub's own app and passed to the overload above, which replaces its
  // endpoints and key.
  return resolve_catalog_release(CheckerBuilder::for_app(app), app_config);
}

}  // namespace tervalune_solmere_hub::operations::release
