// Inspecting a downloaded artifact: its kind from its leading bytes and, for archives, from
// its entries' names, checked against the URL's hint.
#include <gtest/gtest.h>

#include "artifact_test_support.hpp"
#include "log_capture.hpp"

namespace {

using namespace artifact_test;
using namespace test_support;
using tervalune_solmere_hub::operations::artifact::ArchiveListing;
using tervalune_solmere_hub::operations::artifact::inspect_downloaded_artifact;
using tervalune_solmere_hub::operations::artifact::InspectedArtifact;
using tervalune_solmere_hub::operations::artifact::InspectedFile;
using tervalune_solmere_hub::operations::artifact::InstallerKind;
using tervalune_solmere_hub::operations::error::Kind;

// The last segment of this URL names no kind, so it gives no hint and only the bytes decide.
constexpr const char* kNoHint = "https://dl.example/download/latest";
constexpr const char* kUnsupported = "unsupported installer format";

// Pads head with fill up to size bytes, or cuts it down when size is smaller.
Bytes filled(Bytes head, std::size_t size, std::uint8_t fill = 'x') {
  head.resize(size, fill);
  return head;
}

// These are the leading bytes each bare kind is recognised by. The cases below also cut them short
// to show that every byte is needed.
const Bytes kMsiMagic{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
const Bytes kRpmMagic{0xED, 0xAB, 0xEE, 0xDB};
const Bytes kElfMagic{0x7F, 'E', 'L', 'F'};
const Bytes kArMagic = bytes_of("!<arch>\n");

// An ar archive whose "debian-binary" member name starts at `offset`, `size` bytes in all.
Bytes ar_with_member_name_at(std::size_t offset, std::size_t size) {
  // An offset below 8 would cut the ar magic itself. Every call here uses 8 or more, so the name
  // always follows the whole magic.
  Bytes bytes = filled(kArMagic, offset, ' ');
  const Bytes name = bytes_of("debian-binary");
  bytes.insert(bytes.end(), name.begin(), name.end());
  // With size 0 nothing is added: ar_with_member_name_at(8, 0) gives 8 + 13 = 21 bytes.
  bytes.resize(std::max(size, bytes.size()), ' ');
  return bytes;
}

// An empty kind means inspection must fail as unsupported. A set kind means it must succeed as
// that bare kind.
struct BareCase {
  const char* name;
  Bytes bytes;
  const char* url;
  std::optional<InstallerKind> kind;  // nothing: unsupported_installer
};

// Each BareCase becomes one instantiation, and its name field labels the failure output.
class BareInstaller : public testing::TestWithParam<BareCase> {};

TEST_P(BareInstaller, IsRecognisedByItsLeadingBytes) {
  const BareCase& c = GetParam();
  auto result = inspect_downloaded_artifact(c.bytes, url(c.url));
  if (c.kind) {
    ASSERT_TRUE(result) << c.name << ": " << failure_of(result);
    // A bare installer carries no archive listing, so archive_contents must be nullopt.
    EXPECT_EQ(*result, (InspectedArtifact{std::nullopt, *c.kind})) << c.name;
  } else {
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), Kind::UnsupportedInstaller) << c.name;
    EXPECT_EQ(result.error().to_string(), kUnsupported) << c.name;
  }
}

