// Extracting the installer that a ZIP or gzip-compressed tar artifact wraps.
#include <gtest/gtest.h>

#include "artifact_test_support.hpp"

namespace {

using namespace artifact_test;
using namespace test_support;
using tervalune_solmere_hub::operations::artifact::ArchiveListing;
using tervalune_solmere_hub::operations::artifact::extract_inner_installer;
using tervalune_solmere_hub::operations::artifact::inspect_downloaded_artifact;
using tervalune_solmere_hub::operations::artifact::InspectedArtifact;
using tervalune_solmere_hub::operations::artifact::InspectedFile;
using tervalune_solmere_hub::operations::artifact::InstallerKind;
using tervalune_solmere_hub::operations::error::Kind;

// The two archive formats that each parameterized Extraction test runs with.
enum class Format { TarGz, Zip };

Bytes archive_of(Format format, const std::vector<ArchiveMember>& members) {
  return format == Format::TarGz ? tar_gz_archive(members) : zip_archive(members);
}

// Fixture whose archives are built in the format of the current parameter.
class Extraction : public testing::TestWithParam<Format> {
 protected:
  Bytes archive(const std::vector<ArchiveMember>& members) const { return archive_of(GetParam(), members); }

  // Inspects the archive (with no hint) and extracts from it.
  std::expected<Bytes, tervalune_solmere_hub::operations::error::Error> inspect_and_extract(const Bytes& bytes) const {
    // Inspection's verdict goes unchanged to extraction, which picks the entry from that verdict's
    // listing.
    auto inspected = inspect_downloaded_artifact(bytes, url("https://dl.example/download"));
    if (!inspected) return std::unexpected(inspected.error());
    return extract_inner_installer(bytes, *inspected);
  }
};

INSTANTIATE_TEST_SUITE_P(Formats, Extraction, testing::Values(Format::TarGz, Format::Zip));

TEST_P(Extraction, GivesTheLargestEntryOfTheArtifactsKind) {
  struct Case {
    const char* name;
    std::vector<ArchiveMember> members;
    const char* expected;
  };
  // More listed entries than a listing keeps whole, the largest after them.
  std::vector<ArchiveMember> many;
  // Each of these kKeptEntries + 8 entries holds one byte, so the 24-byte entry added after them
  // is the largest, and it must be found although it is listed last.
  for (std::size_t i = 0; i < ArchiveListing::kKeptEntries + 8; ++i) many.push_back(file_entry("s" + std::to_string(i) + ".msi", "s"));
  many.push_back(file_entry("late/large.msi", "the largest, listed late"));
  // In the third case the 30-byte text file is larger but is passed over; in the fourth, both
  // entries hold 5 bytes and the earlier one wins; in the last, the 1000-byte rpm is passed over
  // and the 4-byte b.deb beats the 3-byte setup.deb.
  const std::vector<Case> cases = {
      {"the only one", {file_entry("Tool/setup.msi", "the installer")}, "the installer"},
      {"the largest after more entries than are kept", many, "the largest, listed late"},
      {"the larger one after a smaller one",
       {file_entry("small.msi", "small"), file_entry("readme.txt", "a long text that is not listed"),
        file_entry("sub/large.msi", "the larger one")},
       "the larger one"},
      {"the first of equal ones", {file_entry("a.exe", "first"), file_entry("b.exe", "other")}, "first"},
      {"only of the artifact's kind",
       {file_entry("setup.deb", "deb"), file_entry("huge.rpm", std::string(1000, 'r')), file_entry("b.deb", "deb2")},
       "deb2"},
  };
  for (const auto& c : cases) {
    auto extracted = inspect_and_extract(archive(c.members));
    ASSERT_TRUE(extracted) << c.name << ": " << failure_of(extracted);
    EXPECT_EQ(*extracted, bytes_of(c.expected)) << c.name;
  }
}

TEST_P(Extraction, ReadsAnInstallerOfSomeMegabytesWhole) {
  // 3 << 20 is 3,145,728 bytes of pseudo-random data; success also shows that the upper-case .MSI
  // extension is accepted.
  std::string installer(3 << 20, '\0');
  std::uint32_t state = 99;
  for (char& c : installer) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  auto extracted = inspect_and_extract(archive({folder_entry("Tool/"), file_entry("Tool/Setup.MSI", installer)}));
  ASSERT_TRUE(extracted) << failure_of(extracted);
  EXPECT_EQ(*extracted, Bytes(installer.begin(), installer.end()));
}

TEST_P(Extraction, StopsAtTheByteCap) {
  // A 1-byte entry and 4,194,304 bytes of zeros; under the 1 MiB cap below, reading the chosen
  // large entry fails.
  const Bytes bytes = archive({file_entry("small.msi", "s"), zero_file_entry("big.msi", 4 << 20)});
  auto inspected = inspect_downloaded_artifact(bytes, url("https://dl.example/download"));
  ASSERT_TRUE(inspected) << failure_of(inspected);
  // The prefix names the reader and the entry, and it differs by format.
  const char* prefix = GetParam() == Format::TarGz
                           ? "failed to extract installer from archive: failed to read tar entry 'big.msi': "
                           : "failed to extract installer from archive: failed to read ZIP entry 'big.msi': ";
  auto refused = extract_inner_installer(bytes, *inspected, {.max_bytes = 1 << 20, .max_entries = 10});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::ArchiveExtraction);
  EXPECT_EQ(refused.error().to_string(),
            std::string(prefix) + "archive data read into memory exceeds the limit of 1048576 bytes");
  // With the limits left out, the same extraction succeeds and returns all 4 MiB.
  auto extracted = extract_inner_installer(bytes, *inspected);
  ASSERT_TRUE(extracted) << failure_of(extracted);
  EXPECT_EQ(extracted->size(), 4u << 20);
}

