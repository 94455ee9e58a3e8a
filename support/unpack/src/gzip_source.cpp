#include "gzip_source.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace unpack::detail {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
// zlib's window bits for a gzip wrapper (not raw deflate, not zlib).
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

}  // namespace

GzipSource::GzipSource(int fd) : fd_(fd), input_(kBufferBytes), output_(kBufferBytes) {
  initialised_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK;
}

GzipSource::~GzipSource() {
  if (initialised_) inflateEnd(&stream_);
}

std::expected<std::span<const char>, std::string> GzipSource::fail(std::string text) {
  if (!failure_) failure_ = text;
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> GzipSource::refill() {
  // Bytes not yet taken move to the front and the read goes after them, so none is lost.
  const std::size_t kept = stream_.avail_in;
  if (kept > 0 && stream_.next_in != input_.data()) std::memmove(input_.data(), stream_.next_in, kept);
  for (;;) {
    const ssize_t got = ::read(fd_, input_.data() + kept, input_.size() - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::generic_category().message(errno));
    if (got == 0) input_ended_ = true;
    stream_.next_in = input_.data();
    stream_.avail_in = static_cast<uInt>(kept + static_cast<std::size_t>(got));
    return {};
  }
}

std::expected<void, std::string> GzipSource::fill_at_least(std::size_t count) {
  while (stream_.avail_in < count && !input_ended_) {
    if (auto filled = refill(); !filled) return filled;
  }
  return {};
}

std::expected<std::span<const char>, std::string> GzipSource::read() {
  if (failure_) return std::unexpected(*failure_);
  if (!initialised_) return fail("cannot start the gzip decompressor");
  while (!ended_) {
    if (stream_.avail_in == 0 && !input_ended_) {
      if (auto filled = refill(); !filled) return fail(filled.error());
    }
    stream_.next_out = reinterpret_cast<Bytef*>(output_.data());
    stream_.avail_out = static_cast<uInt>(output_.size());
    const int status = inflate(&stream_, Z_NO_FLUSH);
    const std::size_t produced = output_.size() - stream_.avail_out;
    if (status == Z_STREAM_END) {
      // Another member may follow; anything else after a member is not part of the stream.
      // The next member's magic may lie across the end of the buffer: only with both of its
      // bytes at hand, or with the input at its end, can the two be told apart.
      if (auto filled = fill_at_least(2); !filled) return fail(filled.error());
      if (stream_.avail_in >= 2 && stream_.next_in[0] == 0x1F && stream_.next_in[1] == 0x8B) {
        if (inflateReset(&stream_) != Z_OK) return fail("cannot restart the gzip decompressor");
      } else {
        ended_ = true;
      }
    } else if (status == Z_BUF_ERROR) {
      // No progress was possible: more input is needed, and there is none.
      if (produced == 0 && stream_.avail_in == 0 && input_ended_) return fail("truncated gzip stream");
    } else if (status != Z_OK) {
      return fail(stream_.msg != nullptr ? std::string(stream_.msg) : "damaged gzip stream");
    }
    if (produced > 0) return std::span<const char>(output_.data(), produced);
  }
  return std::span<const char>();
}

std::expected<void, std::string> GzipSource::drain() {
  for (;;) {
    auto piece = read();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return {};
  }
}

}  // namespace unpack::detail
