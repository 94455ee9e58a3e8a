// Reading tar archives, plain and gzip-compressed, entry by entry, within the caps.
#include <gtest/gtest.h>

#include <archive/tar.hpp>

#include "archive_fixtures.hpp"
#include "files.hpp"
#include "tool_archives.hpp"

namespace {

using archive_read::Compression;
using archive_read::EntryType;
using archive_read::Error;
using archive_read::Limits;
using archive_read::TarEntry;
using archive_read::TarReader;
using namespace test_support;

// Plain copy of one entry's fields plus its contents as text, so that whole listings compare with
// == against kExpected and print through operator<< when they differ.
struct Listed {
  std::string path;
  EntryType type;
  std::uint64_t size;
  std::optional<std::string> link_target;
  std::string contents;
  friend bool operator==(const Listed&, const Listed&) = default;
};

// Prints the length of the contents rather than the bytes, so a failure involving the
// 180-character name or binary contents stays readable; the type is printed as its underlying
// integer.
std::ostream& operator<<(std::ostream& out, const Listed& entry) {
  return out << entry.path << " type " << static_cast<int>(entry.type) << " size " << entry.size << " link "
             << entry.link_target.value_or("-") << " contents " << entry.contents.size() << " bytes";
}

// Every entry with its contents, or the first error.
std::expected<std::vector<Listed>, Error> read_all(const Bytes& archive, Compression compression, Limits limits = {}) {
  // Calls next and then read_contents for each entry, in that order. When next yields an empty
  // optional, the archive has ended, and the entries gathered so far are returned.
  auto reader = TarReader::open(archive, compression, limits);
  if (!reader) return std::unexpected(reader.error());
  std::vector<Listed> listed;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return listed;
    auto contents = reader->read_contents();
    if (!contents) return std::unexpected(contents.error());
    listed.push_back(Listed{(*entry)->path, (*entry)->type, (*entry)->size, (*entry)->link_target,
                            std::string(contents->begin(), contents->end())});
  }
}

// Covers each entry type, an empty file, a path longer than the 100-byte name field of a ustar
// header (180 + 14 = 194 bytes), and names with and without valid UTF-8.
const std::vector<ArchiveMember> kMembers = {
    folder_entry("Quennet.app/"),
    file_entry("Quennet.app/Contents/Info.plist", "<plist/>"),
    symlink_entry("Quennet.app/Current", "Contents"),
    hardlink_entry("Quennet.app/Copy.plist", "Quennet.app/Contents/Info.plist"),
    file_entry("empty", ""),
    file_entry(std::string(180, 'n') + "/long-name.msi", "long"),
    file_entry("caf\xC3\xA9.app", "utf-8 name"),
    file_entry("bad\xFF.rpm", "not utf-8"),
};

// Directory, symlink and hardlink entries report size 0 and empty contents, and only the two link
// types carry a link target.
const std::vector<Listed> kExpected = {
    {"Quennet.app/", EntryType::Directory, 0, std::nullopt, ""},
    {"Quennet.app/Contents/Info.plist", EntryType::Regular, 8, std::nullopt, "<plist/>"},
    {"Quennet.app/Current", EntryType::Symlink, 0, "Contents", ""},
    {"Quennet.app/Copy.plist", EntryType::Hardlink, 0, "Quennet.app/Contents/Info.plist", ""},
    {"empty", EntryType::Regular, 0, std::nullopt, ""},
    {std::string(180, 'n') + "/long-name.msi", EntryType::Regular, 4, std::nullopt, "long"},
    {"caf\xC3\xA9.app", EntryType::Regular, 10, std::nullopt, "utf-8 name"},
    {"bad\xFF.rpm", EntryType::Regular, 9, std::nullopt, "not utf-8"},
};

TEST(TarReader, GivesEveryEntryInOrderWithItsContents) {
  // The same members must read identically whether the tar is plain or wrapped in gzip.
  auto plain = read_all(tar_archive(kMembers), Compression::None);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, kExpected);
  auto compressed = read_all(tar_gz_archive(kMembers), Compression::Gzip);
  ASSERT_TRUE(compressed) << compressed.error().message;
  EXPECT_EQ(*compressed, kExpected);
}