// A listing with a single entry, an MSI of size 1 unless told otherwise, to pair with a chosen
// installer kind.
ArchiveListing one(std::string path, InstallerKind kind = InstallerKind::Msi, std::uint64_t size = 1) {
  ArchiveListing listing;
  listing.add(InspectedFile{std::move(path), size, kind});
  return listing;
}

// Each line is one case: what is extracted from, the verdict it is extracted with, and the
// step's text after "failed to extract installer from archive: ".
void expect_failure(const char* name, const Bytes& bytes, const InspectedArtifact& artifact,
                    const std::string& detail) {
  auto result = extract_inner_installer(bytes, artifact);
  ASSERT_FALSE(result) << name;
  EXPECT_EQ(result.error().kind(), Kind::ArchiveExtraction) << name;
  EXPECT_EQ(result.error().to_string(), "failed to extract installer from archive: " + detail) << name;
}

TEST(ExtractionFailure, NamesTheStepThatFailed) {
  const Bytes zip = zip_archive({file_entry("setup.msi", "m")});
  const Bytes tar_gz = tar_gz_archive({file_entry("setup.msi", "m")});
  const auto msi = InstallerKind::Msi;
  // These fail on the verdict alone: no archive_contents at all, or an empty listing.
  expect_failure("no archive contents", bytes_of("MZ"), {std::nullopt, InstallerKind::Nsis},
                 "artifact has no archive_contents; nothing to extract");
  expect_failure("empty listing", zip, {ArchiveListing{}, msi},
                 "archive_contents is empty; nothing to extract");
  // The message names the wanted kind, Unknown included, when no listed entry has it.
  expect_failure("no entry of the kind", zip, {one("setup.msi"), InstallerKind::MacApp},
                 "no archive entry matches installer_kind MacApp");
  expect_failure("no entry of the kind, debug name", zip, {one("a.deb", InstallerKind::Deb), InstallerKind::AppImage},
                 "no archive entry matches installer_kind AppImage");
  expect_failure("unknown kind", zip, {one("a.deb", InstallerKind::Deb), InstallerKind::Unknown},
                 "no archive entry matches installer_kind Unknown");
  // The format is judged from the leading bytes. Text, and a ZIP signature cut to 3 of its 4
  // bytes, are neither ZIP nor gzip, and the message quotes the listed path.
  expect_failure("neither ZIP nor gzip", bytes_of("MZ not an archive"), {one("dir/setup.msi"), msi},
                 "unsupported archive format for extraction (path: dir/setup.msi)");
  expect_failure("ZIP magic cut to 3 bytes", bytes_of("PK\x03"), {one("setup.msi"), msi},
                 "unsupported archive format for extraction (path: setup.msi)");
  // The invalid byte 0xFF appears in the message as the UTF-8 bytes of the replacement character.
  expect_failure("path not valid UTF-8", bytes_of("??"), {one("bad\xFF.msi"), msi},
                 "unsupported archive format for extraction (path: bad\xEF\xBF\xBD.msi)");
  // Both readers report a listed entry that the archive lacks, quoting the listed path.
  expect_failure("ZIP entry missing", zip, {one("other.msi"), msi}, "ZIP entry 'other.msi' not found");
  expect_failure("tar entry missing", tar_gz, {one("other.msi"), msi}, "tar entry 'other.msi' not found");
  // A leading './' keeps the listed path from matching 'setup.msi', although a '.' step further in
  // is ignored, as MatchesPathsComponentByComponent shows.
  expect_failure("tar paths compared by component: a leading '.' counts", tar_gz, {one("./setup.msi"), msi},
                 "tar entry './setup.msi' not found");
  // ZIP names are compared as text, so './' is part of the name.
  expect_failure("ZIP names compared as text", zip, {one("./setup.msi"), msi}, "ZIP entry './setup.msi' not found");
  // A valid gzip stream of text reaches the tar reader, whose own message follows the step's
  // words.
  expect_failure("tar stream that is not tar", gzip(bytes_of("plain text, not a tar archive")), {one("setup.msi"), msi},
                 "failed to read tar entries: Unrecognized archive format");
}