// The deb rows pin a 256-byte window: a name at 243 ends at byte 256 and passes, while one at 244
// ends at 257 and fails. A shorter file passes if the whole name is in it. ELF bytes count as an
// AppImage only when the URL names one, in any letter case and past a .zip suffix. Archive magic
// with nothing valid after it, and an uncompressed tar even under a .tar.gz URL, are unsupported.
INSTANTIATE_TEST_SUITE_P(
    MagicNumbers, BareInstaller,
    testing::Values(
        BareCase{"empty", {}, kNoHint, std::nullopt}, BareCase{"one byte", bytes_of("M"), kNoHint, std::nullopt},
        BareCase{"one byte with a hint", bytes_of("M"), "https://dl.example/setup.exe", std::nullopt},
        BareCase{"MZ alone", bytes_of("MZ"), kNoHint, InstallerKind::Nsis},
        BareCase{"PE file", filled(bytes_of("MZ"), 4096, 0), kNoHint, InstallerKind::Nsis},
        BareCase{"compound file", kMsiMagic, kNoHint, InstallerKind::Msi},
        BareCase{"compound file, longer", filled(kMsiMagic, 1024, 0), "https://dl.example/a.msi", InstallerKind::Msi},
        BareCase{"compound file cut to 7 bytes", Bytes(kMsiMagic.begin(), kMsiMagic.begin() + 7), kNoHint,
                 std::nullopt},
        BareCase{"deb, smallest", ar_with_member_name_at(8, 0), kNoHint, InstallerKind::Deb},
        BareCase{"deb, name ending at byte 256", ar_with_member_name_at(243, 1024), kNoHint, InstallerKind::Deb},
        BareCase{"ar, name ending at byte 257", ar_with_member_name_at(244, 1024), kNoHint, std::nullopt},
        BareCase{"ar, name starting at byte 250", ar_with_member_name_at(250, 1024), kNoHint, std::nullopt},
        BareCase{"ar, name cut short", concat({kArMagic, bytes_of("debian-binar")}), kNoHint, std::nullopt},
        BareCase{"ar of 12 bytes", concat({kArMagic, bytes_of("debi")}), kNoHint, std::nullopt},
        BareCase{"ar without the member", filled(kArMagic, 300, ' '), kNoHint, std::nullopt},
        BareCase{"deb shorter than 256 bytes", ar_with_member_name_at(60, 100), kNoHint, InstallerKind::Deb},
        BareCase{"rpm", kRpmMagic, kNoHint, InstallerKind::Rpm},
        BareCase{"rpm cut to 3 bytes", Bytes(kRpmMagic.begin(), kRpmMagic.begin() + 3), kNoHint, std::nullopt},
        BareCase{"ELF from an AppImage URL", filled(kElfMagic, 512, 0), "https://dl.example/Tool.AppImage",
                 InstallerKind::AppImage},
        BareCase{"ELF, any letter case", kElfMagic, "https://dl.example/tool.APPIMAGE", InstallerKind::AppImage},
        BareCase{"ELF from a zipped AppImage URL", kElfMagic, "https://dl.example/tool.appimage.zip",
                 InstallerKind::AppImage},
        BareCase{"ELF without a hint", filled(kElfMagic, 512, 0), kNoHint, std::nullopt},
        BareCase{"ELF from a deb URL", filled(kElfMagic, 512, 0), "https://dl.example/tool.deb", std::nullopt},
        BareCase{"ELF cut to 3 bytes", Bytes(kElfMagic.begin(), kElfMagic.begin() + 3), "https://dl.example/t.AppImage",
                 std::nullopt},
        BareCase{"disk image", filled(bytes_of("koly"), 512, 0), "https://dl.example/image.dmg", std::nullopt},
        BareCase{"text", bytes_of("<html>not found</html>"), kNoHint, std::nullopt},
        BareCase{"gzip magic alone", Bytes{0x1F, 0x8B}, kNoHint, std::nullopt},
        BareCase{"gzip magic and garbage", filled(Bytes{0x1F, 0x8B}, 512, 0xAA), kNoHint, std::nullopt},
        BareCase{"zip local header magic alone", bytes_of("PK\x03\x04"), kNoHint, std::nullopt},
        BareCase{"zip end record magic alone", bytes_of("PK\x05\x06"), kNoHint, std::nullopt},
        BareCase{"zip magic cut to 3 bytes", bytes_of("PK\x03"), kNoHint, std::nullopt},
        BareCase{"uncompressed tar", tar_archive({file_entry("setup.msi", "x")}), "https://dl.example/setup.msi.tar.gz",
                 std::nullopt}));

struct MismatchCase {
  Bytes bytes;
  const char* url;
  const char* message;
};

