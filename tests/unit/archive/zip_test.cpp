// Reading ZIP archives held in memory through their central directory, within the caps.
#include <gtest/gtest.h>

#include <archive/zip.hpp>

#include "archive_fixtures.hpp"

namespace {

using archive_read::Error;
using archive_read::Limits;
using archive_read::ZipReader;
using namespace test_support;

// Compared field by field, including the index the reader assigns to each entry.
struct Listed {
  std::size_t index;
  std::string name;
  std::uint64_t size;
  std::string contents;
  friend bool operator==(const Listed&, const Listed&) = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& entry) {
  return out << entry.index << " " << entry.name << " size " << entry.size << " contents " << entry.contents.size();
}

// Same walk as for tar: call next until it yields no entry, reading each entry's contents right
// after it.
std::expected<std::vector<Listed>, Error> read_all(const Bytes& archive, Limits limits = {}) {
  auto reader = ZipReader::open(archive, limits);
  if (!reader) return std::unexpected(reader.error());
  std::vector<Listed> listed;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return listed;
    auto contents = reader->read_contents();
    if (!contents) return std::unexpected(contents.error());
    listed.push_back(
        Listed{(*entry)->index, (*entry)->name, (*entry)->size, std::string(contents->begin(), contents->end())});
  }
}

TEST(ZipReader, GivesEveryEntryByIndexWithItsUncompressedSizeAndContents) {
  const std::string big(300'000, 'z');
  // Entries come back numbered from 0 in archive order, folder included, with names such as
  // ../up.exe kept as stored; the size is the uncompressed one, 300,000 for the large entry.
  auto listed =
      read_all(zip_archive({folder_entry("Tool/"), file_entry("Tool/setup.msi", big), file_entry("readme", "hi"),
                            file_entry("../up.exe", "u"), file_entry("/abs.deb", "d")}));
  ASSERT_TRUE(listed) << listed.error().message;
  const std::vector<Listed> expected = {{0, "Tool/", 0, ""},
                                        {1, "Tool/setup.msi", big.size(), big},
                                        {2, "readme", 2, "hi"},
                                        {3, "../up.exe", 1, "u"},
                                        {4, "/abs.deb", 1, "d"}};
  EXPECT_EQ(*listed, expected);
}

TEST(ZipReader, ReadsAnArchiveWithoutEntries) {
  const Bytes empty = zip_archive({});
  // 22 bytes is the end-of-central-directory record alone, so this archive has no entries, yet it
  // must open and list nothing.
  ASSERT_EQ(empty.size(), 22u);
  auto listed = read_all(empty);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_TRUE(listed->empty());
}

// 64 MiB of zeros packed into a few KiB: the central directory announces the size, so the
// entry is refused before anything is decompressed; exactly the cap still passes.
TEST(ZipReader, StopsAtTheByteCap) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const Bytes bomb = zip_archive({zero_file_entry("bomb.msi", 64 * kMiB)});
  ASSERT_LT(bomb.size(), 128 * 1024u);
  // A 1 MiB cap against the 64 MiB size the central directory announces.
  auto refused = read_all(bomb, Limits{.max_bytes = kMiB, .max_entries = 10});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::LimitExceeded);

  const Bytes exact = zip_archive({zero_file_entry("x", kMiB)});  // names are not counted
  EXPECT_TRUE(read_all(exact, Limits{.max_bytes = kMiB, .max_entries = 10}));
  // Exactly 1,048,576 bytes pass under a cap of the same value and fail one byte below it, so the
  // cap is inclusive.
  EXPECT_FALSE(read_all(exact, Limits{.max_bytes = kMiB - 1, .max_entries = 10}));
}

TEST(ZipReader, StopsAtTheEntryCap) {
  std::vector<ArchiveMember> members;
  // 40 entries: a cap of 40 passes, and 39 is refused with the cap named in the message.
  for (int i = 0; i < 40; ++i) members.push_back(file_entry("f" + std::to_string(i), "x"));
  const Bytes archive = zip_archive(members);
  EXPECT_TRUE(read_all(archive, Limits{.max_bytes = 1 << 20, .max_entries = 40}));
  auto refused = read_all(archive, Limits{.max_bytes = 1 << 20, .max_entries = 39});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::LimitExceeded);
  EXPECT_EQ(refused.error().message, "archive has more than 39 entries");
}

TEST(ZipReader, FailsToOpenWhatHasNoCentralDirectory) {
  const Bytes good = zip_archive({file_entry("a.msi", "aaaa"), file_entry("b.msi", "bbbb")});
  // Drops the last 10 bytes, which fall inside the 22-byte end record, so the central directory
  // cannot be located.
  Bytes cut_end(good.begin(), good.end() - 10);
  Bytes first_half(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  // A local header signature with nothing after it, and a tar archive, also lack an end record, so
  // open itself must fail for each.
  for (const Bytes& bytes :
       {cut_end, first_half, bytes_of("PK\x03\x04 and nothing else"), tar_archive({file_entry("a", "a")})}) {
    auto reader = ZipReader::open(bytes);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind, Error::Kind::Unreadable);
    EXPECT_FALSE(reader.error().message.empty());
  }
}

TEST(ZipReader, FailsToReadDamagedContents) {
  // Data that hardly compresses, so that the middle of the archive is the entry's data.
  std::string data(100'000, '\0');
  // A fixed seed gives the same bytes on each run; each step keeps the high byte of the state.
  std::uint32_t state = 12345;
  for (char& c : data) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  Bytes archive = zip_archive({file_entry("a.msi", data)});
  const std::size_t middle = archive.size() / 2;
  // Inverts 64 bytes at the middle while the central directory at the end stays intact, so open
  // and next succeed and only read_contents fails.
  for (std::size_t i = middle; i < middle + 64; ++i) archive[i] = static_cast<std::uint8_t>(~archive[i]);
  auto reader = ZipReader::open(archive);
  ASSERT_TRUE(reader) << reader.error().message;
  auto entry = reader->next();
  ASSERT_TRUE(entry && *entry);
  auto contents = reader->read_contents();
  ASSERT_FALSE(contents);
  EXPECT_EQ(contents.error().kind, Error::Kind::Unreadable);
}

}  // namespace