// The libarchive texts vary with the damage; the step's own words and the entry are fixed.
TEST(ExtractionFailure, PassesTheReadersTextOn) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string prefix;
  };
  // Entries of 1 MiB that hardly compress: reading the first entry's header reads ahead far
  // less than a quarter of the archive.
  std::string noise(1 << 20, '\0');
  // Fixed seed, so both entries get the same pseudo-random megabyte on every run.
  std::uint32_t state = 5;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);

  const Bytes zip = zip_archive({file_entry("a.txt", noise), file_entry("setup.msi", noise)});
  Bytes zip_bad_second_header = zip;
  // The second entry's local header follows the first entry's header, name, extra field and data.
  const Bytes signature = bytes_of("PK\x03\x04");
  // Searching from offset 4 passes over the first local header's signature at the very start.
  const auto second = std::search(zip.begin() + 4, zip.end(), signature.begin(), signature.end());
  ASSERT_NE(second, zip.end());
  // Breaking that signature leaves the central directory intact, so opening succeeds and reading
  // entry 1 fails; that message names the entry by index.
  zip_bad_second_header[static_cast<std::size_t>(second - zip.begin())] = 'X';
  Bytes zip_bad_data = zip;
  // 64 bytes at three quarters of the archive, inside the data of setup.msi, the second entry.
  for (std::size_t i = zip.size() * 3 / 4; i < zip.size() * 3 / 4 + 64; ++i) zip_bad_data[i] ^= 0xFF;
  // Without its last 4 bytes the end record is incomplete, so the archive cannot be opened.
  Bytes zip_without_end(zip.begin(), zip.end() - 4);

  const Bytes tar_gz = tar_gz_archive({file_entry("a.txt", noise), file_entry("setup.msi", noise)});
  // Cut at a quarter, inside the data of a.txt, so the stream ends before the header of setup.msi
  // and the message names no entry.
  Bytes tar_gz_cut_early(tar_gz.begin(), tar_gz.begin() + static_cast<std::ptrdiff_t>(tar_gz.size() / 4));
  // Cut at three quarters, inside the data of setup.msi, after its header was read, so the message
  // names it.
  Bytes tar_gz_cut_late(tar_gz.begin(), tar_gz.begin() + static_cast<std::ptrdiff_t>(tar_gz.size() * 3 / 4));

  // Two bytes of gzip magic alone fail before any tar header, under "failed to read tar entries".
  const std::vector<Case> cases = {
      {"ZIP without its end record", zip_without_end, "failed to open ZIP archive: "},
      {"ZIP with a damaged second header", zip_bad_second_header, "failed to read ZIP entry 1: "},
      {"ZIP with damaged data", zip_bad_data, "failed to read ZIP entry 'setup.msi': "},
      {"tar.gz cut before the entry", tar_gz_cut_early, "failed to read tar entry: "},
      {"tar.gz cut inside the entry", tar_gz_cut_late, "failed to read tar entry 'setup.msi': "},
      {"gzip magic and nothing else", Bytes{0x1F, 0x8B}, "failed to read tar entries: "},
  };
  // The listed entry carries its true size of 1,048,576 bytes.
  const InspectedArtifact artifact{one("setup.msi", InstallerKind::Msi, noise.size()), InstallerKind::Msi};
  for (const auto& c : cases) {
    auto result = extract_inner_installer(c.bytes, artifact);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), Kind::ArchiveExtraction) << c.name;
    const std::string expected_start = "failed to extract installer from archive: " + c.prefix;
    const std::string message = result.error().to_string();
    EXPECT_TRUE(message.starts_with(expected_start)) << c.name << ": " << message;
    EXPECT_GT(message.size(), expected_start.size()) << c.name << ": the reader's text is missing";
  }
}

TEST(TarExtraction, MatchesPathsComponentByComponent) {
  const Bytes bytes = tar_gz_archive({file_entry("Tool//bin/setup.msi", "found")});
  // The stored path has a doubled slash; listed paths with a trailing slash, a '.' step or a
  // doubled slash elsewhere still match it component by component.
  for (const char* listed : {"Tool/bin/setup.msi", "Tool/bin/setup.msi/", "Tool/./bin//setup.msi"}) {
    auto result = extract_inner_installer(bytes, InspectedArtifact{one(listed), InstallerKind::Msi});
    ASSERT_TRUE(result) << listed << ": " << failure_of(result);
    EXPECT_EQ(*result, bytes_of("found"));
  }
}

TEST(ZipExtraction, MatchesANameWrittenWithBackslashes) {
  const Bytes bytes = zip_archive({file_entry("Tool/setup.msi", "found")});
  // The listed name uses a backslash and still matches the stored 'Tool/setup.msi', so a backslash
  // counts as a separator here.
  auto result = extract_inner_installer(bytes, InspectedArtifact{one("Tool\\setup.msi"), InstallerKind::Msi});
  ASSERT_TRUE(result) << failure_of(result);
  EXPECT_EQ(*result, bytes_of("found"));
}

}  // namespace
