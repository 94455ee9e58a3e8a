#include "manifest/model.hpp"

namespace tervalune_solmere_hub::manifest {

// ---- documents ----

sjson::Result<AppManifest> parse_app_manifest(std::string_view text) {
  return sjson::parse<AppManifest>(text);
}

sjson::Result<AppManifest> parse_app_manifest_bytes(std::span<const std::uint8_t> body) {
  return sjson::parse_bytes<AppManifest>(body);
}

// ---- reply form ----

std::string to_reply_json(const AppEntry& entry) {
  // Catalogue records hold no paths, so writing them cannot fail.
  return sjson::to_compact(entry).value();
}

std::string to_reply_json(const std::vector<AppEntry>& entries) {
  return sjson::to_compact(entries).value();
}

}  // namespace tervalune_solmere_hub::manifest
