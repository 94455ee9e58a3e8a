/*
 * Decompresses a whole in-memory gzip stream into one vector, pulling chunks from a GzipReader
 * until it gives an empty one, and charging each chunk to the byte budget before keeping it.
 */
#include "archive/gzip.hpp"

#include "archive/gzip_reader.hpp"
#include "handle.hpp"

namespace archive_read {

std::expected<std::vector<std::uint8_t>, Error> gunzip(std::span<const std::uint8_t> compressed, const Limits& limits) {
  GzipReader stream(std::make_unique<MemoryBytes>(compressed));
  detail::Budget budget(limits);
  std::vector<std::uint8_t> out;
  for (;;) {
    auto chunk = stream.read();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return out;
    if (auto taken = budget.take(chunk->size()); !taken) return std::unexpected(taken.error());
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
}

}  // namespace archive_read
