// The page files embedded in the executable, and the rules by which the window is served
// from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

struct CspHash {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view source;  // a policy source such as 'sha256-…'
};

struct AssetEntry {
  std::string_view path;                 // absolute, e.g. "/index.html"
  std::span<const std::uint8_t> stored;  // the stored (compressed) bytes
};

// What the framework needs of an embedded asset table.
class Assets {
 public:
  virtual ~Assets() = default;
  virtual void setup() {}
  // The decompressed bytes of the entry whose path equals `path`, or nothing.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
  // Every entry with its stored bytes, in the table's order.
  virtual std::vector<AssetEntry> entries() const = 0;
  // The hashes that apply to every page, then the page's own.
  virtual std::vector<CspHash> csp_hashes(std::string_view html_path) const = 0;
};

struct ServedAsset {
  std::string path;  // the table path that answered
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
};

// Serves one request path: no path or "/" means index.html; a path not in the table is
// tried as path + ".html", then path + "/index.html", then falls back to index.html (with a
// DEBUG line). Nothing when even index.html is missing.
std::optional<ServedAsset> serve_asset(const Assets& assets, std::string_view request_path);

// The media type sent with a served file, from its extension.
std::string mime_type_for(std::string_view path);

}  // namespace framework
