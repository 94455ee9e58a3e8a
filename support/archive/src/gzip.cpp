#include "archive/gzip.hpp"

#include "handle.hpp"

namespace archive_read {

std::expected<std::vector<std::uint8_t>, Error> gunzip(std::span<const std::uint8_t> compressed, const Limits& limits) {
  // The raw format reads the decompressed stream as one entry; the empty format answers for
  // a stream that decompresses to nothing.
  auto handle =
      detail::open_gzip_memory(compressed, {archive_read_support_format_raw, archive_read_support_format_empty});
  if (!handle) return std::unexpected(handle.error());
  detail::Budget budget(limits);
  auto entry = detail::next_header(handle->get(), budget);
  if (!entry) return std::unexpected(entry.error());
  if (*entry == nullptr) return std::vector<std::uint8_t>{};
  return detail::read_data(handle->get(), std::nullopt, budget);
}

}  // namespace archive_read
