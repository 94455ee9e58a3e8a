// Release artifacts: an application bundle folder packed as a gzip-compressed tar archive.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vendor_standin {

// The bytes of a .tar.gz holding `bundle_folder` (e.g. ".../Quennet.app") under its own name:
// "Quennet.app/", "Quennet.app/Contents/", "Quennet.app/Contents/Info.plist", ... with folders
// before their contents, every entry's permission bits as on disk (the executable bit
// included), and symbolic links kept as links.
std::expected<std::string, std::string> archive_bundle(const std::filesystem::path& bundle_folder);

}  // namespace vendor_standin
