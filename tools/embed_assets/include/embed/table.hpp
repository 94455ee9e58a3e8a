// The shape of a generated asset table: the constant data that the asset embedder writes
// into a C++ source and that the program reads in place (nothing is copied).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "embed/perfect_hash.hpp"

namespace embed {

// One page file: its absolute path ("/index.html") and its Brotli-compressed bytes.
struct Entry {
  std::string_view path;
  std::span<const std::uint8_t> stored;
};

enum class HashKind : std::uint8_t { Script, Style };

// A content-security-policy source such as 'sha256-…' (quotes included).
struct CspSource {
  HashKind kind;
  std::string_view source;
};

// The hashes that belong to one HTML page only.
struct PageHashes {
  std::string_view path;
  std::span<const CspSource> hashes;
};

inline constexpr std::size_t icon_width = 32;
inline constexpr std::size_t icon_height = 32;
inline constexpr std::size_t icon_bytes = icon_width * icon_height * 4;

struct EmbeddedTable {
  std::span<const Entry> entries;  // in slot order of entry_index
  PerfectHashIndex entry_index;
  std::span<const CspSource> global_hashes;  // apply to every page
  std::span<const PageHashes> page_hashes;   // in slot order of page_index
  PerfectHashIndex page_index;
  // 32 × 32 pixels, 8-bit RGBA, rows top to bottom, colours not premultiplied.
  std::span<const std::uint8_t, icon_bytes> default_icon;
};

// The item whose path equals `path`: one hash, then one comparison with the single
// candidate. Items must be stored in the slot order of `index`.
template <class Item>
constexpr const Item* find_by_path(std::span<const Item> items, const PerfectHashIndex& index,
                                   std::string_view path) noexcept {
  const auto slot = candidate_slot(index, path);
  if (!slot || *slot >= items.size()) return nullptr;
  const Item& candidate = items[*slot];
  return candidate.path == path ? &candidate : nullptr;
}

}  // namespace embed