// Reading only lists names: paths that would be unsafe to unpack come back as stored.
TEST(TarReader, GivesHostileNamesAsStored) {
  // Parent steps, an absolute path, backslash separators, a dot step and a doubled leading slash
  // must all reach the caller unaltered.
  const std::vector<std::string> names = {"../up.exe", "/abs/x.msi", "a\\..\\b.deb", "./x/../../y", "//twice"};
  std::vector<ArchiveMember> members;
  for (const auto& name : names) members.push_back(file_entry(name, "x"));
  members.push_back(symlink_entry("link", "/etc/passwd"));
  auto listed = read_all(tar_gz_archive(members), Compression::Gzip);
  ASSERT_TRUE(listed) << listed.error().message;
  // The extra entry is the symlink appended after the names.
  ASSERT_EQ(listed->size(), names.size() + 1);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ((*listed)[i].path, names[i]);
  EXPECT_EQ(listed->back().link_target, "/etc/passwd");
}

TEST(TarReader, SkipsContentsThatAreNotRead) {
  // 64 MiB of data walked past under a cap of 64 KiB: only names are held.
  const Bytes archive = tar_gz_archive({zero_file_entry("big.bin", 64 << 20), file_entry("after.msi", "tail")});
  // The cap of 65,536 bytes is far below the 67,108,864-byte entry, so stepping over that entry's
  // data must not count toward max_bytes.
  auto reader = TarReader::open(archive, Compression::Gzip, Limits{.max_bytes = 64 << 10, .max_entries = 10});
  ASSERT_TRUE(reader) << reader.error().message;
  auto first = reader->next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size, 64u << 20);
  auto second = reader->next();
  ASSERT_TRUE(second && *second) << (second ? "end" : second.error().message);
  EXPECT_EQ((*second)->path, "after.msi");
  // Only the 4 bytes of after.msi are read, well within the cap.
  auto contents = reader->read_contents();
  ASSERT_TRUE(contents);
  EXPECT_EQ(*contents, bytes_of("tail"));
}

TEST(TarReader, StopsAtTheEntryCap) {
  std::vector<ArchiveMember> members;
  for (int i = 0; i < 50; ++i) members.push_back(file_entry("f" + std::to_string(i), ""));
  const Bytes archive = tar_gz_archive(members);
  // The entry cap is inclusive: exactly 50 entries pass, the same archive fails under 49, and the
  // message names the cap.
  EXPECT_TRUE(read_all(archive, Compression::Gzip, Limits{.max_bytes = 1 << 20, .max_entries = 50}));
  auto refused = read_all(archive, Compression::Gzip, Limits{.max_bytes = 1 << 20, .max_entries = 49});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::LimitExceeded);
  EXPECT_EQ(refused.error().message, "archive has more than 49 entries");
}

TEST(TarReader, StopsAtTheByteCap) {
  const Bytes archive =
      tar_gz_archive({file_entry("a", std::string(1000, 'a')), file_entry("b", std::string(1000, 'b'))});
  // 2000 bytes of contents; the names are handed out one at a time and not counted.
  EXPECT_TRUE(read_all(archive, Compression::Gzip, Limits{.max_bytes = 2000, .max_entries = 10}));
  // Each entry alone is 1000 bytes, under 1999, so this refusal shows that the cap counts contents
  // summed across entries: 1000 + 1000 = 2000 > 1999.
  auto refused = read_all(archive, Compression::Gzip, Limits{.max_bytes = 1999, .max_entries = 10});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::LimitExceeded);
}

// A header that announces 4 GiB of data, followed by none: refused before anything is read
// or reserved, while walking past it only ends in a truncation error.
TEST(TarReader, RefusesAnAnnouncedSizePastTheCapBeforeReading) {
  // 4 << 30 is 4,294,967,296 bytes; only the header is compressed, with no data behind it.
  const Bytes archive = gzip(ustar_header("huge.msi", std::uint64_t{4} << 30));
  auto reader = TarReader::open(archive, Compression::Gzip);
  ASSERT_TRUE(reader) << reader.error().message;
  auto entry = reader->next();
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->size, std::uint64_t{4} << 30);
  // No Limits are passed to open, so the default cap applies; the message shows it as
  // 1,073,741,824 bytes, a quarter of the announced size.
  auto contents = reader->read_contents();
  ASSERT_FALSE(contents);
  EXPECT_EQ(contents.error().kind, Error::Kind::LimitExceeded);
  EXPECT_EQ(contents.error().message, "archive data read into memory exceeds the limit of 1073741824 bytes");
}

