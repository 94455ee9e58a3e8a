/*
 * Serves the page files built into the executable. A lookup by path finds an entry's stored Brotli
 * bytes, which are decompressed afresh on each request, while the listing hands out the compressed
 * bytes unchanged. The content-security hashes of a page are the table's global list followed by
 * that page's own list. The table is reached through a pointer to generated constant data, so the
 * object owns nothing and the data must outlive it.
 */
#include "context/page_assets.hpp"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

// Defined by the source that the build generates from the page (embed_assets).
namespace tervalune_solmere_hub::context::generated {
const embed::EmbeddedTable& embedded_table();
}

namespace tervalune_solmere_hub::context {
namespace {

// Lets unique_ptr destroy the decoder on every return path of brotli_decompress, including the
// early failures.
struct DecoderRelease {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Only Script maps to Script; any other hash kind is taken as Style.
framework::CspHash to_framework(const embed::CspSource& source) {
  const auto kind = source.kind == embed::HashKind::Script ? framework::CspHash::Kind::Script
                                                           : framework::CspHash::Kind::Style;
  return framework::CspHash{kind, source.source};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored) {
  const std::unique_ptr<BrotliDecoderState, DecoderRelease> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  // Each round adds at least four times the input or 4,096 bytes, and after a round that ran out
  // of room the step becomes the size decoded so far. For example, 1,000 stored bytes give a
  // 4,000-byte buffer, then 8,000, then 16,000.
  std::size_t grow = std::max<std::size_t>(stored.size() * 4, 4096);
  while (true) {
    const std::size_t filled = out.size();
    out.resize(filled + grow);
    std::size_t available_out = grow;
    std::uint8_t* next_out = out.data() + filled;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    // Trims the unused tail so that out.size() counts decoded bytes only; both the next round's
    // offset and the returned vector rely on this.
    out.resize(filled + grow - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // With the buffer full, out.size() equals filled + grow, so the next step is at least the
        // whole decoded size.
        grow = std::max(grow, out.size());
        break;
      // The decoder was handed the whole input at once, so asking for more means the stream is cut
      // short.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated: all input was given
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

PageAssetTable::PageAssetTable() : PageAssetTable(generated::embedded_table()) {}

PageAssetTable::PageAssetTable(const embed::EmbeddedTable& table) : table_(&table) {}

std::optional<std::vector<std::uint8_t>> PageAssetTable::get(std::string_view path) const {
  const embed::Entry* entry = embed::find_by_path(table_->entries, table_->entry_index, path);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(entry->stored);
}

std::vector<framework::AssetEntry> PageAssetTable::entries() const {
  std::vector<framework::AssetEntry> listed;
  listed.reserve(table_->entries.size());
  for (const embed::Entry& entry : table_->entries) listed.push_back(framework::AssetEntry{entry.path, entry.stored});
  return listed;
}

std::vector<framework::CspHash> PageAssetTable::csp_hashes(std::string_view html_path) const {
  std::vector<framework::CspHash> hashes;
  for (const embed::CspSource& source : table_->global_hashes) hashes.push_back(to_framework(source));
  // A path without its own entry still receives the global hashes.
  if (const embed::PageHashes* page = embed::find_by_path(table_->page_hashes, table_->page_index, html_path)) {
    for (const embed::CspSource& source : page->hashes) hashes.push_back(to_framework(source));
  }
  return hashes;
}

// Reads the generated table directly, so it ignores any other table given to a PageAssetTable.
std::span<const std::uint8_t, 4096> default_window_icon() { return generated::embedded_table().default_icon; }

}  // namespace tervalune_solmere_hub::context