// The hint comes from the URL's last extensions, past .tar.gz or .zip and in any letter case. So
// Quennet.app.tar.gz expects macapp, and pkg.deb.zip expects deb.
TEST(Inspection, RefusesABareInstallerOfAnotherKindThanTheUrlNames) {
  const std::vector<MismatchCase> cases = {
      {bytes_of("MZ"), "https://dl.example/Quennet.app.tar.gz", "installer mismatch: expected macapp, got nsis"},
      {kMsiMagic, "https://dl.example/setup.exe", "installer mismatch: expected nsis, got msi"},
      {ar_with_member_name_at(8, 64), "https://dl.example/pkg.rpm", "installer mismatch: expected rpm, got deb"},
      {kRpmMagic, "https://dl.example/pkg.deb.zip", "installer mismatch: expected deb, got rpm"},
      {bytes_of("MZ"), "https://dl.example/tool.AppImage", "installer mismatch: expected appimage, got nsis"},
  };
  for (const auto& c : cases) {
    auto result = inspect_downloaded_artifact(c.bytes, url(c.url));
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error().kind(), Kind::InstallerMismatch) << c.url;
    EXPECT_EQ(result.error().to_string(), c.message) << c.url;
  }
  // The same bytes pass when the URL agrees or says nothing.
  EXPECT_TRUE(inspect_downloaded_artifact(bytes_of("MZ"), url("https://dl.example/SETUP.EXE")));
  EXPECT_TRUE(inspect_downloaded_artifact(kMsiMagic, url("https://dl.example/tool.msi.zip")));
  // A .dmg URL does not stand against msi bytes, so this inspection succeeds as well.
  EXPECT_TRUE(inspect_downloaded_artifact(kMsiMagic, url("https://dl.example/tool.dmg")));
}

// ---- archives ----

enum class Format { TarGz, Zip };

// Builds the same members as a gzip-compressed tar or as a zip, so each parameterised archive test
// runs once per format.
Bytes archive_of(Format format, const std::vector<ArchiveMember>& members) {
  return format == Format::TarGz ? tar_gz_archive(members) : zip_archive(members);
}

class ArchiveInspection : public testing::TestWithParam<Format> {
 protected:
  Bytes archive(const std::vector<ArchiveMember>& members) const { return archive_of(GetParam(), members); }
};

INSTANTIATE_TEST_SUITE_P(Formats, ArchiveInspection, testing::Values(Format::TarGz, Format::Zip));

// Only names that name a kind are listed, in archive order with their sizes. The bundle folder
// appears once as Quennet.app/ with size 0. Extensions match in any letter case, so Helper.EXE is
// an 8-byte nsis. A bare ".app", "archive.", and the folders and files inside the bundle are not
// listed. The first listed entry, the bundle, agrees with the URL's macapp hint.
TEST_P(ArchiveInspection, ListsTheEntriesThatNameAKindInArchiveOrder) {
  const Bytes bytes = archive({
      folder_entry("Quennet.app/"),
      folder_entry("Quennet.app/Contents/"),
      file_entry("Quennet.app/Contents/Info.plist", "<plist/>"),
      file_entry("Quennet.app/Contents/MacOS/quennet", "#!/bin/sh\n"),
      file_entry("Quennet.app/Contents/Resources/Helper.EXE", "MZhelper"),
      file_entry("Quennet.app/Contents/Resources/.app", "hidden, no extension"),
      file_entry("tools/x.AppImage", "elf"),
      file_entry("tools/pkg.deb", "deb!"),
      file_entry("tools/pkg.rpm", "rpm"),
      file_entry("tools/installer.nsis", "n"),
      file_entry("README.txt", "read me"),
      file_entry("archive.", "trailing dot"),
  });
  auto result = inspect_downloaded_artifact(bytes, url("https://dl.example/apps/Quennet.app.tar.gz"));
  ASSERT_TRUE(result) << failure_of(result);
  const std::vector<InspectedFile> expected = {
      {"Quennet.app/", 0, InstallerKind::MacApp},
      {"Quennet.app/Contents/Resources/Helper.EXE", 8, InstallerKind::Nsis},
      {"tools/x.AppImage", 3, InstallerKind::AppImage},
      {"tools/pkg.deb", 4, InstallerKind::Deb},
      {"tools/pkg.rpm", 3, InstallerKind::Rpm},
      {"tools/installer.nsis", 1, InstallerKind::Nsis},
  };
  EXPECT_EQ(*result, (InspectedArtifact{ArchiveListing(expected), InstallerKind::MacApp}));
}

