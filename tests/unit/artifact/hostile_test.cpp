// Inspection and extraction over small hostile artifacts: compression inside the
// compression, a damaged checksum, and sizes announced but never delivered. Each is refused
// or read with memory that follows the bytes actually there.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "artifact_test_support.hpp"
#include "files.hpp"
#include "tool_archives.hpp"

namespace {

// The largest single allocation through operator new since the last reset.
std::atomic<std::size_t> largest_allocation{0};

}  // namespace

void* operator new(std::size_t size) {
  std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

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
  ASSERT_EQ(inspected->archive_contents->front().size, announced);

  largest_allocation = 0;
  auto extracted = extract_inner_installer(zip, *inspected);
  EXPECT_LT(largest_allocation.load(), std::size_t{1} << 20)
      << "extraction " << (extracted ? "succeeded" : "failed: " + failure_of(extracted));
}

// Every entry's name is handed out, so names are what a listing's memory follows: an archive
// of a few kilobytes can name entries with megabytes each. Past the cap of names it is refused.
TEST(EntryNames, NamesPastTheirCapAreRefused) {
  const auto named_bundle = [](std::size_t entries, std::size_t name_length) {
    std::vector<ArchiveMember> members = kBundle;
    for (std::size_t i = 0; i < entries; ++i)
      members.push_back(file_entry("Quennet.app/Contents/" + std::to_string(i) + std::string(name_length, 'n'), "x"));
    return tar_gz_archive(members);
  };
  archive_read::Limits small;
  small.max_name_bytes = 4096;
  const Bytes within = named_bundle(10, 100);
  EXPECT_TRUE(inspect_downloaded_artifact(within, url(kAppUrl), small)) << "about 1.3 KB of names";
  const Bytes past = named_bundle(40, 100);
  EXPECT_EQ(failure_of(inspect_downloaded_artifact(past, url(kAppUrl), small)), kRefusal) << "about 5 KB of names";

  // With the hub's own limits: 200 names of a quarter mebibyte each (50 MiB of names) in an
  // artifact of a few hundred KB.
  const Bytes long_names = named_bundle(200, std::size_t{1} << 18);
  ASSERT_LT(long_names.size(), std::size_t{1} << 20);
  EXPECT_EQ(failure_of(inspect_downloaded_artifact(long_names, url(kAppUrl))), kRefusal);
  EXPECT_TRUE(inspect_downloaded_artifact(named_bundle(100, std::size_t{1} << 18), url(kAppUrl)))
      << "25 MiB of names is within the cap";
}

}  // namespace
