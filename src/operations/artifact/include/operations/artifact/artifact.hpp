// What a release artifact is: the installer kind its download URL suggests. Pure functions:
// no disk, no logging, no state.
#pragma once

#include <optional>
#include <string_view>

#include <http/url.hpp>

#include "state/schema.hpp"

namespace tervalune_solmere_hub::operations::artifact {

using state::schema::InstallerKind;

// The extension of a file name: the text after its last ".", nothing when there is no "." or
// the name's only "." is its first character. A trailing "/" does not count, so a folder
// entry "Quennet.app/" has the extension "app".
std::optional<std::string_view> file_extension(std::string_view path);

// The kind the URL's last path segment names (lower-cased ASCII, one ".zip" or else one
// ".tar.gz" wrapper cut off first); Unknown when it names none.
InstallerKind installer_hint_from_url(const http::Url& url);

}  // namespace tervalune_solmere_hub::operations::artifact
