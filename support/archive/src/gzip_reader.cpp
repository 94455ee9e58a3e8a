/*
 * Feeds zlib from a byte source that hands out pieces (slices of memory or reads of a file
 * descriptor) and gives out decompressed bytes up to 64 KiB at a time. `read` inflates until
 * output appears; at each member's end it looks two bytes ahead for the gzip magic, either
 * restarting zlib for another member or ending the stream. The first failure is kept and returned
 * by every later call. `finish` reads on to the last trailer and fails when too many bytes remain.
 */
#include "archive/gzip_reader.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace archive_read {
namespace {

constexpr std::size_t kOutputBytes = 64 * 1024;
constexpr std::size_t kFileReadBytes = 64 * 1024;
// zlib counts its input in an unsigned int: a larger artifact is handed out in parts.
constexpr std::size_t kMostAtOnce = std::size_t{1} << 30;
// zlib's window bits for a gzip wrapper (not raw deflate, not zlib).
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
constexpr std::uint8_t kMagic[2] = {0x1F, 0x8B};

Error unreadable(std::string text) { return Error{Error::Kind::Unreadable, std::move(text)}; }

}  // namespace

std::expected<std::span<const std::uint8_t>, Error> MemoryBytes::next() {
  // Pieces are at most kMostAtOnce bytes, so avail_in always fits a uInt: 3 GiB comes out as three
  // 1 GiB pieces and then an empty piece, which marks the end.
  const std::size_t count = std::min(bytes_.size() - given_, kMostAtOnce);
  const auto piece = bytes_.subspan(given_, count);
  given_ += count;
  return piece;
}

FileBytes::FileBytes(int fd) : fd_(fd), buffer_(kFileReadBytes) {}

std::expected<std::span<const std::uint8_t>, Error> FileBytes::next() {
  for (;;) {
    // Each read reuses the same buffer, so the previous piece is overwritten; end of file comes
    // out as an empty piece. An interrupted read is retried.
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(unreadable(std::generic_category().message(errno)));
    return std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(got));
  }
}

GzipReader::GzipReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)), output_(kOutputBytes) {
  // A failed setup is only recorded here and reported by the first `read`. Registering header_
  // lets zlib set header_.done, which tells a bad header from a bad body.
  initialised_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK && inflateGetHeader(&stream_, &header_) == Z_OK;
}

GzipReader::~GzipReader() {
  if (initialised_) inflateEnd(&stream_);
}

std::expected<std::span<const std::uint8_t>, Error> GzipReader::fail(Error error) {
  // Only the first error is kept, so later calls, and callers asking for the failure, see the
  // original cause.
  if (!failure_) failure_ = std::move(error);
  return std::unexpected(*failure_);
}

std::expected<std::span<const std::uint8_t>, Error> GzipReader::fail(const char* text) {
  return fail(unreadable(text));
}

bool GzipReader::input_exhausted() const { return stream_.avail_in == 0 && pending_.empty() && input_ended_; }

// zlib's next_in and avail_in are the bytes it has not taken yet; `pending_` follows them.
std::expected<void, Error> GzipReader::feed() {
  // Nothing is fetched while zlib still holds input. Bytes left pending by look_ahead are handed
  // over before the source is asked again.
  if (stream_.avail_in > 0) return {};
  if (pending_.empty() && !input_ended_) {
    auto piece = source_->next();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) input_ended_ = true;
    pending_ = *piece;
  }
  stream_.next_in = const_cast<Bytef*>(pending_.data());  // zlib only reads through it
  stream_.avail_in = static_cast<uInt>(pending_.size());
  pending_ = {};
  return {};
}

// Makes at least `count` (at most two) bytes visible ahead, unless the input ends first. The
// source may reuse a piece's memory once it is asked for the next one, so the few bytes still
// visible are carried over first.
std::expected<void, Error> GzipReader::look_ahead(std::size_t count) {
  // Example: one byte is left in zlib's input, nothing is pending, and count is 2. That byte moves
  // to carried_, zlib points at it, and the next piece becomes pending_, so two bytes are visible
  // across both. Since the loop runs only while fewer than count (at most two) bytes are visible,
  // visible never holds more than one byte.
  while (stream_.avail_in + pending_.size() < count && !input_ended_) {
    std::uint8_t visible[2] = {0, 0};
    std::size_t kept = 0;
    for (std::size_t i = 0; i < stream_.avail_in; ++i) visible[kept++] = stream_.next_in[i];
    for (std::uint8_t byte : pending_) visible[kept++] = byte;
    std::copy(visible, visible + kept, carried_);
    stream_.next_in = carried_;
    stream_.avail_in = static_cast<uInt>(kept);
    pending_ = {};
    auto piece = source_->next();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) input_ended_ = true;
    pending_ = *piece;
  }
  return {};
}

