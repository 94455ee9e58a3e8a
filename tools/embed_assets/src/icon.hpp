// The default window icon: a 32 × 32 PNG decoded to raw RGBA.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "embed/table.hpp"
#include "outcome.hpp"

namespace embed::tool {

using IconPixels = std::array<std::uint8_t, icon_bytes>;

// Rows top to bottom, 4 bytes a pixel in the order R, G, B, A, colours not premultiplied;
// an image without alpha becomes fully opaque. Fails unless the image is 32 × 32.
Outcome<IconPixels> decode_icon(const std::filesystem::path& png);

}  // namespace embed::tool
