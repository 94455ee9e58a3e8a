/*
 * Compares and checks archive entry paths by their split components rather than as raw text, so
 * repeated slashes and "." components do not change the result. split records separately whether
 * the path is absolute or starts with ".", because both of those are dropped from names.
 */
#include "entry_path.hpp"

#include <vector>

#include "operations/artifact/artifact.hpp"

namespace tervalune_solmere_hub::operations::artifact {
namespace {

struct Components {
  bool absolute = false;
  bool leading_current = false;  // the path starts with a "." component
  std::vector<std::string_view> names;

  friend bool operator==(const Components&, const Components&) = default;
};

Components split(std::string_view path) {
  Components components;
  components.absolute = path.starts_with('/');
  // "./a" sets leading_current and gives names {"a"}, while "a" does not set it, so
  // same_entry_path tells the two apart.
  components.leading_current = !components.absolute && (path == "." || path.starts_with("./"));
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") components.names.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return components;
}

}  // namespace

bool is_safe_entry_path(std::string_view path) {
  const Components components = split(path);
  if (components.absolute) return false;
  for (std::string_view name : components.names) {
    if (name == "..") return false;
  }
  return true;
}

std::optional<std::string_view> entry_extension(std::string_view path) {
  const Components components = split(path);
  // "a/.." and "" both give nothing; "dir/setup.exe" gives the extension of "setup.exe".
  if (components.names.empty() || components.names.back() == "..") return std::nullopt;
  return file_extension(components.names.back());
}

bool same_entry_path(std::string_view left, std::string_view right) { return split(left) == split(right); }

}  // namespace tervalune_solmere_hub::operations::artifact
