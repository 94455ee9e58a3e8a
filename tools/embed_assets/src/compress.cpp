/*
 * Compresses a byte span with Brotli at highest quality into one vector sized to the encoder's
 * worst-case bound, returning the trimmed bytes or a Failure.
 */
#include "compress.hpp"

#include <brotli/encode.h>

namespace embed::tool {

Outcome<std::vector<std::uint8_t>> brotli_compress(std::span<const std::uint8_t> bytes) {
  std::size_t capacity = BrotliEncoderMaxCompressedSize(bytes.size());
  if (capacity == 0) capacity = bytes.size() + 1024;  // the bound is not defined for tiny inputs
  std::vector<std::uint8_t> out(capacity);
  // The encoder reads this as the buffer's capacity and overwrites it with the bytes actually
  // written, which the resize below keeps.
  std::size_t written = out.size();
  const BROTLI_BOOL done = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                                 bytes.size(), bytes.data(), &written, out.data());
  if (done != BROTLI_TRUE) return std::unexpected(Failure{"Brotli compression failed"});
  out.resize(written);
  return out;
}

}  // namespace embed::tool
