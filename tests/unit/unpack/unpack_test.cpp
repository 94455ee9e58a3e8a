// The unpacker over real archives: a well-formed tree comes out whole (modes, times, links),
// and every hostile archive is refused with a clear error while a sibling folder stays as it
// was.
#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_fixtures.hpp"
#include "files.hpp"
#include "tar_builder.hpp"
#include "tool_archives.hpp"
#include "unpack/tar_gz.hpp"

namespace {

namespace fs = std::filesystem;
using tar_test::Entry;
using tar_test::EntryType;
using tar_test::file;
using tar_test::folder;
using tar_test::hard_link;
using tar_test::symlink;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;
using ::testing::HasSubstr;

// The outside file's contents; expect_outside_untouched compares the file against this text after
// every archive.
constexpr const char* kVictimText = "original";

// Uses lstat, so a link is inspected itself. A failed call is recorded as a test failure naming
// the path, and a zeroed stat is returned.
struct stat lstat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A folder to unpack into beside an "outside" folder that holds one file: whatever an
// archive does, the outside folder must keep exactly that file, unchanged.
class UnpackFolders : public ::testing::Test {
 protected:
  // Runs before each test: the unpack folder must already exist, and the victim gets mode 0644
  // whatever the umask, which expect_outside_untouched later checks.
  void SetUp() override {
    fs::create_directories(destination());
    write_file(victim(), kVictimText);
    ::chmod(victim().c_str(), 0644);
  }

  // All four paths are siblings under one temporary folder, so an escape by a single ".." from the
  // unpack folder lands in outside.
  fs::path destination() const { return temp_.path() / "unpack"; }
  fs::path outside() const { return temp_.path() / "outside"; }
  fs::path victim() const { return outside() / "victim"; }
  fs::path artifact() const { return temp_.path() / "artifact.tar.gz"; }

  // TarGzFile::open takes a path, so the bytes are written to artifact first; an open failure is
  // passed on as the same error type unpack_into returns.
  std::expected<unpack::Summary, unpack::Error> unpack_bytes(const std::string& bytes, const unpack::Limits& limits = {}) {
    write_file(artifact(), bytes);
    auto opened = unpack::TarGzFile::open(artifact());
    if (!opened) return std::unexpected(opened.error());
    return opened->unpack_into(destination(), limits);
  }

  void expect_outside_untouched() const {
    std::vector<fs::path> outside_items;
    // A recursive listing of outside catches any file, folder or link an archive created there,
    // not only changes to the victim.
    for (const auto& item : fs::recursive_directory_iterator(outside())) outside_items.push_back(item.path());
    EXPECT_EQ(outside_items, std::vector<fs::path>{victim()});
    const struct stat st = lstat_of(victim());
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A hard link made to the victim from the unpack folder would leave its contents and mode
    // alone but raise its link count to two.
    EXPECT_EQ(st.st_nlink, 1u) << "the outside file gained a hard link";
    EXPECT_EQ(read_file(victim()), kVictimText);
    // The top level may hold only the three names made by the fixture and unpack_bytes, so nothing
    // may appear beside the unpack folder either.
    std::vector<std::string> top;
    for (const auto& item : fs::directory_iterator(temp_.path())) top.push_back(item.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"artifact.tar.gz", "outside", "unpack"}));
  }

  TempFolder temp_;
};

// ---- a well-formed archive ----