TEST_P(ArchiveInspection, TakesTheKindOfTheFirstListedEntry) {
  struct Case {
    std::vector<ArchiveMember> members;
    const char* url;
    InstallerKind kind;
  };
  // A file under a .app folder is enough to name the bundle, and a leading "./" does not hide an
  // exe. "notes.msi.txt" is judged by its last extension only.
  const std::vector<Case> cases = {
      {{file_entry("./setup.exe", "MZ"), file_entry("notes.msi.txt", "")}, kNoHint, InstallerKind::Nsis},
      {{file_entry("readme", ""), file_entry("First.app/x", ""), folder_entry("Second.app/")},
       kNoHint,
       InstallerKind::MacApp},
      {{file_entry("a/b/tool.msi", "m"), file_entry("c/other.msi", "mm")},
       "https://dl.example/tool.msi.zip",
       InstallerKind::Msi},
      {{file_entry("pkg.deb", "d"), file_entry("pkg.rpm", "r"), file_entry("img.appimage", "a")},
       kNoHint,
       InstallerKind::Deb},
  };
  for (const auto& c : cases) {
    // Each case is built in the fixture's format, so zip and tar.gz must give the same verdict.
    auto result = inspect_downloaded_artifact(archive(c.members), url(c.url));
    ASSERT_TRUE(result) << failure_of(result);
    EXPECT_EQ(result->installer_kind, c.kind);
    ASSERT_TRUE(result->archive_contents);
    EXPECT_FALSE(result->archive_contents->empty());
  }
}

TEST_P(ArchiveInspection, RefusesWhatTheUrlContradictsOrWhatHoldsBothMsiAndNsis) {
  struct Case {
    std::vector<ArchiveMember> members;
    const char* url;
    Kind kind;
    const char* message;
  };
  // An archive with no entries and one whose names name no kind are both unsupported, the same
  // answer as unknown bare bytes.
  const std::vector<Case> cases = {
      {{file_entry("setup.exe", "MZ")},
       "https://dl.example/Quennet.app.tar.gz",
       Kind::InstallerMismatch,
       "installer mismatch: expected macapp, got nsis"},
      {{folder_entry("Quennet.app/"), file_entry("setup.msi", "")},
       "https://dl.example/tool.msi.zip",
       Kind::InstallerMismatch,
       "installer mismatch: expected msi, got macapp"},
      {{file_entry("setup.msi", ""), file_entry("setup.exe", "")},
       kNoHint,
       Kind::ConflictingInstallations,
       "multiple installations were detected"},
      // The conflict is found before the hint is compared.
      {{folder_entry("Quennet.app/"), file_entry("a.nsis", ""), file_entry("b.MSI", "")},
       "https://dl.example/Quennet.app.tar.gz",
       Kind::ConflictingInstallations,
       "multiple installations were detected"},
      {{}, kNoHint, Kind::UnsupportedInstaller, kUnsupported},
      {{file_entry("readme.txt", "x"), folder_entry("bin/"), file_entry("bin/tool", "y")},
       kNoHint,
       Kind::UnsupportedInstaller,
       kUnsupported},
  };
  for (const auto& c : cases) {
    auto result = inspect_downloaded_artifact(archive(c.members), url(c.url));
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().kind(), c.kind) << c.message;
    EXPECT_EQ(result.error().to_string(), c.message);
  }
}

// Inspection only lists; an entry that would land outside the folder it is unpacked into
// makes the whole archive unsupported, whether its name names a kind or not.
TEST_P(ArchiveInspection, RefusesArchivesWithUnsafeNames) {
  // Each set ends in an entry that climbs out through ".." or starts at the root, so
  // members.back() names it in failure output. It is refused even after a safe entry with the same
  // file name.
  const std::vector<std::vector<ArchiveMember>> unsafe = {
      {file_entry("setup.msi", ""), file_entry("../setup.msi", "")},
      {file_entry("/opt/setup.msi", "")},
      {folder_entry("Quennet.app/"), file_entry("Quennet.app/../../etc/profile", "")},
      {file_entry("a/..", "")},
      {file_entry("..", "")},
  };
  for (const auto& members : unsafe) {
    auto result = inspect_downloaded_artifact(archive(members), url(kNoHint));
    ASSERT_FALSE(result) << members.back().path;
    EXPECT_EQ(result.error().kind(), Kind::UnsupportedInstaller) << members.back().path;
  }
  // Leading and inner "." components and doubled slashes are harmless.
  auto result = inspect_downloaded_artifact(archive({file_entry("./a/./b//setup.msi", "m"), file_entry(".hidden", "")}),
                                            url(kNoHint));
  ASSERT_TRUE(result) << failure_of(result);
  // ".hidden" names no kind and is left out. The listed path is kept as written, not normalised.
  EXPECT_EQ(result->archive_contents->kept(), (std::vector<InspectedFile>{{"./a/./b//setup.msi", 1, InstallerKind::Msi}}));
}

