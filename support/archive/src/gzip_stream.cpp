#include "gzip_stream.hpp"

#include <algorithm>
#include <climits>

namespace archive_read::detail {
namespace {

constexpr std::size_t kOutputBytes = 64 * 1024;
// zlib counts its input in an unsigned int: a larger artifact is fed in parts.
constexpr std::size_t kMostFedAtOnce = std::size_t{1} << 30;
// zlib's window bits for a gzip wrapper (not raw deflate, not zlib).
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

}  // namespace

GzipStream::GzipStream(std::span<const std::uint8_t> compressed) : input_(compressed), output_(kOutputBytes) {
  initialised_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK && inflateGetHeader(&stream_, &header_) == Z_OK;
}

GzipStream::~GzipStream() {
  if (initialised_) inflateEnd(&stream_);
}

std::expected<std::span<const std::uint8_t>, Error> GzipStream::fail(const char* text) {
  if (!failure_) failure_ = Error{Error::Kind::Unreadable, text};
  return std::unexpected(*failure_);
}

// zlib's next_in always points into input_, just behind what it has not taken yet.
std::size_t GzipStream::position() const { return fed_ - stream_.avail_in; }

std::size_t GzipStream::unread() const { return input_.size() - position(); }

void GzipStream::feed() {
  if (stream_.avail_in > 0 || fed_ == input_.size()) return;
  const std::size_t count = std::min(input_.size() - fed_, kMostFedAtOnce);
  stream_.next_in = const_cast<Bytef*>(input_.data() + fed_);  // zlib only reads through it
  stream_.avail_in = static_cast<uInt>(count);
  fed_ += count;
}

bool GzipStream::next_member_follows() const {
  return unread() >= 2 && input_[position()] == 0x1F && input_[position() + 1] == 0x8B;
}

bool GzipStream::restart() {
  header_ = gz_header{};
  return inflateReset(&stream_) == Z_OK && inflateGetHeader(&stream_, &header_) == Z_OK;
}

std::expected<std::span<const std::uint8_t>, Error> GzipStream::read() {
  if (failure_) return std::unexpected(*failure_);
  if (!initialised_) return fail("cannot start the gzip decompressor");
  while (!ended_) {
    feed();
    stream_.next_out = output_.data();
    stream_.avail_out = static_cast<uInt>(output_.size());
    const int status = inflate(&stream_, Z_NO_FLUSH);
    const std::size_t produced = output_.size() - stream_.avail_out;
    if (status == Z_STREAM_END) {
      if (next_member_follows()) {
        if (!restart()) return fail("cannot restart the gzip decompressor");
      } else {
        ended_ = true;
      }
    } else if (status == Z_BUF_ERROR) {
      // No progress was possible: more input is needed, and there is none.
      if (produced == 0 && unread() == 0) {
        return fail(header_.done == 0 ? "damaged or incomplete gzip header" : "truncated gzip stream");
      }
    } else if (status != Z_OK) {
      if (header_.done == 0) return fail("damaged or incomplete gzip header");
      return fail(stream_.msg != nullptr ? stream_.msg : "damaged gzip stream");
    }
    if (produced > 0) return std::span<const std::uint8_t>(output_.data(), produced);
  }
  return std::span<const std::uint8_t>();
}

std::expected<void, Error> GzipStream::drain() {
  for (;;) {
    auto chunk = read();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return {};
  }
}

}  // namespace archive_read::detail
