// A gzip stream read from a file descriptor and decompressed piece by piece. Unlike the
// archive reader's own gzip filter, it checks every member's trailer (CRC-32 and length), so
// a stream whose data was damaged is refused instead of unpacked.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zlib.h>

namespace unpack::detail {

class GzipSource {
 public:
  explicit GzipSource(int fd);
  ~GzipSource();
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // The next decompressed bytes; empty at the end of the stream. The bytes stay valid until
  // the next call.
  std::expected<std::span<const char>, std::string> read();
  // Reads the rest of the stream, so that the last trailer is checked too.
  std::expected<void, std::string> drain();
  // The first failure of read(), kept for when the caller only learns that a read failed.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // Reads more input after the bytes not yet taken; at the end of the input, sets input_ended_.
  std::expected<void, std::string> refill();
  // Reads until at least `count` bytes are at hand or the input has ended.
  std::expected<void, std::string> fill_at_least(std::size_t count);
  std::expected<std::span<const char>, std::string> fail(std::string text);

  int fd_;
  z_stream stream_{};
  bool initialised_ = false;
  bool input_ended_ = false;
  bool ended_ = false;
  std::vector<unsigned char> input_;
  std::vector<char> output_;
  std::optional<std::string> failure_;
};

}  // namespace unpack::detail