TEST_F(UnpackFolders, UnpacksFoldersFilesAndLinksWithModesAndTimes) {
  Entry script = file("Quennet.app/Contents/MacOS/quennet", "#!/bin/sh\necho hi\n", 0755);
  script.mtime = 1'600'000'000;
  Entry locked = folder("Quennet.app/Contents/Locked/", 0555);
  locked.mtime = 1'500'000'000;
  Entry inner_link = symlink("Quennet.app/Contents/Frameworks/Kit.framework/Versions/Current", "A");
  inner_link.mtime = 1'400'000'000;
  // Mixes explicit folders, a "./" entry, a file whose parents have no folder entries, a chain of
  // relative links (Kit to Versions/Current/Kit, Current to A), a hard link to an earlier file and
  // a UTF-8 name.
  const std::vector<Entry> entries = {
      folder("./"),
      folder("Quennet.app/"),
      folder("Quennet.app/Contents/"),
      script,
      file("Quennet.app/Contents/Info.plist", "<plist/>", 0600),
      locked,
      file("Quennet.app/Contents/Locked/data.bin", std::string("\0\1\2", 3), 0444),
      file("Quennet.app/Contents/Frameworks/Kit.framework/Versions/A/Kit", "kit"),  // parents implied
      inner_link,
      symlink("Quennet.app/Contents/Frameworks/Kit.framework/Kit", "Versions/Current/Kit"),
      hard_link("Quennet.app/Contents/MacOS/quennet-copy", "Quennet.app/Contents/MacOS/quennet"),
      file("Quennet.app/Contents/Resources/Qu\xC3\xA9nnet.txt", "accent"),
  };
  auto summary = unpack_bytes(tar_test::tar_gz(entries));
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  // Each of the 12 entries counts, the "./" folder and the hard link included.
  EXPECT_EQ(summary->entries, entries.size());
  // Only file data counts: 18 bytes for the script, 8 for Info.plist, 3 for data.bin, 3 for Kit
  // and 6 for the accented file. The hard link is written with size zero and adds nothing.
  EXPECT_EQ(summary->bytes, 18u + 8u + 3u + 3u + 6u);

  const fs::path contents = destination() / "Quennet.app" / "Contents";
  EXPECT_EQ(read_file(contents / "MacOS" / "quennet"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(lstat_of(contents / "MacOS" / "quennet").st_mode & 07777, 0755u);
  EXPECT_EQ(lstat_of(contents / "MacOS" / "quennet").st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(lstat_of(contents / "Info.plist").st_mode & 07777, 0600u);
  EXPECT_EQ(lstat_of(contents / "Locked").st_mode & 07777, 0555u);
  EXPECT_EQ(lstat_of(contents / "Locked").st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(read_file(contents / "Locked" / "data.bin"), std::string("\0\1\2", 3));
  const fs::path current = contents / "Frameworks" / "Kit.framework" / "Versions" / "Current";
  EXPECT_TRUE(fs::is_symlink(current));
  EXPECT_EQ(fs::read_symlink(current), "A");
  // lstat, so the time checked is the link's own and not its target's.
  EXPECT_EQ(lstat_of(current).st_mtim.tv_sec, 1'400'000'000);
  EXPECT_EQ(read_file(contents / "Frameworks" / "Kit.framework" / "Kit"), "kit");
  // Sharing an inode shows quennet-copy is a hard link and not a second copy.
  EXPECT_EQ(lstat_of(contents / "MacOS" / "quennet-copy").st_ino, lstat_of(contents / "MacOS" / "quennet").st_ino);
  EXPECT_EQ(read_file(contents / "Resources" / "Qu\xC3\xA9nnet.txt"), "accent");
  expect_outside_untouched();
}

TEST_F(UnpackFolders, SetIdAndStickyBitsAreDropped) {
  auto summary = unpack_bytes(tar_test::tar_gz({folder("shared/", 01777), folder("group/", 02755),
                                                file("group/setuid-tool", "x", 04755), file("setgid-tool", "y", 02711)}));
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  // Each mode loses its set-uid, set-gid or sticky bit and keeps the rest: 01777 becomes 0777,
  // 02755 and 04755 become 0755, and 02711 becomes 0711.
  EXPECT_EQ(lstat_of(destination() / "shared").st_mode & 07777, 0777u);
  EXPECT_EQ(lstat_of(destination() / "group").st_mode & 07777, 0755u);
  EXPECT_EQ(lstat_of(destination() / "group" / "setuid-tool").st_mode & 07777, 0755u);
  EXPECT_EQ(lstat_of(destination() / "setgid-tool").st_mode & 07777, 0711u);
}

TEST_F(UnpackFolders, ALaterEntryReplacesALinkOfTheSameNameWithoutWritingThroughIt) {
  write_file(destination() / "keep.txt", "kept");
  // x is first a link to keep.txt and then a file, and writing that file through the link would
  // overwrite keep.txt. y appears twice, and the later entry wins.
  auto summary = unpack_bytes(tar_test::tar_gz({symlink("x", "keep.txt"), file("x", "replacement"),
                                                file("y", "first"), file("y", "second")}));
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  EXPECT_FALSE(fs::is_symlink(destination() / "x"));
  EXPECT_EQ(read_file(destination() / "x"), "replacement");
  EXPECT_EQ(read_file(destination() / "keep.txt"), "kept");
  EXPECT_EQ(read_file(destination() / "y"), "second");
}

TEST_F(UnpackFolders, LinksThatStayInsideAreKeptLoopsThroughTheFolderIncluded) {
  // From a/b, ".." is a and "../.." is the unpack folder itself, so every target stays inside. A
  // dangling target is accepted as long as its names stay inside.
  auto summary = unpack_bytes(tar_test::tar_gz({folder("a/b/"), symlink("a/b/up", ".."), symlink("a/b/top", "../.."),
                                                symlink("a/self", "."), symlink("a/dangling", "missing/file")}));
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  EXPECT_EQ(fs::read_symlink(destination() / "a" / "b" / "top"), "../..");
  EXPECT_EQ(fs::read_symlink(destination() / "a" / "self"), ".");
}

TEST_F(UnpackFolders, AnEmptyTarStreamAndAnEmptyGzipStreamHoldNoEntries) {
  // An empty entry list still yields a tar end marker, while gzip("") holds no tar bytes at all;
  // both must unpack to zero entries and leave the folder empty.
  auto empty_tar = unpack_bytes(tar_test::tar_gz({}));
  ASSERT_TRUE(empty_tar.has_value()) << empty_tar.error().message;
  EXPECT_EQ(empty_tar->entries, 0u);
  auto empty_gzip = unpack_bytes(tar_test::gzip(""));
  ASSERT_TRUE(empty_gzip.has_value()) << empty_gzip.error().message;
  EXPECT_EQ(empty_gzip->entries, 0u);
  EXPECT_TRUE(fs::is_empty(destination()));
}

TEST_F(UnpackFolders, ConcatenatedGzipMembersFormOneStream) {
  const std::string tar = tar_test::plain_tar({file("first", "1"), file("second", "2")});
  // Each file takes a 512-byte header and one 512-byte data block, so the first 1024 bytes hold
  // all of "first" and the second member starts at the header of "second".
  auto summary = unpack_bytes(tar_test::gzip(tar.substr(0, 1024)) + tar_test::gzip(tar.substr(1024)));
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  EXPECT_EQ(read_file(destination() / "first"), "1");
  EXPECT_EQ(read_file(destination() / "second"), "2");
}

// Archives made by tar and gzip, cut into members that start around the ends of the
// unpacker's 64 KiB reads, where the next member's magic may be split between two reads.
class MultiMemberFromTools : public UnpackFolders, public ::testing::WithParamInterface<std::vector<std::uint64_t>> {};

// Every path below `root`, folders with a trailing "/", as tar lists them.
std::vector<std::string> listed_paths(const fs::path& root) {
  std::vector<std::string> paths;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    // Paths are relative to root, and folders get a '/' so the list compares directly with tar's
    // listing.
    std::string path = item.path().lexically_relative(root).string();
    if (item.is_directory()) path += '/';
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST_P(MultiMemberFromTools, UnpacksEveryEntryOfEveryMember) {
  // made.file is the archive and made.source the tree whose files it holds, used below to compare
  // contents.
  const auto made = test_support::multi_member_tar_gz(temp_.path() / "made", GetParam());
  std::vector<std::string> expected = test_support::tar_listing(made.file);
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), GetParam().size() + 2);  // the folder, a part per member but the last, last.txt

  auto summary = unpack_bytes(read_file(made.file));
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  EXPECT_EQ(summary->entries, expected.size());
  EXPECT_EQ(listed_paths(destination()), expected);
  for (const std::string& path : expected) {
    // Folders have no contents to compare; every file must match its source byte for byte.
    if (path.back() == '/') continue;
    EXPECT_TRUE(read_file(destination() / path) == read_file(made.source / path)) << path << " differs";
  }
  fs::remove_all(temp_.path() / "made");
}

// Single offsets sit up to two bytes either side of 65536, pairs add a second cut near 131072, and
// 300 puts a cut well inside the first read.
INSTANTIATE_TEST_SUITE_P(Offsets, MultiMemberFromTools,
                         ::testing::Values(std::vector<std::uint64_t>{300}, std::vector<std::uint64_t>{65534},
                                           std::vector<std::uint64_t>{65535}, std::vector<std::uint64_t>{65536},
                                           std::vector<std::uint64_t>{65537}, std::vector<std::uint64_t>{65538},
                                           std::vector<std::uint64_t>{300, 65535},
                                           std::vector<std::uint64_t>{65534, 65800},
                                           std::vector<std::uint64_t>{65535, 131071},
                                           std::vector<std::uint64_t>{65536, 131073},
                                           std::vector<std::uint64_t>{65537, 131070}),
                         [](const auto& info) {
                           // Test names join the offsets, e.g. {300, 65535} becomes At_300_65535.
                           std::string name = "At";
                           for (std::uint64_t start : info.param) name += "_" + std::to_string(start);
                           return name;
                         });

// A missing file reports the system's own error text. A second unpack_into on the same opened
// archive is refused, because the first call consumed its stream.
TEST_F(UnpackFolders, OpenFailsWithTheSystemsTextAndAStreamIsReadOnce) {
  auto missing = unpack::TarGzFile::open(temp_.path() / "no-such-file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file or directory");

  write_file(artifact(), tar_test::tar_gz({file("a", "1")}));
  auto opened = unpack::TarGzFile::open(artifact());
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->unpack_into(destination()).has_value());
  auto again = opened->unpack_into(destination());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "the archive has already been read");
}

TEST_F(UnpackFolders, TheFolderMustExistAndNotBeALink) {
  write_file(artifact(), tar_test::tar_gz({file("a", "1")}));
  fs::create_symlink(outside(), temp_.path() / "link-to-outside");
  // Refuses both a missing folder and a symbolic link to a real folder. Each pass opens the
  // archive afresh, so the already-read error cannot be what fails.
  for (const fs::path& target : {temp_.path() / "missing", temp_.path() / "link-to-outside"}) {
    auto opened = unpack::TarGzFile::open(artifact());
    ASSERT_TRUE(opened.has_value());
    auto result = opened->unpack_into(target);
    ASSERT_FALSE(result.has_value()) << target;
    EXPECT_THAT(result.error().message, HasSubstr("cannot open the folder to unpack into: "));
  }
  // The link is removed first, so the top-level listing holds only the three names
  // expect_outside_untouched accepts.
  fs::remove(temp_.path() / "link-to-outside");
  expect_outside_untouched();
}

// ---- hostile archives ----

struct HostileCase {
  // Serves as the test's name and as its printed value.
  const char* name;
  // The archive's bytes; given the outside folder, so that absolute names aim at it.
  std::function<std::string(const fs::path& outside)> archive;
  const char* error;  // a part of the expected error text
  // Defaults apply unless a case sets its own, as the bomb cases do with an entry count first and
  // a byte count second.
  unpack::Limits limits{};
};

// Inverts up to 16 bytes starting a third of the way in, stopping at the end of short input; for
// 300 bytes that is bytes 100 to 115.
std::string corrupt_middle(std::string bytes) {
  for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 16 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
  return bytes;
}

// Spoils the checksum field of the header at `offset`.
std::string with_bad_header_checksum(std::string tar, std::size_t offset) {
  // A tar header's checksum field starts 148 bytes in; a non-octal character there makes the
  // header fail its check.
  tar[offset + 148] = 'x';
  return tar;
}

// Builders the public factories lack: special files, which carry no data, and files given only as
// a count of zero bytes.
Entry fifo(std::string path) { return Entry{EntryType::Fifo, std::move(path), {}, 0, {}, 0644, {}, {}}; }
Entry char_device(std::string path) { return Entry{EntryType::CharDevice, std::move(path), {}, 0, {}, 0644, {}, {}}; }
Entry block_device(std::string path) { return Entry{EntryType::BlockDevice, std::move(path), {}, 0, {}, 0644, {}, {}}; }
// Sets the zeros count, so write_entry streams the bytes and the test never holds them.
Entry zeros(std::string path, std::uint64_t count) { return Entry{EntryType::File, std::move(path), {}, count, {}, 0644, {}, {}}; }

// Text that deflate cannot squeeze to nothing, so damage in the middle hits coded data.
std::string varied_text(std::size_t size) {
  std::string text(size, ' ');
  std::uint32_t state = 12345;
  for (char& c : text) {
    // A linear congruential step from a fixed seed, so every run yields the same text; bits 16 and
    // up, taken modulo 16, pick letters a to p.
    state = state * 1103515245u + 12345u;
    c = static_cast<char>('a' + (state >> 16) % 16);
  }
  return text;
}

// A tar stream gzip-compressed without compression, with one byte of the file's data
// changed, or one byte of the trailer (counted from the end).
std::string stored_with_flipped_byte(bool in_trailer, std::size_t from_end = 8) {
  const std::string data = varied_text(4000);
  std::string bytes = tar_test::gzip(tar_test::plain_tar({file("a", data)}), true);
  // Stored deflate keeps the data verbatim, so the 32 bytes from offset 1000 of the data can be
  // found, and the byte 10 further on is flipped. In the trailer, 8 from the end is the first byte
  // of the CRC-32 and 4 from the end the first byte of the length field.
  const std::size_t at = in_trailer ? bytes.size() - from_end : bytes.find(data.substr(1000, 32)) + 10;
  // XOR with 0x20 changes a single bit, leaving every other byte and the block structure intact.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  return bytes;
}

// Empty files, each an entry of a header only, named f0 to f299 for a count of 300.
std::vector<Entry> many_files(int count) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i) entries.push_back(file("f" + std::to_string(i), ""));
  return entries;
}

