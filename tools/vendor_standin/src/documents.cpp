#include "documents.hpp"

#include "sjson/writer.hpp"
#include "vendor_standin/minisign.hpp"

namespace vendor_standin::documents {

std::string catalogue(const tervalune_solmere_hub::manifest::AppManifest& catalogue) {
  auto text = sjson::to_pretty(catalogue);
  // The records hold only text, numbers and flags, which always have a JSON form.
  return text ? std::move(*text) : std::string();
}

std::string release(const Release& release) {
  using sjson::quote;
  std::string text = "{\n  \"version\": " + quote(release.version) + ",\n";
  if (release.notes) text += "  \"notes\": " + quote(*release.notes) + ",\n";
  text += "  \"pub_date\": " + quote(release.pub_date) + ",\n";
  text += "  \"platforms\": {\n    " + quote(release.platform_key) + ": {\n";
  text += "      \"url\": " + quote(release.artifact_url) + ",\n";
  // The signature field holds base64 of the whole minisign signature file text, not the raw
  // signature bytes.
  text += "      \"signature\": " + quote(base64(release.signature_file)) + "\n    }\n  }\n}\n";
  return text;
}

}  // namespace vendor_standin::documents
