// The one gzip member reader over its sources: the artifact in memory (inspection), a file
// (the unpacker) and a source that hands out one byte at a time and reuses its memory, so that
// every member boundary, magic and header falls across the end of a piece.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <archive/gzip_reader.hpp>
#include <functional>
#include <memory>
#include <string>

#include "files.hpp"

namespace {

using archive_read::ByteSource;
using archive_read::Error;
using archive_read::FileBytes;
using archive_read::GzipReader;
using archive_read::MemoryBytes;
using Bytes = std::vector<std::uint8_t>;
using test_support::TempFolder;

struct Header {
  std::string name;
  std::string comment;
  std::string extra;
  bool header_crc = false;
};

// One gzip member of `data`, made by zlib, with the header fields given.
Bytes member(std::string_view data, const Header& fields = {}) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string name = fields.name, comment = fields.comment, extra = fields.extra;
  gz_header header{};
  header.name = name.empty() ? nullptr : reinterpret_cast<Bytef*>(name.data());
  header.comment = comment.empty() ? nullptr : reinterpret_cast<Bytef*>(comment.data());
  header.extra = extra.empty() ? nullptr : reinterpret_cast<Bytef*>(extra.data());
  header.extra_len = static_cast<uInt>(extra.size());
  header.hcrc = fields.header_crc ? 1 : 0;
  EXPECT_EQ(deflateSetHeader(&stream, &header), Z_OK);
  Bytes out(deflateBound(&stream, data.size()) + name.size() + comment.size() + extra.size() + 64);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

Bytes first(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

Bytes flipped(Bytes bytes, std::size_t from_end) {
  bytes[bytes.size() - from_end] ^= 0x01;
  return bytes;
}

std::string counting_text(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7919 % 26));
  return out;
}

