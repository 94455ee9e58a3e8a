// The verdict on an archive listing, and the listing as one line of text.
#include <gtest/gtest.h>

#include "artifact_test_support.hpp"

namespace {

using namespace artifact_test;
using tervalune_solmere_hub::operations::artifact::ArchiveListing;
using tervalune_solmere_hub::operations::artifact::InspectedArtifact;
using tervalune_solmere_hub::operations::artifact::InspectedFile;
using tervalune_solmere_hub::operations::artifact::InstallerKind;
using tervalune_solmere_hub::operations::artifact::render_archive_listing;
using tervalune_solmere_hub::operations::artifact::resolve_archive;
using tervalune_solmere_hub::operations::error::Kind;

// Each fixture holds a path, a size in bytes and the kind that path names; the tables below reuse
// them as listing entries.
const InspectedFile kBundle{"Quennet.app/", 0, InstallerKind::MacApp};
const InspectedFile kMsi{"setup.msi", 2048, InstallerKind::Msi};
const InspectedFile kNsis{"setup.exe", 4096, InstallerKind::Nsis};
const InspectedFile kDeb{"pkg.deb", 10, InstallerKind::Deb};

// One row of the table below. A set kind means resolve_archive must succeed with that kind. An
// empty kind means it must fail, and only then are error and message read, so success rows leave
// them at their defaults.
struct ResolveCase {
  const char* name;
  std::vector<InspectedFile> listing;
  InstallerKind hint;
  std::optional<InstallerKind> kind;  // nothing: the error below
  Kind error = Kind::UnsupportedInstaller;
  const char* message = "";
};

// The rows pin the order of the checks. An empty listing is unsupported whatever the hint. Msi and
// nsis together conflict even when the hint agrees with the first entry. Otherwise a hint other
// than Unknown must equal the first entry's kind, so a MacApp hint fails against {deb, bundle}
// even though the bundle is listed.
TEST(ResolveArchive, TakesTheFirstKindUnlessTheListingOrTheHintSpeaksAgainstIt) {
  const std::vector<ResolveCase> cases = {
      {"one bundle", {kBundle}, InstallerKind::Unknown, InstallerKind::MacApp},
      {"bundle first, hint agrees", {kBundle, kDeb, kMsi}, InstallerKind::MacApp, InstallerKind::MacApp},
      {"first entry decides", {kDeb, kBundle}, InstallerKind::Unknown, InstallerKind::Deb},
      {"msi without nsis", {kMsi, kMsi}, InstallerKind::Msi, InstallerKind::Msi},
      {"empty", {}, InstallerKind::Unknown, std::nullopt, Kind::UnsupportedInstaller, "unsupported installer format"},
      {"empty with a hint",
       {},
       InstallerKind::Msi,
       std::nullopt,
       Kind::UnsupportedInstaller,
       "unsupported installer format"},
      {"msi and nsis",
       {kBundle, kNsis, kDeb, kMsi},
       InstallerKind::MacApp,
       std::nullopt,
       Kind::ConflictingInstallations,
       "multiple installations were detected"},
      {"hint disagrees",
       {kNsis},
       InstallerKind::Msi,
       std::nullopt,
       Kind::InstallerMismatch,
       "installer mismatch: expected msi, got nsis"},
      {"hint names a later entry",
       {kDeb, kBundle},
       InstallerKind::MacApp,
       std::nullopt,
       Kind::InstallerMismatch,
       "installer mismatch: expected macapp, got deb"},
  };
  for (const auto& c : cases) {
    auto result = resolve_archive(c.listing, c.hint);
    if (c.kind) {
      ASSERT_TRUE(result) << c.name << ": " << failure_of(result);
      // A success also carries the listing, rebuilt here from the same entries, so the comparison
      // checks that resolve_archive keeps the entries and not only the kind.
      EXPECT_EQ(*result, (InspectedArtifact{ArchiveListing(c.listing), *c.kind})) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind(), c.error) << c.name;
      EXPECT_EQ(result.error().to_string(), c.message) << c.name;
    }
  }
}

struct RenderCase {
  std::vector<InspectedFile> entries;
  InstallerKind kind;
  const char* text;
};

