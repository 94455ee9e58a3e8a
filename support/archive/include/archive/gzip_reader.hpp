// The one gzip member reader, over any source of compressed bytes: an artifact held in memory
// (inspection) or a file read piece by piece (the unpacker). Both go through the same rules,
// so that what inspection accepts is exactly what the unpacker unpacks:
//
// - the stream starts with a gzip member; each member's trailer (CRC-32 and length) is
//   checked, the last one's too;
// - after a member, the two bytes of gzip magic (1F 8B) start the next one, an empty member
//   included; anything else (zeros, garbage, a lone 1F) ends the stream and is not read;
// - a member cut short, in its header or its data, fails.
//
// What is handed out is plain data: no filter of libarchive's ever sees the gzip layer, so
// exactly one layer of compression is taken off.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <zlib.h>

#include "archive/limits.hpp"

namespace archive_read {

// Where the compressed bytes come from, piece by piece.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next compressed bytes; empty once the input has ended. The bytes stay valid until
  // the next call. A failure is final.
  virtual std::expected<std::span<const std::uint8_t>, Error> next() = 0;
};

// Bytes held in memory, borrowed where they lie (they must outlive the source) and handed
// out in pieces that zlib can count.
class MemoryBytes final : public ByteSource {
 public:
  explicit MemoryBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::span<const std::uint8_t>, Error> next() override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t given_ = 0;
};

// An open file read from its current position; the descriptor is borrowed. A failed read
// gives the system's text.
class FileBytes final : public ByteSource {
 public:
  explicit FileBytes(int fd);
  std::expected<std::span<const std::uint8_t>, Error> next() override;

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

class GzipReader {
 public:
  explicit GzipReader(std::unique_ptr<ByteSource> source);
  ~GzipReader();
  // zlib keeps a pointer back to the stream: the reader stays where it was made.
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // The next decompressed bytes; empty at the end of the stream. The bytes stay valid until
  // the next call. A stream that does not start with the gzip magic fails.
  std::expected<std::span<const std::uint8_t>, Error> read();

  // Reads the rest of the stream, so that the last trailer is checked too, but no more than
  // `most_bytes` of decompressed data: a stream that goes on past them fails with
  // LimitExceeded and is not read further. For what follows the end of a tar archive.
  std::expected<void, Error> finish(std::uint64_t most_bytes);

  // The first failure of read(), for when a caller in between (libarchive) only passes on
  // that a read failed.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  std::expected<std::span<const std::uint8_t>, Error> fail(Error error);
  std::expected<std::span<const std::uint8_t>, Error> fail(const char* text);
  std::expected<void, Error> check_magic();
  std::expected<void, Error> feed();
  std::expected<void, Error> look_ahead(std::size_t count);
  std::expected<bool, Error> next_member_follows();
  bool restart();
  bool input_exhausted() const;

  std::unique_ptr<ByteSource> source_;
  z_stream stream_{};
  gz_header header_{};
  bool initialised_ = false;
  bool magic_checked_ = false;
  bool input_ended_ = false;  // the source has nothing more
  bool ended_ = false;        // the last member has ended
  // A piece taken from the source but not yet given to zlib: taken early to see whether
  // another member follows.
  std::span<const std::uint8_t> pending_;
  // At most two bytes moved out of a piece before the source reuses its memory, and given
  // to zlib ahead of `pending_`.
  std::uint8_t carried_[2] = {0, 0};
  std::vector<std::uint8_t> output_;
  std::optional<Error> failure_;
};

}  // namespace archive_read
