// Files only their owner may read: keys.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vendor_standin {

// Writes `bytes` to `path` with mode 0600 whatever the umask: written beside it first and
// renamed into place, so the file is never seen half written nor, for a moment, readable by
// others.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vendor_standin