// Each entry renders as path (kind, size B), joined by "; ", after the given kind. An empty
// listing leaves the text ending right after "archive contents: ". The largest 64-bit size prints
// in full, and a space in a path is kept. A byte that is not valid text in a path comes out
// replaced rather than raw.
TEST(RenderArchiveListing, WritesTheKindAndEveryEntry) {
  const std::vector<RenderCase> cases = {
      {{}, InstallerKind::MacApp, "installer kind: macapp; archive contents: "},
      {{kBundle}, InstallerKind::MacApp, "installer kind: macapp; archive contents: Quennet.app/ (macapp, 0 B)"},
      {{kMsi, kNsis, kDeb},
       InstallerKind::Unknown,
       "installer kind: unknown; archive contents: setup.msi (msi, 2048 B); setup.exe (nsis, 4096 B); pkg.deb (deb, 10 "
       "B)"},
      {{{"a b/x.AppImage", 18446744073709551615u, InstallerKind::AppImage}, {"r.rpm", 1, InstallerKind::Rpm}},
       InstallerKind::AppImage,
       "installer kind: appimage; archive contents: a b/x.AppImage (appimage, 18446744073709551615 B); r.rpm (rpm, 1 "
       "B)"},
      {{{"bad\xFF.msi", 3, InstallerKind::Msi}},
       InstallerKind::Msi,
       "installer kind: msi; archive contents: bad\xEF\xBF\xBD.msi (msi, 3 B)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_archive_listing(c.entries, c.kind), c.text);
}

// Builds count bundle entries, each with size i, with each path padded on the left with 'n' up to
// path_length bytes. For i = 3 and the default of 8, "3.app/" becomes "nn3.app/". A path already
// longer than path_length is left as it is.
std::vector<InspectedFile> numbered(std::size_t count, std::size_t path_length = 8) {
  std::vector<InspectedFile> entries;
  for (std::size_t i = 0; i < count; ++i) {
    std::string path = std::to_string(i) + ".app/";
    path.insert(0, path_length > path.size() ? path_length - path.size() : 0, 'n');
    entries.push_back(InspectedFile{path, i, InstallerKind::MacApp});
  }
  return entries;
}

// A listing keeps the first entries whole, as many as fit, and counts the rest; what the
// verdict and the extraction need is kept of every entry.
TEST(ArchiveListing, KeepsTheFirstEntriesAndCountsTheRest) {
  const std::vector<InspectedFile> entries = numbered(100'000);
  const ArchiveListing listing(entries);
  EXPECT_EQ(listing.size(), 100'000u);
  // kept() must be exactly the first kKeptEntries entries in order, so with these 8-byte paths the
  // entry cap, not the byte cap, is what stops keeping.
  const std::vector<InspectedFile> first(entries.begin(), entries.begin() + ArchiveListing::kKeptEntries);
  EXPECT_EQ(listing.kept(), first);
  EXPECT_EQ(listing.left_out(), 100'000u - ArchiveListing::kKeptEntries);
  EXPECT_EQ(listing.first_kind(), InstallerKind::MacApp);
  // Sizes grow with the index, so the largest bundle is the very last entry, far past the kept
  // ones. largest_of must therefore be tracked over every entry.
  ASSERT_NE(listing.largest_of(InstallerKind::MacApp), nullptr);
  EXPECT_EQ(*listing.largest_of(InstallerKind::MacApp), entries.back());
  EXPECT_FALSE(listing.lists(InstallerKind::Msi));

  // Long paths fill the kept bytes before the count: 2 KiB each, so 4 of them.
  const ArchiveListing long_paths{numbered(10, 2048)};
  EXPECT_EQ(long_paths.kept().size(), ArchiveListing::kKeptPathBytes / 2048);
  EXPECT_EQ(long_paths.size(), 10u);
  // A first path longer than all the kept bytes keeps nothing whole, and still gives the kind.
  const ArchiveListing one_huge{numbered(1, ArchiveListing::kKeptPathBytes + 1)};
  EXPECT_TRUE(one_huge.kept().empty());
  // The oversized entry still counts as left out, so size() stays kept plus left out.
  EXPECT_EQ(one_huge.left_out(), 1u);
  EXPECT_EQ(one_huge.first_kind(), InstallerKind::MacApp);
}

TEST(ArchiveListing, KeepsTheFirstKindAndTheLargestOfEachKind) {
  const ArchiveListing listing(std::vector<InspectedFile>{
      kDeb, {"b.msi", 10, InstallerKind::Msi}, {"c.msi", 12, InstallerKind::Msi}, {"d.msi", 12, InstallerKind::Msi}, kNsis});
  EXPECT_EQ(listing.first_kind(), InstallerKind::Deb);
  // c.msi and d.msi tie at 12 bytes. The earlier one is returned, so a tie does not replace the
  // entry already held.
  EXPECT_EQ(*listing.largest_of(InstallerKind::Msi), (InspectedFile{"c.msi", 12, InstallerKind::Msi}));
  EXPECT_EQ(*listing.largest_of(InstallerKind::Deb), kDeb);
  EXPECT_TRUE(listing.lists(InstallerKind::Nsis));
  EXPECT_EQ(listing.largest_of(InstallerKind::MacApp), nullptr);
  // A listing built with no entries has no first entry and reports Unknown.
  EXPECT_EQ(ArchiveListing().first_kind(), InstallerKind::Unknown);
}

// The text of a listing of any size is the kept entries and a count of the rest; a small
// listing reads as it always did.
TEST(RenderArchiveListing, NamesTheKeptEntriesAndCountsTheRest) {
  // 140,003 entries with 250-byte paths are far more than fit. The text must stop after the
  // entries the kept path bytes allow and close with a count of the rest.
  const std::vector<InspectedFile> entries = numbered(140'003, 250);
  const std::string text = render_archive_listing(entries, InstallerKind::MacApp);
  // The 4096 spare bytes cover the header, each kept entry's kind and size, and the closing count,
  // so the text stays near the byte cap however long the listing is.
  EXPECT_LE(text.size(), ArchiveListing::kKeptPathBytes + 4096);
  EXPECT_TRUE(text.starts_with("installer kind: macapp; archive contents: " + entries[0].path + " (macapp, 0 B); " +
                               entries[1].path + " (macapp, 1 B); "))
      << text.substr(0, 200);
  // With 250-byte paths, kKeptPathBytes / 250 entries fit whole. The last kept one has index kept
  // - 1, and so size kept - 1.
  const std::size_t kept = ArchiveListing::kKeptPathBytes / 250;
  EXPECT_TRUE(text.ends_with(entries[kept - 1].path + " (macapp, " + std::to_string(kept - 1) + " B); and " +
                             std::to_string(140'003 - kept) + " more"))
      << text.substr(text.size() - 200);
  // Rendering from a prebuilt ArchiveListing must give the same text as rendering from the raw
  // vector.
  EXPECT_EQ(render_archive_listing(ArchiveListing(entries), InstallerKind::MacApp), text);
  // A listing of exactly kKeptEntries short entries leaves nothing out, so no "and N more" suffix
  // may appear.
  EXPECT_EQ(render_archive_listing(numbered(ArchiveListing::kKeptEntries), InstallerKind::MacApp).find("more"),
            std::string::npos);
}

}  // namespace
