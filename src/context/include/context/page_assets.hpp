// The page compiled into the executable: its files (Brotli-compressed, found by a perfect
// hash over their paths), the content-security hashes, and the default window icon. All of
// it is constant data of the program; the table only refers to it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "embed/table.hpp"
#include "framework/assets.hpp"

namespace tervalune_solmere_hub::context {

class PageAssetTable : public framework::Assets {
 public:
  // The page built into this program.
  PageAssetTable();
  // Another generated table; `table` must outlive this object (generated tables are
  // constants of the program).
  explicit PageAssetTable(const embed::EmbeddedTable& table);

  // Decompressed afresh on every call; nothing when the path is not in the table or its
  // data fail to decompress.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
  // Every path with its compressed bytes, in the table's order.
  std::vector<framework::AssetEntry> entries() const override;
  // The hashes of every page, then those of `html_path` itself.
  std::vector<framework::CspHash> csp_hashes(std::string_view html_path) const override;

 private:
  const embed::EmbeddedTable* table_;
};

inline constexpr std::uint32_t default_window_icon_width = 32;
inline constexpr std::uint32_t default_window_icon_height = 32;

// The default window icon: 32 × 32 pixels, 8-bit RGBA (straight alpha), rows top to
// bottom, 4,096 bytes.
std::span<const std::uint8_t, 4096> default_window_icon();

// Brotli (RFC 7932) decompression of one stored file; nothing for data that are not a
// complete Brotli stream or that carry bytes after its end.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored);

}  // namespace tervalune_solmere_hub::context
