// Inspection and extraction over hostile or very large artifacts: compression inside the
// compression, a damaged checksum, sizes announced but never delivered, hundreds of
// thousands of entries with long names, and padding without end after the archive. Each is
// refused or read with memory that follows the bytes actually there, not the archive's size.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>

#include "allocation_count.hpp"
#include "artifact_test_support.hpp"
#include "files.hpp"
#include "tool_archives.hpp"

namespace {

using namespace artifact_test;
using namespace test_support;
using tervalune_solmere_hub::operations::artifact::extract_inner_installer;
using tervalune_solmere_hub::operations::artifact::inspect_downloaded_artifact;
using tervalune_solmere_hub::operations::artifact::InstallerKind;

constexpr const char* kAppUrl = "https://dl.example/download/Quennet.app.tar.gz";
constexpr const char* kRefusal = "unsupported installer format";

const std::vector<ArchiveMember> kBundle = {folder_entry("Quennet.app/"),
                                            file_entry("Quennet.app/Contents/Info.plist", "<plist/>")};

TEST(CompressionLayers, OnlyTheOneGzipLayerOfATarGzIsTaken) {
  Bytes layered = tar_gz_archive(kBundle);
  auto one_layer = inspect_downloaded_artifact(layered, url(kAppUrl));
  ASSERT_TRUE(one_layer) << failure_of(one_layer);
  EXPECT_EQ(one_layer->installer_kind, InstallerKind::MacApp);
  int layers = 1;
  for (int wanted : {2, 10, 1000}) {
    for (; layers < wanted; ++layers) layered = gzip(layered);
    auto result = inspect_downloaded_artifact(layered, url(kAppUrl));
    EXPECT_EQ(failure_of(result), kRefusal) << wanted << " layers of gzip";
  }
}

// A gzip member whose trailer disagrees with its data: the unpacker refuses it, so
// inspection must not pass it on. Made by the gzip program, so the trailer is the file's end.
TEST(Checksums, AGzipTrailerThatDisagreesIsRefusedAtInspection) {
  TempFolder temp;
  write_file(temp.path() / "bundle.tar", [] {
    const Bytes tar = tar_archive(kBundle);
    return std::string(tar.begin(), tar.end());
  }());
  run_tool({"gzip", "-c", "-n", (temp.path() / "bundle.tar").string()}, temp.path() / "bundle.tar.gz");
  const std::string made = read_file(temp.path() / "bundle.tar.gz");
  const Bytes good(made.begin(), made.end());
  auto accepted = inspect_downloaded_artifact(good, url(kAppUrl));
  ASSERT_TRUE(accepted) << failure_of(accepted);
  for (std::size_t from_end : {8u, 5u, 4u, 1u}) {  // the checksum's bytes, then the length's
    Bytes damaged = good;
    damaged[damaged.size() - from_end] ^= 0x01;
    EXPECT_EQ(failure_of(inspect_downloaded_artifact(damaged, url(kAppUrl))), kRefusal)
        << "byte " << from_end << " from the end";
  }
}

// Writes a little-endian 32-bit value.
void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::size_t find_signature(const Bytes& bytes, std::uint32_t signature) {
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[at + i];
    if (value == signature) return at;
  }
  throw std::runtime_error("signature not found");
}

// A small ZIP whose central directory announces a gigabyte for an entry of a few bytes: the
// extraction may take memory for the bytes that come, never for the announcement.
TEST(AnnouncedSizes, AHugeAnnouncedZipEntryTakesNoMemoryOnItsWord) {
  Bytes zip = zip_archive({file_entry("setup.msi", "MZ, a few bytes")});
  const std::uint32_t announced = 1'000'000'000;
  put_u32(zip, find_signature(zip, 0x04034b50) + 22, announced);  // the uncompressed size in the entry's header
  put_u32(zip, find_signature(zip, 0x02014b50) + 24, announced);  // and in the central directory
  ASSERT_LT(zip.size(), 400u);
  auto inspected = inspect_downloaded_artifact(zip, url("https://dl.example/download/setup.msi.zip"));
  ASSERT_TRUE(inspected) << failure_of(inspected);
  ASSERT_EQ(inspected->archive_contents->kept().front().size, announced);

  reset_largest_allocation();
  auto extracted = extract_inner_installer(zip, *inspected);
  EXPECT_LT(largest_allocation(), std::size_t{1} << 20)
      << "extraction " << (extracted ? "succeeded" : "failed: " + failure_of(extracted));
}

// ---- archives of many entries ----

// A gzip-compressed tar stream of ustar headers alone (folders and empty files), compressed
// as it is written; a path of up to 255 bytes goes into the header's prefix and name fields.
class HeaderStream {
 public:
  HeaderStream() { deflateInit2(&stream_, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY); }
  ~HeaderStream() { deflateEnd(&stream_); }

  void add(std::string_view folders, std::string_view name, char type) {
    Bytes block(512, 0);
    const auto put = [&block](std::size_t at, std::string_view text) { std::copy(text.begin(), text.end(), block.begin() + at); };
    put(0, name);
    put(100, type == '5' ? "0000755" : "0000644");
    put(108, "0000000");
    put(116, "0000000");
    put(124, "00000000000");
    put(136, "14524715400");
    put(148, "        ");
    block[156] = static_cast<std::uint8_t>(type);
    put(257, std::string_view("ustar\0" "00", 8));
    put(345, folders);
    unsigned sum = 0;
    for (std::uint8_t byte : block) sum += byte;
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    put(148, std::string_view(checksum, 7));
    compress(block, Z_NO_FLUSH);
  }

