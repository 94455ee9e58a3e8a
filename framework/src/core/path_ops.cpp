/*
 * Performs POSIX-style path operations on strings alone; only user_folder consults the system,
 * through GLib. normalize does most of the work: it splits on '/', drops "." and empty segments,
 * folds ".." into the previous segment and keeps a trailing slash. join and resolve build a single
 * string and then pass it through normalize. user_folder maps a folder name to a directory
 * reported by GLib, and places app-specific names under the application's identifier.
 */
#include "core/path_ops.hpp"

#include <glib.h>

#include <fmt/format.h>

namespace framework::core {
namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Empty segments are dropped, so "/a//b/" gives {"a","b"}. Using <= lets the last segment, which
  // has no slash after it, be taken; the loop ends once start passes the end.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path;
}

std::optional<std::string> special_folder(GUserDirectory directory) {
  const char* folder = g_get_user_special_dir(directory);
  // GLib gives null when that user folder is not configured.
  if (folder == nullptr) return std::nullopt;
  return std::string(folder);
}

std::optional<std::string> base_folder(std::string_view name) {
  if (name == "home") return std::string(g_get_home_dir());
  if (name == "desktop") return special_folder(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special_folder(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special_folder(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special_folder(G_USER_DIRECTORY_PICTURES);
  if (name == "audio") return special_folder(G_USER_DIRECTORY_MUSIC);
  if (name == "video") return special_folder(G_USER_DIRECTORY_VIDEOS);
  if (name == "public") return special_folder(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special_folder(G_USER_DIRECTORY_TEMPLATES);
  if (name == "config") return std::string(g_get_user_config_dir());
  if (name == "data" || name == "localData") return std::string(g_get_user_data_dir());
  if (name == "cache") return std::string(g_get_user_cache_dir());
  if (name == "runtime") return std::string(g_get_user_runtime_dir());
  if (name == "temp") return std::string(g_get_tmp_dir());
  return std::nullopt;
}

struct AppFolder {
  std::string_view name;
  std::string_view base;
  std::string_view below;
};
// appLog is the "logs" folder inside the application's localData folder.
constexpr AppFolder kAppFolders[] = {
    {"appConfig", "config", ""}, {"appData", "data", ""},       {"appLocalData", "localData", ""},
    {"appCache", "cache", ""},   {"appLog", "localData", "logs"},
};

bool is_base_name(std::string_view name) {
  for (std::string_view known : {"home", "desktop", "document", "download", "picture", "audio", "video", "public",
                                 "template", "config", "data", "localData", "cache", "runtime", "temp"})
    if (name == known) return true;
  return false;
}

}  // namespace

std::string normalize(std::string_view path) {
  const bool absolute = is_absolute(path);
  const bool trailing = path.size() > 1 && path.ends_with('/');
  std::vector<std::string_view> kept;
  for (auto part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // ".." removes a real segment. At the root of an absolute path it is dropped ("/.." gives
      // "/"). In a relative path with nothing to remove it is kept: "../a/../.." gives "../..".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // For example, "a/.." gives ".", "a/../" gives "./", and "/.." gives "/".
  if (out.empty()) return absolute ? "/" : trailing ? "./" : ".";
  if (trailing && out != "/") out += '/';
  return out;
}

std::string join(const std::vector<std::string>& paths) {
  std::string joined;
  for (const auto& path : paths) {
    // Empty entries are skipped, so {"a","","b"} joins to "a/b", and a list of only empty entries
    // gives ".".
    if (path.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += path;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& paths, std::string_view cwd) {
  std::string resolved;
  bool absolute = false;
  // Walks from the last entry backwards, prepending each one, and stops after the first absolute
  // entry: {"/a","/b","c"} gives "/b/c".
  for (auto it = paths.rbegin(); it != paths.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    absolute = is_absolute(*it);
  }
  // A relative result is placed under cwd; if every entry is empty, the result is cwd itself.
  if (!absolute) resolved = resolved.empty() ? std::string(cwd) : std::string(cwd) + "/" + resolved;
  // Unlike normalize, the trailing slash is removed: {"a/"} with cwd "/x" gives "/x/a".
  return std::string(without_trailing_slashes(normalize(resolved)));
}

std::string dirname(std::string_view path) {
  path = without_trailing_slashes(path);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "/a" leaves an empty parent, so the result is "/". "a/b//c" trims "a/b/" to "a/b".
  auto parent = without_trailing_slashes(path.substr(0, slash));
  return parent.empty() ? "/" : std::string(parent);
}

std::string basename(std::string_view path, std::optional<std::string_view> ext) {
  path = without_trailing_slashes(path);
  if (path == "/") return "";
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The extension is stripped only when the name is longer than it: ("a.txt", ".txt") gives "a",
  // but (".txt", ".txt") gives ".txt".
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) name.remove_suffix(ext->size());
  return std::string(name);
}

std::string extname(std::string_view path) {
  const std::string name = basename(path);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name with no extension, so ".bashrc" gives "". A trailing dot
  // counts, so "a." gives ".".
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

std::expected<std::string, std::string> user_folder(std::string_view name, std::string_view identifier) {
  for (const auto& app : kAppFolders) {
    if (name != app.name) continue;
    auto base = base_folder(app.base);
    // A missing base folder leads to the "not defined on this system" error below, because the app
    // name counts as known.
    if (!base) break;
    std::string folder = *base + "/" + std::string(identifier);
    if (!app.below.empty()) folder += "/" + std::string(app.below);
    return folder;
  }
  // A plain base name returns its GLib folder directly, with no identifier added.
  if (auto folder = is_base_name(name) ? base_folder(name) : std::nullopt) return *folder;
  bool known = is_base_name(name);
  for (const auto& app : kAppFolders) known = known || name == app.name;
  if (!known) return std::unexpected(fmt::format("unknown folder `{}`", name));
  return std::unexpected(fmt::format("the folder `{}` is not defined on this system", name));
}

}  // namespace framework::core
