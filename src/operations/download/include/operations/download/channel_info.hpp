// The command that tells the page an application's latest release.
#pragma once

#include <expected>
#include <string>
#include <type_traits>

#include <framework/app.hpp>

#include "operations/error/error.hpp"
#include "operations/release/release.hpp"
#include "sjson/record.hpp"

namespace tervalune_solmere_hub::operations::download {

using error::InstallErrorPayload;
using error::InstallerKind;

struct AppChannelInfo {
  std::string version;  // canonical semantic-version text; 0.0.0 when the release's did not parse
  std::string download_url;
  InstallerKind installer_hint = InstallerKind::Unknown;

  friend bool operator==(const AppChannelInfo&, const AppChannelInfo&) = default;
};

constexpr auto describe(std::type_identity<AppChannelInfo>) {
  using R = AppChannelInfo;
  return sjson::record<R>("AppChannelInfo", sjson::Absent::Null, sjson::field("version", &R::version),
                          sjson::field("download_url", &R::download_url),
                          sjson::field("installer_hint", &R::installer_hint));
}
using sjson::debug_string;
using sjson::write_json;

// The reply for a resolved release.
AppChannelInfo channel_info_of(const release::ResolvedCatalogRelease& resolved);

// Looks the id up in the catalogue and resolves its latest release; an id the catalogue does
// not know fails without any request. Blocks for the network request: call it from a task.
std::expected<AppChannelInfo, InstallErrorPayload> fetch_app_channel_info(const framework::AppHandle& app,
                                                                          const std::string& app_id);

}  // namespace tervalune_solmere_hub::operations::download
