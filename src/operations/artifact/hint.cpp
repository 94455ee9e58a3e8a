/*
 * Derives an installer kind from a download URL's file name. The last path segment is lower-cased
 * and one archive suffix is cut from it. The extension that remains is then looked up as a kind
 * name.
 */
#include <string>

#include "operations/artifact/artifact.hpp"

namespace tervalune_solmere_hub::operations::artifact {
namespace {

std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    // Only ASCII A–Z are changed; every other byte, including each byte of a multi-byte UTF-8
    // character, is left as given.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// Cuts one archive wrapper off a lower-cased file name: ".zip" first, else ".tar.gz".
std::string_view without_archive_suffix(std::string_view name) {
  for (std::string_view suffix : {std::string_view(".zip"), std::string_view(".tar.gz")}) {
    if (name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return name;
}

}  // namespace

std::optional<std::string_view> file_extension(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

InstallerKind installer_hint_from_url(const http::Url& url) {
  const std::string segment = ascii_lowercase(url.last_path_segment());
  // Lower-casing runs before the suffix cut. So "Setup.ZIP" becomes "setup", which has no
  // extension and gives Unknown, while "tool.msi.tar.gz" looks up "msi".
  const auto extension = file_extension(without_archive_suffix(segment));
  if (!extension) return InstallerKind::Unknown;
  return state::schema::installer_kind_from_str(*extension).value_or(InstallerKind::Unknown);
}

}  // namespace tervalune_solmere_hub::operations::artifact
