// Decompressing gzip streams held in memory, within the byte cap.
#include <gtest/gtest.h>

#include <archive/gzip.hpp>

#include "archive_fixtures.hpp"

namespace {

using archive_read::Error;
using archive_read::gunzip;
using archive_read::Limits;
using test_support::Bytes;
using test_support::bytes_of;
using test_support::gzip;

// Position-dependent bytes, so a misplaced or wrong output byte shows up. For i = 1, 7919 >> 3 is
// 989, whose low byte is 0xDD.
Bytes counting_bytes(std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  return bytes;
}

TEST(Gunzip, GivesBackWhatWasCompressed) {
  // Each original must come back byte for byte, from the empty input up to 3 MiB.
  for (const Bytes& original : {Bytes{}, bytes_of("x"), bytes_of("hello, archive"), counting_bytes(3 << 20)}) {
    auto result = gunzip(gzip(original));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, original) << original.size() << " bytes";
  }
}

TEST(Gunzip, ReadsConcatenatedMembersOneAfterTheOther) {
  Bytes stream = gzip(bytes_of("first "));
  const Bytes second = gzip(bytes_of("second"));
  stream.insert(stream.end(), second.begin(), second.end());
  auto result = gunzip(stream);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, bytes_of("first second"));
}

// A stream of 64 MiB of zeros packs into about 64 KiB: with a cap of 1 MiB only the cap is
// ever held, and exactly the cap still passes.
TEST(Gunzip, StopsAtTheByteCap) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const Bytes bomb = gzip({}, 64 * kMiB);
  ASSERT_LT(bomb.size(), 128 * 1024u);
  // The cap counts decompressed bytes, so a small input that expands to 64 MiB still fails with
  // LimitExceeded under a 1 MiB cap.
  auto refused = gunzip(bomb, Limits{.max_bytes = kMiB, .max_entries = 10});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::LimitExceeded);
  EXPECT_EQ(refused.error().message, "archive data read into memory exceeds the limit of 1048576 bytes");

  const Bytes exact = gzip({}, kMiB);
  EXPECT_TRUE(gunzip(exact, Limits{.max_bytes = kMiB, .max_entries = 10}));
  // The cap is inclusive: exactly 1 MiB of output passes a 1 MiB cap but fails one byte below it.
  auto one_short = gunzip(exact, Limits{.max_bytes = kMiB - 1, .max_entries = 10});
  ASSERT_FALSE(one_short);
  EXPECT_EQ(one_short.error().kind, Error::Kind::LimitExceeded);
}

struct BadStream {
  const char* name;
  Bytes bytes;
  const char* message;  // nullptr: libarchive's text, whatever it is
};

TEST(Gunzip, RefusesWhatIsNotAWholeGzipStream) {
  const Bytes good = gzip(counting_bytes(200'000));
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes corrupted = good;
  // Flipping bits from byte 20 to 119 leaves the opening magic intact, so the damage is met inside
  // the compressed data rather than at the start.
  for (std::size_t i = 20; i < 120; ++i) corrupted[i] ^= 0x5A;
  const std::vector<BadStream> cases = {
      {"empty", {}, "not gzip-compressed data"},
      {"one byte", {0x1F}, "not gzip-compressed data"},
      {"plain text", bytes_of("just text"), "not gzip-compressed data"},
      {"magic only", {0x1F, 0x8B}, nullptr},
      {"truncated", truncated, nullptr},
      {"corrupted deflate data", corrupted, nullptr},
  };
  for (const auto& c : cases) {
    auto result = gunzip(c.bytes);
    ASSERT_FALSE(result) << c.name;
    // Every bad stream fails as Unreadable, never as a limit error, and always with some text.
    // Only the cases with a fixed message are compared word for word.
    EXPECT_EQ(result.error().kind, Error::Kind::Unreadable) << c.name;
    EXPECT_FALSE(result.error().message.empty()) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
}

}  // namespace
