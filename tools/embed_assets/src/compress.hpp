// Brotli compression of the stored page files.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "outcome.hpp"

namespace embed::tool {

// Brotli (RFC 7932) at the highest quality, 4 MiB window.
Outcome<std::vector<std::uint8_t>> brotli_compress(std::span<const std::uint8_t> bytes);

}  // namespace embed::tool
