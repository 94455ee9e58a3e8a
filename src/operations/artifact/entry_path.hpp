// Archive entry paths judged by their components, the way a path type splits them: "/"
// separates, empty components and "." after the first component do not count.
#pragma once

#include <optional>
#include <string_view>

namespace tervalune_solmere_hub::operations::artifact {

// Relative and without any ".." component: nothing in it climbs out of where it would be
// unpacked.
bool is_safe_entry_path(std::string_view path);

// The extension of the path's last component (see `file_extension`); nothing when the path
// ends in ".." or has no component.
std::optional<std::string_view> entry_extension(std::string_view path);

// True when both paths have the same components: "a//b/" and "a/b" are the same path,
// "./a" and "a" are not.
bool same_entry_path(std::string_view left, std::string_view right);

}  // namespace tervalune_solmere_hub::operations::artifact
