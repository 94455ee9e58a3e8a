// A gzip stream held in memory, decompressed chunk by chunk with zlib. It is the one and only
// compression layer the readers take off: what it gives is handed to libarchive as plain
// data, so libarchive never stacks filters of its own (a gzip inside the gzip is then simply
// not a tar archive), and every member's trailer (CRC-32 and length) is checked, which
// libarchive's own gzip filter does not do. Members follow one another as in the unpacker:
// after a member, two bytes of gzip magic start the next one, and anything else ends the
// stream.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <zlib.h>

#include "archive/limits.hpp"

namespace archive_read::detail {

class GzipStream {
 public:
  // The data must start with the gzip magic; it is borrowed and must outlive the stream.
  explicit GzipStream(std::span<const std::uint8_t> compressed);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The next decompressed bytes; empty at the end of the stream. The bytes stay valid until
  // the next call.
  std::expected<std::span<const std::uint8_t>, Error> read();
  // Reads the rest of the stream, so that the last trailer is checked too.
  std::expected<void, Error> drain();
  // The first failure of read(), for when libarchive only passes on that a read failed.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  std::expected<std::span<const std::uint8_t>, Error> fail(const char* text);
  void feed();
  std::size_t position() const;
  std::size_t unread() const;
  bool next_member_follows() const;
  bool restart();

  std::span<const std::uint8_t> input_;
  std::size_t fed_ = 0;  // bytes of input_ handed to zlib so far
  z_stream stream_{};
  gz_header header_{};
  bool initialised_ = false;
  bool ended_ = false;
  std::vector<std::uint8_t> output_;
  std::optional<Error> failure_;
};

}  // namespace archive_read::detail