std::expected<bool, Error> GzipReader::next_member_follows() {
  if (auto seen = look_ahead(2); !seen) return std::unexpected(seen.error());
  // One byte or none left means no further member, so the stream just ends.
  if (stream_.avail_in + pending_.size() < 2) return false;
  const auto byte = [this](std::size_t i) {
    return i < stream_.avail_in ? stream_.next_in[i] : pending_[i - stream_.avail_in];
  };
  return byte(0) == kMagic[0] && byte(1) == kMagic[1];
}

std::expected<void, Error> GzipReader::check_magic() {
  auto follows = next_member_follows();
  if (!follows) return std::unexpected(follows.error());
  if (!*follows) return std::unexpected(unreadable("not gzip-compressed data"));
  return {};
}

bool GzipReader::restart() {
  header_ = gz_header{};
  // The previous member's header record is cleared so that header_.done again tracks the new
  // member.
  return inflateReset(&stream_) == Z_OK && inflateGetHeader(&stream_, &header_) == Z_OK;
}

std::expected<std::span<const std::uint8_t>, Error> GzipReader::read() {
  if (failure_) return std::unexpected(*failure_);
  if (!initialised_) return fail("cannot start the gzip decompressor");
  // Checked once, before zlib sees a byte, so data that is not gzip fails with its own message
  // instead of a header error.
  if (!magic_checked_) {
    if (auto magic = check_magic(); !magic) return fail(magic.error());
    magic_checked_ = true;
  }
  while (!ended_) {
    if (auto fed = feed(); !fed) return fail(fed.error());
    stream_.next_out = output_.data();
    stream_.avail_out = static_cast<uInt>(output_.size());
    const int status = inflate(&stream_, Z_NO_FLUSH);
    const std::size_t produced = output_.size() - stream_.avail_out;
    // At a member's end, the bytes after it decide: the gzip magic starts another member, while
    // anything else, including nothing, ends the stream and leaves those bytes unread.
    if (status == Z_STREAM_END) {
      auto follows = next_member_follows();
      if (!follows) return fail(follows.error());
      if (!*follows) {
        ended_ = true;
      } else if (!restart()) {
        return fail("cannot restart the gzip decompressor");
      }
    } else if (status == Z_BUF_ERROR) {
      // No progress was possible: more input is needed, and there is none.
      if (produced == 0 && input_exhausted()) {
        return fail(header_.done == 0 ? "damaged or incomplete gzip header" : "truncated gzip stream");
      }
    } else if (status != Z_OK) {
      // header_.done still 0 means zlib never finished parsing this member's header.
      if (header_.done == 0) return fail("damaged or incomplete gzip header");
      return fail(stream_.msg != nullptr ? stream_.msg : "damaged gzip stream");
    }
    // The span points into output_ and is overwritten by the next call. With no output, the loop
    // feeds more input and inflates again.
    if (produced > 0) return std::span<const std::uint8_t>(output_.data(), produced);
  }
  return std::span<const std::uint8_t>();
}

// Example with most_bytes 1024: chunks of 1000 and then 100 bytes bring seen to 1100 and fail.
// Going through `fail` makes later `read` calls return the same LimitExceeded error.
std::expected<void, Error> GzipReader::finish(std::uint64_t most_bytes) {
  std::uint64_t seen = 0;
  for (;;) {
    auto chunk = read();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return {};
    seen += chunk->size();
    if (seen > most_bytes) {
      const std::string text = fmt::format("more than {} bytes follow the end of the archive", most_bytes);
      return std::unexpected(fail(Error{Error::Kind::LimitExceeded, text}).error());
    }
  }
}

}  // namespace archive_read