TEST(TarReader, ReadsContentsOncePerEntry) {
  const Bytes archive = tar_archive({file_entry("a", "x")});
  auto reader = TarReader::open(archive, Compression::None);
  ASSERT_TRUE(reader);
  // read_contents needs a current entry from next, so it reports an error before the first entry
  // and again once that entry's contents were taken.
  EXPECT_FALSE(reader->read_contents()) << "before the first entry";
  auto entry = reader->next();
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_TRUE(reader->read_contents());
  EXPECT_FALSE(reader->read_contents());
}

// One damaged input: a label for failure output, its bytes, and the compression it is read with.
struct Damaged {
  const char* name;
  Bytes bytes;
  Compression compression;
};

// Archives made by tar and gzip, in several gzip members: every entry of every member is
// read, as `tar -tzf` lists them, with its contents.
TEST(TarReader, ReadsEveryMemberOfAnArchiveMadeByTarAndGzip) {
  // Each vector is handed to multi_member_tar_gz as the starts of the gzip members; the values lie
  // just below, on, or just past multiples of 65,536, besides an early start at 300.
  for (const std::vector<std::uint64_t>& starts :
       {std::vector<std::uint64_t>{300}, {65535}, {65536}, {300, 65535}, {65535, 131071}}) {
    // A fresh folder per round, under which made.file and made.source are placed.
    TempFolder temp;
    const auto made = multi_member_tar_gz(temp.path(), starts);
    const std::string file = read_file(made.file);
    const Bytes bytes(file.begin(), file.end());
    auto listed = read_all(bytes, Compression::Gzip);
    ASSERT_TRUE(listed) << listed.error().message;
    std::vector<std::string> paths;
    for (const Listed& entry : *listed) {
      paths.push_back(entry.path);
      if (entry.type == EntryType::Regular) {
        // Contents are checked only for regular files, against the source file the archive was
        // made from.
        EXPECT_TRUE(entry.contents == read_file(made.source / entry.path)) << entry.path << " differs";
      }
    }
    // The paths must equal the external tool's listing, in the same order.
    EXPECT_EQ(paths, tar_listing(made.file)) << "members from " << starts.front();
  }
}

TEST(TarReader, FailsOnDamagedOrForeignData) {
  const Bytes good = tar_gz_archive({file_entry("a.msi", std::string(100'000, 'a')), file_entry("b.msi", "b")});
  // Keeps the first half of the compressed stream, so the gzip stream ends early.
  Bytes truncated_gzip(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes bad_checksum = tar_archive({file_entry("a.msi", "a"), file_entry("b.msi", "b")});
  // The first entry takes a 512-byte header plus its one byte of contents padded to a 512-byte
  // block, so the second header starts at 1024; 148 is the checksum field's offset within a ustar
  // header.
  bad_checksum[1024 + 148] ^= 0x01;  // the second header's checksum field
  Bytes truncated_tar = tar_archive({file_entry("a.msi", std::string(5000, 'a'))});
  // The 5000-byte entry needs 512 + 5120 bytes, so cutting at 2048 leaves only 1536 bytes of its
  // data.
  truncated_tar.resize(2048);
  Bytes corrupted_gzip = good;
  // Inverts 30 bytes starting at offset 30, past the 10-byte fixed part of the gzip header.
  for (std::size_t i = 30; i < 60; ++i) corrupted_gzip[i] = static_cast<std::uint8_t>(~corrupted_gzip[i]);
  const std::vector<Damaged> cases = {
      {"truncated gzip stream", truncated_gzip, Compression::Gzip},
      {"corrupted gzip stream", corrupted_gzip, Compression::Gzip},
      {"header with a wrong checksum", gzip(bad_checksum), Compression::Gzip},
      {"tar cut inside an entry", gzip(truncated_tar), Compression::Gzip},
      {"gzip of text", gzip(bytes_of("this is no tar archive at all")), Compression::Gzip},
      {"gzip of nothing", gzip({}), Compression::Gzip},
      {"not gzip", tar_archive({file_entry("a", "a")}), Compression::Gzip},
      {"zip read as tar", zip_archive({file_entry("a", "a")}), Compression::None},
  };
  // Every case must come back as Unreadable with a non-empty message, never as a limit error and
  // never as a successful listing.
  for (const auto& c : cases) {
    auto result = read_all(c.bytes, c.compression);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, Error::Kind::Unreadable) << c.name;
    EXPECT_FALSE(result.error().message.empty()) << c.name;
  }
}

}  // namespace
