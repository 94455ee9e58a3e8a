/*
 * Answers the page's request for an application's latest release. The id is looked up in the
 * catalogue, its release is resolved over the network, and the version, download URL and installer
 * hint are returned. Any failure becomes the error payload the page receives and is logged at
 * ERROR inside a span named after the command.
 */
#include "operations/download/channel_info.hpp"


#include <trace/trace.hpp>

#include "manifest/manifest.hpp"

namespace tervalune_solmere_hub::operations::download {
namespace {

constexpr std::string_view kTarget = "tervalune_solmere_hub::operations::download";

std::expected<AppChannelInfo, error::Error> resolve_channel_info(const framework::AppHandle& app,
                                                                 const std::string& app_id) {
  auto entry = manifest::get_app_config(app_id);
  // Whatever the catalogue's reason, the page is told the id is unknown.
  if (!entry) return std::unexpected(error::Error{error::UnknownApp{app_id}});
  // Resolution errors pass through unchanged, so their code, stage and retryable flag still come
  // from the error table.
  auto resolved = release::resolve_catalog_release(app, *entry);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  TRACE_INFO(kTarget, "Resolved app channel info", trace::display("app_id", app_id),
             trace::display("version", resolved->version.to_string()),
             trace::display("installer_hint", sjson::debug_name(resolved->installer_hint)));
  return channel_info_of(*resolved);
}

}  // namespace

AppChannelInfo channel_info_of(const release::ResolvedCatalogRelease& resolved) {
  // The version goes out as the resolved version's to_string text rather than the release's own
  // string, so the page always sees canonical form.
  return AppChannelInfo{resolved.version.to_string(), resolved.release.download_url, resolved.installer_hint};
}

std::expected<AppChannelInfo, InstallErrorPayload> fetch_app_channel_info(const framework::AppHandle& app,
                                                                          const std::string& app_id) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "fetch_app_channel_info", trace::display("app_id", app_id));
  TRACE_INFO(kTarget, "Fetching app channel information", trace::display("app_id", app_id));
  auto info = resolve_channel_info(app, app_id);
  if (info) return std::move(*info);
  // The payload, not the Error, is what the page receives; the log line prints it as "[code]
  // message", so it matches what the page shows.
  auto payload = InstallErrorPayload::from(std::move(info).error());
  TRACE_ERROR(kTarget, "failed to fetch app channel info", trace::display("error", payload.to_string()));
  return std::unexpected(std::move(payload));
}

}  // namespace tervalune_solmere_hub::operations::download
