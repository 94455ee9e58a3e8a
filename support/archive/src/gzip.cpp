#include "archive/gzip.hpp"

#include "gzip_stream.hpp"
#include "handle.hpp"

namespace archive_read {

std::expected<std::vector<std::uint8_t>, Error> gunzip(std::span<const std::uint8_t> compressed, const Limits& limits) {
  if (compressed.size() < 2 || compressed[0] != 0x1F || compressed[1] != 0x8B) {
    return std::unexpected(Error{Error::Kind::Unreadable, "not gzip-compressed data"});
  }
  detail::GzipStream stream(compressed);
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
