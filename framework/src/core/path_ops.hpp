// The text operations of the core "path" plugin on POSIX paths, and the user's folders.
// Paths are handled as text: nothing here looks at the file system.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework::core {

// "a//b/./c/../d/" -> "a/b/d/"; an empty path is ".".
std::string normalize(std::string_view path);
// The paths joined with "/" and normalised; an absolute later path does not restart the
// result ("a" + "/b" -> "a/b"). No paths: ".".
std::string join(const std::vector<std::string>& paths);
// The paths taken from the right up to the first absolute one, put before `cwd` when none is
// absolute, normalised and without a trailing "/" (except for "/" itself).
std::string resolve(const std::vector<std::string>& paths, std::string_view cwd);
// "/a/b/" -> "/a"; "a" -> "."; "/" -> "/".
std::string dirname(std::string_view path);
// The last component ("/a/b.txt/" -> "b.txt"), without `ext` when it ends with it and is not
// only that.
std::string basename(std::string_view path, std::optional<std::string_view> ext = std::nullopt);
// The extension of the last component with its dot ("a/b.tar.gz" -> ".gz"); empty when it
// has none (".profile" has none).
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

// The user's folders and the application's own below them, by name: "home", "desktop",
// "document", "download", "picture", "audio", "video", "public", "template", "config",
// "data", "localData", "cache", "runtime", "temp", and "appConfig", "appData",
// "appLocalData", "appCache", "appLog" (the folder named by `identifier` below config,
// data, data, cache, and data with "logs" added). Fails for another name, and for a
// folder this system does not define.
std::expected<std::string, std::string> user_folder(std::string_view name, std::string_view identifier);

}  // namespace framework::core