using tar_test::tar_gz;
const std::string kAppMarker = "Quennet.app/";

// The tar stream of `entries`, gzip-compressed with `zeros` zero bytes after its end marker,
// as a tar writer pads an archive to a whole record; the zeros are compressed as they are
// made, never held.
std::string padded_tar_gz(const std::vector<Entry>& entries, std::uint64_t zeros) {
  const std::string tar = tar_test::plain_tar(entries);
  // The returned bytes are copied into a std::string, the form unpack_bytes writes to disk.
  const auto bytes = test_support::gzip(std::span(reinterpret_cast<const std::uint8_t*>(tar.data()), tar.size()), zeros);
  return std::string(bytes.begin(), bytes.end());
}

// Each row gives a name, an archive builder, part of the expected error and optional limits. The
// rows cover traversal and absolute names, backslashes, escaping or looping links, writes through
// links or files, replaced folders, hard link targets, special files, size and count bombs,
// damaged gzip or tar data, wrong formats and excess trailing zeros.
const HostileCase kHostileCases[] = {
    {"ParentTraversal", [](auto&) { return tar_gz({file("../outside/victim", "evil")}); }, "has a \"..\" component"},
    {"NestedTraversal", [](auto&) { return tar_gz({file("App/../../outside/victim", "evil")}); }, "has a \"..\" component"},
    {"DotThenTraversal", [](auto&) { return tar_gz({file("./../outside/new", "evil")}); }, "has a \"..\" component"},
    {"FolderTraversal", [](auto&) { return tar_gz({folder("../outside/made/")}); }, "has a \"..\" component"},
    {"TrailingTraversal", [](auto&) { return tar_gz({folder("App/..")}); }, "has a \"..\" component"},
    {"AbsoluteFile", [](const fs::path& o) { return tar_gz({file((o / "victim").string(), "evil")}); }, "absolute path"},
    {"AbsoluteNewFile", [](const fs::path& o) { return tar_gz({file((o / "new").string(), "evil")}); }, "absolute path"},
    {"DoubleSlashAbsolute", [](const fs::path& o) { return tar_gz({file("/" + (o / "new").string(), "evil")}); }, "absolute path"},
    {"AbsoluteFolder", [](const fs::path& o) { return tar_gz({folder((o / "made/").string())}); }, "absolute path"},
    {"BackslashTraversal", [](auto&) { return tar_gz({file("..\\outside\\victim", "evil")}); }, "contains a backslash"},
    {"BackslashInsideName", [](auto&) { return tar_gz({file("App\\..\\..\\victim", "evil")}); }, "contains a backslash"},
    {"DriveLetterName", [](auto&) { return tar_gz({file("C:\\outside\\victim", "evil")}); }, "contains a backslash"},
    {"SymlinkUpAndOut", [](auto&) { return tar_gz({folder("App/"), symlink("App/link", "../../outside")}); }, "leads outside the folder"},
    {"SymlinkToParent", [](auto&) { return tar_gz({symlink("up", "..")}); }, "leads outside the folder"},
    {"SymlinkAbsolute", [](const fs::path& o) { return tar_gz({symlink("abs", o.string())}); }, "is absolute"},
    {"SymlinkBackslash", [](auto&) { return tar_gz({symlink("bs", "..\\outside")}); }, "contains a backslash"},
    {"SymlinkChainThroughLinkToRoot",
     [](auto&) { return tar_gz({folder("App/"), symlink("App/a", ".."), symlink("App/b", "a/..")}); },
     "entry 'App/b': symbolic link leads outside the folder"},
    {"SymlinkChainMadeByLaterEntry",
     [](auto&) { return tar_gz({folder("App/"), symlink("App/l", "d/.."), symlink("App/d", "..")}); },
     "symbolic link 'App/l' leads outside"},
    {"SymlinkChainThroughSiblings",
     [](auto&) { return tar_gz({folder("a/b/"), symlink("a/b/c", "../.."), symlink("a/x", "b/c/..")}); },
     "entry 'a/x': symbolic link leads outside the folder"},
    {"SymlinkLoop", [](auto&) { return tar_gz({symlink("a", "b"), symlink("b", "a")}); }, "entry 'b': symbolic link takes more than 40 steps to resolve"},
    {"WriteThroughEarlierSymlink",
     [](auto&) { return tar_gz({folder("inner/"), symlink("link", "inner"), file("link/file", "through")}); },
     "path passes through a symbolic link: 'link'"},
    {"FolderThroughEarlierSymlink",
     [](auto&) { return tar_gz({folder("inner/"), symlink("link", "inner"), folder("link/sub/")}); },
     "path passes through a symbolic link: 'link'"},
    {"WriteThroughFile", [](auto&) { return tar_gz({file("plain", "x"), file("plain/child", "y")}); },
     "passes through something that is not a folder"},
    {"FileThenEscapingSymlinkOfSameName",
     [](auto&) { return tar_gz({file("x", "fine"), symlink("x", "../outside/victim"), file("x", "evil")}); },
     "leads outside the folder"},
    {"FileReplacingFolder", [](auto&) { return tar_gz({folder("d/"), file("d/inner", "x"), file("d", "evil")}); },
     "would replace a folder"},
    {"SymlinkReplacingFolder", [](auto&) { return tar_gz({folder("d/"), symlink("d", "../outside")}); },
     "would replace a folder"},
    {"HardLinkTraversal", [](auto&) { return tar_gz({hard_link("h", "../outside/victim")}); }, "has a \"..\" component"},
    {"HardLinkAbsolute", [](const fs::path& o) { return tar_gz({hard_link("h", (o / "victim").string())}); },
     "absolute hard link target"},
    {"HardLinkThroughSymlink",
     [](auto&) { return tar_gz({folder("in/"), file("in/f", "x"), symlink("s", "in"), hard_link("h", "s/f")}); },
     "is not a regular file unpacked before it"},
    {"HardLinkToSymlink", [](auto&) { return tar_gz({file("f", "x"), symlink("s", "f"), hard_link("h", "s")}); },
     "is not a regular file unpacked before it"},
    {"HardLinkToMissing", [](auto&) { return tar_gz({hard_link("h", "missing")}); }, "is not a regular file unpacked"},
    {"HardLinkToFolder", [](auto&) { return tar_gz({folder("d/"), hard_link("h", "d")}); }, "is not a regular file unpacked"},
    {"Fifo", [](auto&) { return tar_gz({fifo("pipe")}); }, "FIFOs are not unpacked"},
    {"CharacterDevice", [](auto&) { return tar_gz({char_device("null")}); }, "character devices are not unpacked"},
    {"BlockDevice", [](auto&) { return tar_gz({block_device("disk")}); }, "block devices are not unpacked"},
    {"FileNamedDot", [](auto&) { return tar_gz({file(".", "x")}); }, "a file cannot be the folder itself"},
    {"RatioBomb", [](auto&) { return tar_gz({zeros("zeros.bin", 64u << 20)}); }, "archive expands to more than 8388608 bytes",
     unpack::Limits{1000, 8u << 20}},
    {"RatioBombSpreadOverFiles",
     [](auto&) { return tar_gz({zeros("a.bin", 5u << 20), zeros("b.bin", 5u << 20)}); },
     "archive expands to more than 8388608 bytes", unpack::Limits{1000, 8u << 20}},
    {"EntryCountBomb", [](auto&) { return tar_gz(many_files(300)); }, "archive has more than 100 entries",
     unpack::Limits{100, 1u << 30}},
    {"TruncatedGzip", [](auto&) { auto b = tar_gz({file("a", std::string(100000, 'q'))}); return b.substr(0, b.size() / 2); },
     "truncated gzip stream"},
    {"TruncatedTar",
     [](auto&) { auto t = tar_test::plain_tar({file("a", std::string(100000, 'q'))}); return tar_test::gzip(t.substr(0, 3000)); },
     "Truncated tar archive"},
    {"CorruptedDeflateData", [](auto&) { return corrupt_middle(tar_gz({file("a", varied_text(100000))})); },
     "incorrect data check"},
    {"DamagedDataUnderIntactStructure", [](auto&) { return stored_with_flipped_byte(false); }, "incorrect data check"},
    {"DamagedChecksum", [](auto&) { return stored_with_flipped_byte(true, 8); }, "incorrect data check"},
    {"DamagedLength", [](auto&) { return stored_with_flipped_byte(true, 4); }, "incorrect length check"},
    {"CorruptedFirstTarHeader",
     [](auto&) { return tar_test::gzip(with_bad_header_checksum(tar_test::plain_tar({file("a", "x")}), 0)); },
     "Unrecognized archive format"},
    {"CorruptedLaterTarHeader",
     [](auto&) {
       // The first entry takes a 512-byte header and one data block, so the second header begins
       // at 1024; only that header is spoiled, after a good first one.
       return tar_test::gzip(with_bad_header_checksum(tar_test::plain_tar({file("a", "x"), file("b", "y")}), 1024));
     },
     "Damaged tar archive"},
    {"ZipInsteadOfTarGz", [](auto&) { return tar_test::zip({folder(kAppMarker), file("Quennet.app/x", "y")}); },
     "invalid gzip header"},
    {"PlainTarWithoutGzip", [](auto&) { return tar_test::plain_tar({file("a", "x")}); }, "invalid gzip header"},
    {"EmptyFile", [](auto&) { return std::string(); }, "invalid gzip header"},
    {"GzipOfText", [](auto&) { return tar_test::gzip(std::string(2000, 'z')); }, "Unrecognized archive format"},
    // 64 MiB of zeros after the end: no writer pads that much, and reading it all only to
    // reach the last checksum is what a gigabyte of them turns into minutes.
    {"ZerosPastTheEndBeyondAnyPadding", [](auto&) { return padded_tar_gz({file("a", "x")}, 64u << 20); },
     "more than 1048576 bytes follow the end of the archive"},
};

