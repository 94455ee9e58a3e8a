// Release artifacts: an application bundle folder, or one program file, packed as a
// gzip-compressed tar archive.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vendor_standin {

// The bytes of a .tar.gz holding `bundle_folder` (e.g. ".../Quennet.app") under its own name:
// "Quennet.app/", "Quennet.app/Contents/", "Quennet.app/Contents/Info.plist", ... with folders
// before their contents, every entry's permission bits as on disk (the executable bit
// included), and symbolic links kept as links.
std::expected<std::string, std::string> archive_bundle(const std::filesystem::path& bundle_folder);

// The bytes of a .tar.gz holding one entry: the regular file `file` at the archive's top level
// under `entry_name` (the file's own name when empty), with its permission bits and
// modification time. The form of the hub's own update on Linux: its new executable.
std::expected<std::string, std::string> archive_file(const std::filesystem::path& file,
                                                     std::string_view entry_name = {});

}  // namespace vendor_standin