TEST(TarGzInspection, RefusesLinksThatPointOutside) {
  // Absolute link targets and targets that climb out with ".." are refused, for symbolic and hard
  // links alike.
  const std::vector<ArchiveMember> unsafe_links = {
      symlink_entry("Quennet.app/Contents/lib", "/usr/lib"),
      symlink_entry("Quennet.app/Contents/up", "../../outside"),
      hardlink_entry("Quennet.app/Contents/passwd", "/etc/passwd"),
      hardlink_entry("Quennet.app/Contents/x", "a/../../x"),
  };
  for (const auto& link : unsafe_links) {
    auto result = inspect_downloaded_artifact(tar_gz_archive({folder_entry("Quennet.app/"), link}), url(kNoHint));
    ASSERT_FALSE(result) << link.link_target;
    EXPECT_EQ(result.error().kind(), Kind::UnsupportedInstaller) << link.link_target;
  }
  // A plain relative symlink target and a hard link to an entry inside the archive both pass, and
  // the bundle still decides the kind.
  auto result = inspect_downloaded_artifact(
      tar_gz_archive({folder_entry("Quennet.app/"), file_entry("Quennet.app/Contents/A/lib.so", "x"),
                      symlink_entry("Quennet.app/Contents/Current", "A"),
                      hardlink_entry("Quennet.app/Contents/copy.so", "Quennet.app/Contents/A/lib.so")}),
      url(kNoHint));
  ASSERT_TRUE(result) << failure_of(result);
  EXPECT_EQ(result->installer_kind, InstallerKind::MacApp);
}

// On this platform a backslash is an ordinary character of a tar path.
TEST(TarGzInspection, TakesABackslashAsPartOfAName) {
  auto result = inspect_downloaded_artifact(tar_gz_archive({file_entry("..\\setup.msi", "m")}), url(kNoHint));
  ASSERT_TRUE(result) << failure_of(result);
  // The name is listed exactly as stored, backslash included.
  EXPECT_EQ(result->archive_contents->kept(), (std::vector<InspectedFile>{{"..\\setup.msi", 1, InstallerKind::Msi}}));
}

// libarchive's ZIP reader turns backslashes in entry names into slashes, so a ZIP entry
// "..\setup.msi" climbs out like "../setup.msi" and is refused.
TEST(ZipInspection, TakesABackslashAsASeparator) {
  auto inside = inspect_downloaded_artifact(zip_archive({file_entry("Tool\\setup.msi", "m")}), url(kNoHint));
  ASSERT_TRUE(inside) << failure_of(inside);
  // The listed name shows the converted slash, not the stored backslash.
  EXPECT_EQ(inside->archive_contents->kept(), (std::vector<InspectedFile>{{"Tool/setup.msi", 1, InstallerKind::Msi}}));
  auto outside = inspect_downloaded_artifact(zip_archive({file_entry("..\\setup.msi", "m")}), url(kNoHint));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), Kind::UnsupportedInstaller);
}