// GoogleTest prints a parameter through this on failure, so the name is shown instead of the
// struct's raw bytes.
void PrintTo(const HostileCase& hostile, std::ostream* out) { *out << hostile.name; }

class HostileArchive : public UnpackFolders, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileArchive, IsRefusedAndNothingLeavesTheFolder) {
  const HostileCase& hostile = GetParam();
  // The builder receives outside, so absolute-path cases aim at the real sibling folder.
  auto result = unpack_bytes(hostile.archive(outside()), hostile.limits);
  ASSERT_FALSE(result.has_value()) << hostile.name << " was unpacked";
  EXPECT_FALSE(result.error().message.empty());
  EXPECT_THAT(result.error().message, HasSubstr(hostile.error)) << hostile.name;
  expect_outside_untouched();
}

// Test names come from each row's name, so every name in the table must be unique.
INSTANTIATE_TEST_SUITE_P(Table, HostileArchive, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- link chains longer than a path may be ----

// A chain whose way out only shows past PATH_MAX: folders `depth` deep with names of
// `name_length` bytes; at the bottom "c" leads back up to the top, so "c/.." is the folder
// above the unpack folder. "mid", `mid_depth` folders down, goes to the bottom, through "c"
// and up once more; "dist" at the top goes through "mid" to the sibling "outside". Every
// link's own target stays inside by its names alone, and no target is longer than a link may
// be; only following "c" on the way shows where "mid" and "dist" lead.
struct DeepChain {
  // Bytes in each folder name, all 'd'.
  std::size_t name_length;
  // Folder levels from the top down to the bottom, where c sits.
  std::size_t depth;
  // Levels down to mid; it must not exceed depth, since depth - mid_depth is unsigned.
  std::size_t mid_depth;
};

std::string fmt_chain(const DeepChain& chain) {
  return "Names" + std::to_string(chain.name_length) + "Depth" + std::to_string(chain.depth) + "Mid" +
         std::to_string(chain.mid_depth);
}

std::string repeated_path(const std::string& name, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += name + "/";
  return path;
}

// For names of 255 bytes, depth 17 and mid_depth 8: bottom is 17 names deep and c climbs 17
// levels. mid sits 8 names down and points 9 names further to c, then up once. dist points at
// mid/outside.
std::vector<Entry> deep_chain_entries(const DeepChain& chain) {
  const std::string name(chain.name_length, 'd');
  std::string ups;
  for (std::size_t i = 0; i < chain.depth; ++i) ups += "../";
  // Drops the final '/', so depth 3 gives "../../..".
  ups.pop_back();
  const std::string bottom = repeated_path(name, chain.depth);
  const std::string middle = repeated_path(name, chain.mid_depth);
  return {folder(bottom), symlink(bottom + "c", ups),
          symlink(middle + "mid", repeated_path(name, chain.depth - chain.mid_depth) + "c/.."),
          symlink("dist", middle + "mid/outside")};
}

// Whether following `link` arrives at the folder `place`.
bool leads_to(const fs::path& link, const fs::path& place) {
  // Compares device and inode after following links, so it holds only when link truly reaches
  // place; a failed stat on either side counts as no.
  struct stat there {}, here {};
  return ::stat(link.c_str(), &there) == 0 && ::stat(place.c_str(), &here) == 0 && there.st_dev == here.st_dev &&
         there.st_ino == here.st_ino;
}

class DeepLinkChain : public UnpackFolders, public ::testing::WithParamInterface<DeepChain> {};

TEST_P(DeepLinkChain, IsRefusedWhereverItCrossesPathMax) {
  const DeepChain& chain = GetParam();
  const std::vector<Entry> entries = deep_chain_entries(chain);
  // The chain is only worth testing when it reaches past PATH_MAX and every target fits a link.
  ASSERT_GE(chain.depth * (chain.name_length + 1) + 1, static_cast<std::size_t>(PATH_MAX));
  // Every target must also fit a link, so the archive itself is valid; depth 17 with mid 8 gives a
  // mid target of 9 * 256 + 4 = 2308 bytes and a c target of 50.
  for (const Entry& entry : entries) {
    if (entry.type == EntryType::Symlink) ASSERT_LT(entry.link.size(), static_cast<std::size_t>(PATH_MAX));
  }
  auto result = unpack_bytes(tar_test::tar_gz(entries));
  // On a wrong success, reports whether dist really reaches outside, telling an actual escape
  // apart from an archive that was merely let through.
  ASSERT_FALSE(result.has_value()) << "unpacked, and dist leads to the outside folder: "
                                   << (leads_to(destination() / "dist", outside()) ? "yes" : "no");
  EXPECT_THAT(result.error().message, HasSubstr("symbolic link leads outside the folder"));
  expect_outside_untouched();
}

// The rows move where the path passes PATH_MAX relative to mid and to the bottom, with names from
// 30 to 255 bytes.
INSTANTIATE_TEST_SUITE_P(Depths, DeepLinkChain,
                         ::testing::Values(DeepChain{255, 17, 8},    // 17 folders of the longest names
                                           DeepChain{255, 16, 1},    // crosses at the last name only
                                           DeepChain{255, 17, 15},   // "mid" just above the crossing
                                           DeepChain{100, 41, 20},
                                           DeepChain{30, 140, 70}),  // many short names
                         [](const auto& info) {
                           return fmt_chain(info.param);
                         });

// What tar writers pad with after the end marker (9 KiB more to a 10 KiB record, or half a
// mebibyte) is read through and its checksum checked; the allowance can be set lower.
TEST_F(UnpackFolders, AWritersPaddingAfterTheEndIsReadThrough) {
  // 9 KiB and 512 KiB of padding both pass under the default allowance, which the hostile table
  // shows refusing 64 MiB.
  for (const std::uint64_t padding : {std::uint64_t{9} << 10, std::uint64_t{512} << 10}) {
    auto result = unpack_bytes(padded_tar_gz({folder(kAppMarker), file("Quennet.app/a", "x")}, padding));
    ASSERT_TRUE(result.has_value()) << padding << " bytes of padding: " << result.error().message;
    EXPECT_EQ(read_file(destination() / "Quennet.app" / "a"), "x");
  }
  unpack::Limits tight;
  // An allowance of 64 KiB is below the 512 KiB written next, so the same kind of archive is now
  // refused, with the exact count in the message.
  tight.max_bytes_after_end = 64 << 10;
  auto refused = unpack_bytes(padded_tar_gz({file("b", "y")}, 512 << 10), tight);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "more than 65536 bytes follow the end of the archive");
}

TEST_F(UnpackFolders, ABombStopsAtTheCapInsteadOfFillingTheDisk) {
  // The limits allow 1000 entries and 8 MiB: 3 MiB fits, and adding the 64 MiB file would pass the
  // cap.
  auto result = unpack_bytes(tar_gz({zeros("ok.bin", 3u << 20), zeros("big.bin", 64u << 20)}), unpack::Limits{1000, 8u << 20});
  ASSERT_FALSE(result.has_value());
  // The first file fits and is written; the second is refused before a byte of it is.
  EXPECT_EQ(fs::file_size(destination() / "ok.bin"), 3u << 20);
  EXPECT_FALSE(fs::exists(destination() / "big.bin"));
}

}  // namespace