// One byte per call, always in the same one-byte buffer: a reader that kept a pointer into an
// earlier piece would read the wrong byte.
class OneByteAtATime final : public ByteSource {
 public:
  explicit OneByteAtATime(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::span<const std::uint8_t>, Error> next() override {
    if (given_ == bytes_.size()) return std::span<const std::uint8_t>();
    buffer_ = bytes_[given_++];
    return std::span<const std::uint8_t>(&buffer_, 1);
  }

 private:
  Bytes bytes_;
  std::size_t given_ = 0;
  std::uint8_t buffer_ = 0;
};

struct Outcome {
  bool ok = false;
  std::string data;     // everything read, when the stream was read whole
  std::string message;  // the failure's text otherwise
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return outcome.ok ? out << "read " << outcome.data.size() << " bytes" : out << "failed: " << outcome.message;
}

Outcome read_whole(GzipReader& reader) {
  Outcome outcome;
  for (;;) {
    auto chunk = reader.read();
    if (!chunk) return Outcome{false, {}, chunk.error().message};
    if (chunk->empty()) break;
    outcome.data.append(chunk->begin(), chunk->end());
  }
  outcome.ok = true;
  return outcome;
}

Outcome from_memory(const Bytes& bytes) {
  GzipReader reader(std::make_unique<MemoryBytes>(bytes));
  return read_whole(reader);
}

Outcome from_file(const Bytes& bytes) {
  TempFolder temp;
  test_support::write_file(temp.path() / "stream.gz", std::string(bytes.begin(), bytes.end()));
  const int fd = ::open((temp.path() / "stream.gz").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  GzipReader reader(std::make_unique<FileBytes>(fd));
  Outcome outcome = read_whole(reader);
  ::close(fd);
  return outcome;
}

Outcome one_byte_at_a_time(const Bytes& bytes) {
  GzipReader reader(std::make_unique<OneByteAtATime>(bytes));
  return read_whole(reader);
}

struct EdgeCase {
  const char* name;
  Bytes stream;
  Outcome expected;
};

Outcome read_as(std::string data) { return Outcome{true, std::move(data), {}}; }
Outcome refused(std::string message) { return Outcome{false, {}, std::move(message)}; }

std::vector<EdgeCase> edge_cases() {
  const std::string big = counting_text(300'000);  // more than one piece of the file source
  const Bytes big_member = member(big);
  // An extra field of one subfield: its id "xy", its length 2, its data "ab".
  const Bytes named = member(
      "named",
      {.name = "Quennet.app.tar", .comment = "a comment", .extra = std::string("xy\2\0ab", 6), .header_crc = true});
  return {
      {"one member", member("hello"), read_as("hello")},
      {"a big member", big_member, read_as(big)},
      {"several members", join({member("first "), member("second"), member("!")}), read_as("first second!")},
      {"empty members first, between and last", join({member(""), member("a"), member(""), member("b"), member("")}),
       read_as("ab")},
      {"nothing but an empty member", member(""), read_as("")},
      {"a header with name, comment, extra field and header checksum", join({named, member(" and more")}),
       read_as("named and more")},
      {"trailing zeros", join({member("a"), Bytes(4096, 0)}), read_as("a")},
      {"trailing garbage", join({member("a"), text("garbage after the stream")}), read_as("a")},
      {"a lone first magic byte at the end", join({member("a"), Bytes{0x1F}}), read_as("a")},
      {"magic then no member", join({member("a"), Bytes{0x1F, 0x8B}}), refused("damaged or incomplete gzip header")},
      {"magic then garbage", join({member("a"), Bytes{0x1F, 0x8B, 'x', 'y', 'z'}}),
       refused("damaged or incomplete gzip header")},
      {"member cut in its header", first(named, 12), refused("damaged or incomplete gzip header")},
      {"member cut in its data", first(big_member, big_member.size() / 2), refused("truncated gzip stream")},
      {"member cut in its trailer", first(big_member, big_member.size() - 3), refused("truncated gzip stream")},
      {"second member cut short", join({member("a"), first(member("bcd"), 15)}), refused("truncated gzip stream")},
      {"bad CRC-32", flipped(member("hello"), 8), refused("incorrect data check")},
      {"bad length", flipped(member("hello"), 1), refused("incorrect length check")},
      {"bad CRC-32 in a later member", join({member("a"), flipped(member("b"), 5)}), refused("incorrect data check")},
      {"bad header checksum",
       [&] {
         Bytes damaged = named;
         damaged[10 + 2 + 6 + 16 + 10] ^= 0x01;  // the header's CRC-16, after extra, name and comment
         return damaged;
       }(),
       refused("damaged or incomplete gzip header")},
      {"not gzip", text("just text"), refused("not gzip-compressed data")},
      {"empty", {}, refused("not gzip-compressed data")},
      {"one byte", Bytes{0x1F}, refused("not gzip-compressed data")},
  };
}

TEST(GzipReader, GivesTheSameVerdictAndBytesFromEverySource) {
  for (const EdgeCase& c : edge_cases()) {
    EXPECT_EQ(from_memory(c.stream), c.expected) << c.name << ", from memory";
    EXPECT_EQ(from_file(c.stream), c.expected) << c.name << ", from a file";
    EXPECT_EQ(one_byte_at_a_time(c.stream), c.expected) << c.name << ", one byte at a time";
  }
}

// Compressed zeros for ever, after a gzip header and `prefix`, a little at a time; counts the
// zeros it has compressed so far.
class EndlessZeros final : public ByteSource {
 public:
  explicit EndlessZeros(std::string prefix) : prefix_(std::move(prefix)), zeros_(64 * 1024, 0), out_(64 * 1024) {
    deflateInit2(&stream_, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  }
  ~EndlessZeros() override { deflateEnd(&stream_); }
  std::expected<std::span<const std::uint8_t>, Error> next() override {
    if (!prefix_sent_) {
      prefix_sent_ = true;
      return compress(reinterpret_cast<const Bytef*>(prefix_.data()), prefix_.size());
    }
    zeros_given_ += zeros_.size();
    return compress(zeros_.data(), zeros_.size());
  }
  std::uint64_t zeros_given() const { return zeros_given_; }

 private:
  // A sync flush after every piece, so that each piece holds what was given so far.
  std::span<const std::uint8_t> compress(const Bytef* data, std::size_t size) {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    stream_.next_out = out_.data();
    stream_.avail_out = static_cast<uInt>(out_.size());
    deflate(&stream_, Z_SYNC_FLUSH);
    return std::span<const std::uint8_t>(out_.data(), out_.size() - stream_.avail_out);
  }

  std::string prefix_;
  bool prefix_sent_ = false;
  Bytes zeros_;
  Bytes out_;
  z_stream stream_{};
  std::uint64_t zeros_given_ = 0;
};

// What follows the end of an archive is read only within its allowance, even from a source
// that never ends: the reader stops at once past it, having asked for little more.
TEST(GzipReader, ReadsNoMoreThanItsAllowanceAfterTheEnd) {
  constexpr std::uint64_t kAllowance = std::uint64_t{1} << 20;
  auto source = std::make_unique<EndlessZeros>("the archive");
  const EndlessZeros& endless = *source;
  GzipReader reader(std::move(source));
  std::string archive;
  while (archive.size() < 11) {
    auto chunk = reader.read();
    ASSERT_TRUE(chunk && !chunk->empty());
    archive.append(chunk->begin(), chunk->end());
  }
  ASSERT_EQ(archive.substr(0, 11), "the archive");
  auto finished = reader.finish(kAllowance);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind, Error::Kind::LimitExceeded);
  EXPECT_EQ(finished.error().message, "more than 1048576 bytes follow the end of the archive");
  EXPECT_LE(endless.zeros_given(), kAllowance + 256 * 1024) << "read on after its allowance";
  EXPECT_FALSE(reader.read()) << "a reader that went past its allowance reads no further";
}

TEST(GzipReader, FinishesAStreamWhoseRestIsWithinTheAllowance) {
  const Bytes stream = join({member("archive"), member(std::string(4096, '\0')), member("")});
  for (std::uint64_t allowance : {std::uint64_t{4096}, std::uint64_t{1} << 20}) {
    GzipReader reader(std::make_unique<MemoryBytes>(stream));
    auto head = reader.read();
    ASSERT_TRUE(head);
    ASSERT_EQ(std::string(head->begin(), head->end()), "archive");
    EXPECT_TRUE(reader.finish(allowance)) << allowance;
  }
  GzipReader short_of_it(std::make_unique<MemoryBytes>(stream));
  ASSERT_TRUE(short_of_it.read());
  auto refused = short_of_it.finish(4095);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "more than 4095 bytes follow the end of the archive");
}

// The rest is still checked: a damaged trailer within the allowance fails.
TEST(GzipReader, FinishingChecksTheLastTrailer) {
  const Bytes stream = join({member("archive"), flipped(member(std::string(100, '\0')), 8)});
  GzipReader reader(std::make_unique<MemoryBytes>(stream));
  ASSERT_TRUE(reader.read());
  auto finished = reader.finish(1 << 20);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, "incorrect data check");
}

}  // namespace
