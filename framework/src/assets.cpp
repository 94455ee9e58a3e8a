/*
 * Maps a request path to a stored asset and the MIME type it is served with. serve_asset strips
 * one leading slash and then tries three table paths in turn: the path as given, the path with
 * ".html" added, and the folder's index page. If none of these is stored, it logs a debug trace
 * and falls back to "/index.html", so unmatched routes still get the main page. try_path builds
 * each hit: it reads the bytes from Assets and looks up the MIME type by extension, ignoring case.
 */
#include "framework/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "trace/trace.hpp"

namespace framework {
namespace {

constexpr std::string_view index_html = "/index.html";

// The path is moved into the result only after get and mime_type_for have read it.
std::optional<ServedAsset> try_path(const Assets& assets, std::string path) {
  auto bytes = assets.get(path);
  if (!bytes) return std::nullopt;
  std::string mime = mime_type_for(path);
  return ServedAsset{std::move(path), std::move(*bytes), std::move(mime)};
}

// The table paths to try for a request, in order: the path itself, then as an HTML page,
// then as a folder with an index page.
std::array<std::string, 3> candidates_for(std::string_view relative) {
  const std::string base = "/" + std::string(relative);
  // The check avoids a doubled slash: both "docs/" and "docs" give "/docs/index.html".
  const std::string folder_index = relative.ends_with('/') ? base + "index.html" : base + "/index.html";
  return {base, base + ".html", folder_index};
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view extension_of(std::string_view path) {
  // Only the last segment is searched, so a dot in a folder name ("/v1.2/app") gives no extension.
  // "/a/x.tar.gz" gives "gz", and a name ending in a dot gives an empty extension.
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

struct MimeByExtension {
  std::string_view extension;
  std::string_view mime;
};

constexpr MimeByExtension mime_types[] = {
    {"html", "text/html"},         {"htm", "text/html"},
    {"js", "text/javascript"},     {"mjs", "text/javascript"},
    {"css", "text/css"},           {"json", "application/json"},
    {"map", "application/json"},   {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain"},         {"xml", "application/xml"},
    {"svg", "image/svg+xml"},      {"png", "image/png"},
    {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},          {"webp", "image/webp"},
    {"avif", "image/avif"},        {"ico", "image/vnd.microsoft.icon"},
    {"bmp", "image/bmp"},          {"woff", "font/woff"},
    {"woff2", "font/woff2"},       {"ttf", "font/ttf"},
    {"otf", "font/otf"},           {"wasm", "application/wasm"},
    {"mp3", "audio/mpeg"},         {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},          {"mp4", "video/mp4"},
    {"webm", "video/webm"},        {"pdf", "application/pdf"},
};

}  // namespace

std::string mime_type_for(std::string_view path) {
  // Lowercased so that "LOGO.PNG" matches "png". An empty or unlisted extension falls through to
  // the generic binary type below.
  const std::string extension = lowercase(extension_of(path));
  for (const MimeByExtension& known : mime_types) {
    if (known.extension == extension) return std::string(known.mime);
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const Assets& assets, std::string_view request_path) {
  std::string_view relative = request_path;
  if (relative.starts_with('/')) relative.remove_prefix(1);
  // Both "" and "/" serve the root index directly, without trying the candidates.
  if (relative.empty()) return try_path(assets, std::string(index_html));

  for (std::string& candidate : candidates_for(relative)) {
    if (auto served = try_path(assets, std::move(candidate))) return served;
  }
  TRACE_DEBUG("framework::assets", fmt::format("Asset `{}` not found; fallback to index.html", request_path));
  // Gives nullopt only when the index page itself is not stored.
  return try_path(assets, std::string(index_html));
}

}  // namespace framework
