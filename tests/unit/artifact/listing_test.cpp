// The verdict on an archive listing, and the listing as one line of text.
#include <gtest/gtest.h>

#include "artifact_test_support.hpp"

namespace {

using namespace artifact_test;
using tervalune_solmere_hub::operations::artifact::InspectedArtifact;
using tervalune_solmere_hub::operations::artifact::InspectedFile;
using tervalune_solmere_hub::operations::artifact::InstallerKind;
using tervalune_solmere_hub::operations::artifact::render_archive_listing;
using tervalune_solmere_hub::operations::artifact::resolve_archive;
using tervalune_solmere_hub::operations::error::Kind;

const InspectedFile kBundle{"Quennet.app/", 0, InstallerKind::MacApp};
const InspectedFile kMsi{"setup.msi", 2048, InstallerKind::Msi};
const InspectedFile kNsis{"setup.exe", 4096, InstallerKind::Nsis};
const InspectedFile kDeb{"pkg.deb", 10, InstallerKind::Deb};

struct ResolveCase {
  const char* name;
  std::vector<InspectedFile> listing;
  InstallerKind hint;
  std::optional<InstallerKind> kind;  // nothing: the error below
  Kind error = Kind::UnsupportedInstaller;
  const char* message = "";
};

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
      EXPECT_EQ(*result, (InspectedArtifact{c.listing, *c.kind})) << c.name;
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

}  // namespace
