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
    auto piece = stream.read();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return out;
    if (auto taken = budget.take(piece->size()); !taken) return std::unexpected(taken.error());
    out.insert(out.end(), piece->begin(), piece->end());
  }
}

}  // namespace archive_read
