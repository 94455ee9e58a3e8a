// Decompressing a gzip stream held in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "archive/limits.hpp"

namespace archive_read {

// The decompressed bytes of `compressed`, which must start with the gzip magic 1F 8B;
// several concatenated members decompress one after the other. Fails with LimitExceeded as
// soon as the output would pass `limits.max_bytes`.
std::expected<std::vector<std::uint8_t>, Error> gunzip(std::span<const std::uint8_t> compressed,
                                                       const Limits& limits = {});

}  // namespace archive_read
