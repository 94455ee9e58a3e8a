// Inspection reads an artifact from memory, the unpacker from the staged file: over the same
// gzip stream both must come to the same verdict, with the same words when they refuse it,
// and the unpacked tree must hold what inspection read.
#include <gtest/gtest.h>

#include <archive/tar.hpp>
#include <map>
#include <string>

#include "files.hpp"
#include "tar_builder.hpp"
#include "unpack/tar_gz.hpp"

namespace {

namespace fs = std::filesystem;
using tar_test::file;
using tar_test::folder;
using test_support::TempFolder;

// Verdict holds what one reader makes of a stream. The defaulted equality compares ok, tree and
// message, so the two readers must agree on all three, and a refusal always carries an empty tree.
struct Verdict {
  bool ok = false;
  std::map<std::string, std::string> tree;  // as test_support::tree_snapshot gives it
  std::string message;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// Prints a refused verdict as its message and a read one as each path with its size, e.g. "
// Quennet.app/data=200000B", so a 200,000-byte file does not flood the failure output.
std::ostream& operator<<(std::ostream& out, const Verdict& verdict) {
  if (!verdict.ok) return out << "refused: " << verdict.message;
  out << "read:";
  for (const auto& [path, contents] : verdict.tree) out << " " << path << "=" << contents.size() << "B";
  return out;
}

// Reads the gzip stream from memory entry by entry; an error from open, next or read_contents
// turns into a refusal carrying that error's message.
Verdict inspected(const std::string& stream) {
  const std::vector<std::uint8_t> bytes(stream.begin(), stream.end());
  auto reader = archive_read::TarReader::open(bytes, archive_read::Compression::Gzip);
  if (!reader) return Verdict{false, {}, reader.error().message};
  Verdict verdict{true, {}, {}};
  for (;;) {
    auto entry = reader->next();
    if (!entry) return Verdict{false, {}, entry.error().message};
    // next yields an error, an empty entry at the end of the archive, or an entry; at the end, the
    // tree built so far is the verdict.
    if (!*entry) return verdict;
    // Trailing slashes are stripped so a folder written "Quennet.app/" is keyed "Quennet.app".
    std::string path = (*entry)->path;
    while (path.ends_with('/')) path.pop_back();
    if ((*entry)->type == archive_read::EntryType::Directory) {
      verdict.tree[path] = "<folder>";
      continue;
    }
    auto contents = reader->read_contents();
    if (!contents) return Verdict{false, {}, contents.error().message};
    verdict.tree[path] = std::string(contents->begin(), contents->end());
  }
}

// Each call gets a fresh temporary folder, so one case never sees another's staged file or
// unpacked tree.
Verdict unpacked(const std::string& stream) {
  TempFolder temp;
  test_support::write_file(temp.path() / "staged", stream);
  fs::create_directories(temp.path() / "tree");
  auto archive = unpack::TarGzFile::open(temp.path() / "staged");
  if (!archive) return Verdict{false, {}, archive.error().message};
  auto result = archive->unpack_into(temp.path() / "tree");
  if (!result) return Verdict{false, {}, result.error().message};
  return Verdict{true, test_support::tree_snapshot(temp.path() / "tree"), {}};
}

std::string cut(const std::string& bytes, std::size_t size) { return bytes.substr(0, size); }

// Flips the lowest bit of the byte `from_end` bytes from the end. A gzip member ends with a 4-byte
// CRC-32 and then a 4-byte length, so 6 lands in the CRC-32 and 2 in the length.
std::string flipped(std::string bytes, std::size_t from_end) {
  bytes[bytes.size() - from_end] = static_cast<char>(bytes[bytes.size() - from_end] ^ 0x01);
  return bytes;
}

struct Stream {
  const char* name;
  std::string bytes;
  bool ok;
};

std::vector<Stream> streams() {
  const std::string tar = tar_test::plain_tar({folder("Quennet.app/"), file("Quennet.app/Info.plist", "<plist/>"),
                                               file("Quennet.app/data", std::string(200'000, 'd'))});
  const std::string whole = tar_test::gzip(tar);
  // The split falls after the first 1024 bytes, two 512-byte tar blocks, so the second member
  // starts partway through the archive.
  const std::string first_member = tar_test::gzip(tar.substr(0, 1024));
  const std::string one_member_each = first_member + tar_test::gzip(tar.substr(1024));
  // Empty members, trailing zeros and trailing garbage must be accepted; trailing bytes that start
  // with the gzip magic 1F 8B must be refused, as must every cut or flipped stream.
  return {
      {"one member", whole, true},
      {"two members", one_member_each, true},
      {"empty members around", tar_test::gzip("") + whole + tar_test::gzip(""), true},
      {"zeros after the stream", whole + std::string(4096, '\0'), true},
      {"garbage after the stream", whole + "garbage", true},
      {"magic and garbage after the stream", whole + "\x1F\x8Bxyz", false},
      {"cut in the first header", cut(whole, 6), false},
      {"cut in the second member's header", cut(one_member_each, first_member.size() + 6), false},
      {"cut in the data", cut(whole, whole.size() / 2), false},
      {"bad CRC-32", flipped(whole, 6), false},
      {"bad length", flipped(whole, 2), false},
  };
}

// Inspection is checked against each case's expected outcome, then the unpacker against
// inspection's whole verdict.
TEST(InspectionAndUnpacker, AgreeOnEveryGzipStream) {
  for (const Stream& stream : streams()) {
    const Verdict by_inspection = inspected(stream.bytes);
    EXPECT_EQ(by_inspection.ok, stream.ok) << stream.name << ": " << by_inspection;
    EXPECT_EQ(unpacked(stream.bytes), by_inspection) << stream.name;
  }
}

}  // namespace