TEST_P(ArchiveInspection, RefusesDamagedArchives) {
  // Data that hardly compresses, so that cuts and damage land in the entries' data.
  std::string noise(200'000, '\0');
  // A fixed-seed generator fills each byte from the top bits of its state, so the archive is the
  // same on every run.
  std::uint32_t state = 7;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  const Bytes good = archive({file_entry("setup.msi", noise), file_entry("other.msi", noise)});
  ASSERT_TRUE(inspect_downloaded_artifact(good, url(kNoHint)));
  // The half cut ends the stream inside the entries' data. Dropping the last 8 bytes leaves that
  // data whole but removes part of the archive's closing bytes, which inspection must reach to
  // notice.
  Bytes cut_in_half(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes cut_at_end(good.begin(), good.end() - 8);
  std::vector<Bytes> damaged = {cut_in_half, cut_at_end};
  // Only tar.gz gets the mid-stream damage case; for zip the two cuts are the damaged inputs.
  if (GetParam() == Format::TarGz) {
    // Damage inside Huffman-coded data garbles everything after it, the next header
    // included. (Damage inside stored blocks is caught by the trailer's checksum, which
    // inspection reads through to.)
    std::string lines;
    // Repetitive text compresses unlike the noise above. The undamaged copy must pass first, so
    // that the later failure comes only from the damage.
    for (int i = 0; lines.size() < 200'000; ++i) lines += "line " + std::to_string(i * 7) + " of the text\n";
    Bytes corrupted = archive({file_entry("notes.txt", lines), file_entry("setup.msi", lines)});
    ASSERT_TRUE(inspect_downloaded_artifact(corrupted, url(kNoHint)));
    // Inverts 64 bytes starting a third of the way into the archive.
    for (std::size_t i = corrupted.size() / 3; i < corrupted.size() / 3 + 64; ++i) {
      corrupted[i] = static_cast<std::uint8_t>(~corrupted[i]);
    }
    damaged.push_back(corrupted);
  }
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    auto result = inspect_downloaded_artifact(damaged[i], url(kNoHint));
    ASSERT_FALSE(result) << "case " << i;
    EXPECT_EQ(result.error().kind(), Kind::UnsupportedInstaller) << "case " << i;
  }
}

TEST(TarGzInspection, RefusesAHeaderThatAnnouncesMoreDataThanFollows) {
  // The header announces 4 GiB of data but only 4096 zero bytes follow, so walking to the next
  // header runs off the end.
  const Bytes bytes = gzip(concat({ustar_header("setup.msi", std::uint64_t{4} << 30), Bytes(4096, 0)}));
  auto result = inspect_downloaded_artifact(bytes, url(kNoHint));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::UnsupportedInstaller);
}

// 64 MiB of zeros packed into about 64 KiB: listing walks past the data without holding it,
// so a cap of 64 KiB on what is held is enough.
TEST(TarGzInspection, WalksPastLargeEntriesWithoutHoldingThem) {
  const Bytes bomb = tar_gz_archive({zero_file_entry("payload.bin", 64 << 20), file_entry("setup.msi", "MZ")});
  // Guards the premise: the packed archive stays small while the entry it holds is 64 MiB.
  ASSERT_LT(bomb.size(), 256u * 1024);
  // The payload gets past a 64 KiB byte cap because its data is skipped, and setup.msi is listed
  // with its 2 bytes.
  auto result = inspect_downloaded_artifact(bomb, url(kNoHint), {.max_bytes = 64 << 10, .max_entries = 10});
  ASSERT_TRUE(result) << failure_of(result);
  EXPECT_EQ(result->archive_contents->kept(), (std::vector<InspectedFile>{{"setup.msi", 2, InstallerKind::Msi}}));
}

TEST_P(ArchiveInspection, RefusesMoreEntriesThanTheCap) {
  std::vector<ArchiveMember> members;
  for (int i = 0; i < 100; ++i) members.push_back(file_entry("part" + std::to_string(i) + ".msi", ""));
  const Bytes bytes = archive(members);
  // Exactly max_entries entries pass; a cap one lower refuses the same archive.
  auto at_cap = inspect_downloaded_artifact(bytes, url(kNoHint), {.max_bytes = 1 << 20, .max_entries = 100});
  ASSERT_TRUE(at_cap) << failure_of(at_cap);
  EXPECT_EQ(at_cap->archive_contents->size(), 100u);
  ensure_log_capture();
  // Drains whatever earlier tests logged, so only this refusal's line is counted below.
  take_log_lines();
  auto past_cap = inspect_downloaded_artifact(bytes, url(kNoHint), {.max_bytes = 1 << 20, .max_entries = 99});
  ASSERT_FALSE(past_cap);
  EXPECT_EQ(past_cap.error().kind(), Kind::UnsupportedInstaller);
  // The answer's text is fixed; the log names the cap that refused the archive.
  const auto lines = take_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN Artifact refused at a limit of inspection limit=archive has more than 99 entries"),
            std::string::npos)
      << lines[0];
}

// Names are judged and let go, not held: listing them takes nothing from the byte cap, which
// is for what is read whole.
TEST_P(ArchiveInspection, ListsNamesWithoutTakingFromTheByteCap) {
  std::vector<ArchiveMember> members;
  // Each name is 95 letters plus ".msi", and the letter differs per entry so all ten names are
  // distinct.
  for (int i = 0; i < 10; ++i) members.push_back(file_entry(std::string(95, 'a' + i) + ".msi", ""));  // 99 bytes each
  // A byte cap of 0 still lets all ten names through.
  auto result = inspect_downloaded_artifact(archive(members), url(kNoHint), {.max_bytes = 0, .max_entries = 100});
  ASSERT_TRUE(result) << failure_of(result);
  EXPECT_EQ(result->archive_contents->size(), 10u);
}

}  // namespace