  Bytes finish() {
    compress(Bytes(1024, 0), Z_FINISH);
    return std::move(out_);
  }

 private:
  void compress(const Bytes& data, int flush) {
    stream_.next_in = const_cast<Bytef*>(data.data());
    stream_.avail_in = static_cast<uInt>(data.size());
    std::uint8_t chunk[64 * 1024];
    do {
      stream_.next_out = chunk;
      stream_.avail_out = sizeof chunk;
      deflate(&stream_, flush);
      out_.insert(out_.end(), chunk, chunk + (sizeof chunk - stream_.avail_out));
    } while (stream_.avail_out == 0);
  }

  z_stream stream_{};
  Bytes out_;
};

// Quennet.app/ with `count` entries below it, each in a folder of `folders_length` bytes
// with a name of 100 bytes: empty files, or folders named like bundles (each one listed).
Bytes bundle_of_long_names(std::size_t count, bool listed, std::size_t folders_length = 149) {
  HeaderStream tar;
  tar.add({}, "Quennet.app/", '5');
  std::string folders = "Quennet.app/Contents/Resources/";
  folders += std::string(folders_length - folders.size(), 'r');
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = std::to_string(i);
    name += std::string(100 - name.size() - (listed ? 5 : 0), 'n');
    if (listed) name += ".app/";
    tar.add(folders, name, listed ? '5' : '0');
  }
  return tar.finish();
}

// 140,003 entries of 250 bytes (149 bytes of folders, a "/", a 100-byte name), 33.4 MiB of
// names, which the unpacker and bsdtar extract. Inspection must take it for the bundle it is, holding no more
// for it than for a small one.
TEST(ManyEntries, ABundleWith33MiBOfNamesIsInspectedAsABundle) {
  const Bytes bundle = bundle_of_long_names(140'002, false);
  const HeldBytesPeak held;
  auto inspected = inspect_downloaded_artifact(bundle, url(kAppUrl));
  const std::size_t peak = held.bytes();
  ASSERT_TRUE(inspected) << failure_of(inspected);
  EXPECT_EQ(inspected->installer_kind, InstallerKind::MacApp);
  EXPECT_EQ(inspected->archive_contents->size(), 1u) << "only Quennet.app/ names a kind";
  RecordProperty("peak_bytes_in_use", std::to_string(peak));
  EXPECT_LT(peak, std::size_t{1} << 20) << "held at most during inspection: " << peak << " bytes";
}

// Every entry listed, 150,001 of them with paths of 132 bytes (19 MiB of names), in numbers
// a listing used to hold whole: the inspection still holds a bounded part of it, and the
// listing's text stays short.
TEST(ManyEntries, AListingOfEveryEntryStaysBoundedInMemoryAndInItsText) {
  const Bytes bundle = bundle_of_long_names(150'000, true, 31);
  const HeldBytesPeak held;
  auto inspected = inspect_downloaded_artifact(bundle, url(kAppUrl));
  const std::size_t peak = held.bytes();
  ASSERT_TRUE(inspected) << failure_of(inspected);
  ASSERT_EQ(inspected->archive_contents->size(), 150'001u);
  RecordProperty("peak_bytes_in_use", std::to_string(peak));
  EXPECT_LT(peak, std::size_t{1} << 20) << "held at most during inspection: " << peak << " bytes";
  const std::string text =
      tervalune_solmere_hub::operations::artifact::render_archive_listing(*inspected->archive_contents, InstallerKind::MacApp);
  EXPECT_LT(text.size(), std::size_t{16} << 10);
  EXPECT_TRUE(text.starts_with("installer kind: macapp; archive contents: Quennet.app/ (macapp, 0 B); Quennet.app/Contents/"))
      << text.substr(0, 200);
}

// ---- what follows the archive's end ----

// Tar writers pad an archive after its end marker to a whole record; that much (and more, up
// to the allowance) is read through to the last checksum. 64 MiB of zeros, in an artifact of
// 64 KiB, is no padding: it is refused without being read to its end.
TEST(AfterTheEnd, OnlyAWritersPaddingIsRead) {
  const Bytes tar = tar_archive(kBundle);
  constexpr std::uint64_t kDefault = archive_read::kMostBytesAfterTarEnd;
  struct Case {
    const char* name;
    Bytes artifact;
    std::uint64_t allowance;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"a 10 KiB record's padding", gzip(tar, 9 << 10), kDefault, true},
      {"half a mebibyte of zeros", gzip(tar, 512 << 10), kDefault, true},
      {"another archive after the end", concat({gzip(tar), tar_gz_archive(kBundle)}), kDefault, true},
      {"64 MiB of zeros", gzip(tar, 64 << 20), kDefault, false},
      {"half a mebibyte of zeros, allowance 64 KiB", gzip(tar, 512 << 10), 64 << 10, false},
  };
  for (const Case& c : cases) {
    archive_read::Limits limits = tervalune_solmere_hub::operations::artifact::kArchiveLimits;
    limits.max_bytes_after_end = c.allowance;
    auto inspected = inspect_downloaded_artifact(c.artifact, url(kAppUrl), limits);
    if (c.accepted) {
      ASSERT_TRUE(inspected) << c.name << ": " << failure_of(inspected);
      EXPECT_EQ(inspected->installer_kind, InstallerKind::MacApp) << c.name;
    } else {
      EXPECT_EQ(failure_of(inspected), kRefusal) << c.name;
    }
  }
}

}  // namespace
