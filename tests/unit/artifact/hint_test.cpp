// The installer kind a download URL's file name suggests.
#include <gtest/gtest.h>

#include "operations/artifact/artifact.hpp"

namespace {

using tervalune_solmere_hub::operations::artifact::file_extension;
using tervalune_solmere_hub::operations::artifact::installer_hint_from_url;
using tervalune_solmere_hub::operations::artifact::InstallerKind;

// One URL and the kind its file name should suggest.
struct HintCase {
  const char* url;
  InstallerKind expected;
};

class InstallerHint : public testing::TestWithParam<HintCase> {};

TEST_P(InstallerHint, ComesFromTheLastPathSegment) {
  auto url = http::Url::parse(GetParam().url);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(installer_hint_from_url(*url), GetParam().expected) << GetParam().url;
}

// Extension case and the query are ignored, so .EXE gives Nsis and the '.deb' in the query has no
// effect. One outer .zip or .tar.gz is removed before the inner extension is read. A bare .tar.gz,
// .dmg, no file name, or a name that is only ".app" gives Unknown.
INSTANTIATE_TEST_SUITE_P(
    Urls, InstallerHint,
    testing::Values(HintCase{"https://dl.example/apps/Quennet.app.tar.gz", InstallerKind::MacApp},
                    HintCase{"https://dl.example/setup.EXE", InstallerKind::Nsis},
                    HintCase{"https://dl.example/tool.msi.zip", InstallerKind::Msi},
                    HintCase{"https://dl.example/bundle.tar.gz", InstallerKind::Unknown},
                    HintCase{"https://dl.example/image.dmg", InstallerKind::Unknown},
                    HintCase{"https://dl.example/apps/", InstallerKind::Unknown},
                    HintCase{"https://dl.example", InstallerKind::Unknown},
                    HintCase{"https://dl.example/Tool.AppImage?token=x.deb", InstallerKind::AppImage},
                    HintCase{"https://dl.example/pkg.deb.tar.gz", InstallerKind::Deb},
                    // Only one wrapper is cut off, ".zip" first.
                    HintCase{"https://dl.example/x.app.tar.gz.zip", InstallerKind::Unknown},
                    HintCase{"https://dl.example/x.rpm.zip.tar.gz", InstallerKind::Unknown},
                    // Escapes are not decoded: "%2Eapp" is no extension of its own.
                    HintCase{"https://dl.example/Quennet%2Eapp", InstallerKind::Unknown},
                    HintCase{"https://dl.example/.app", InstallerKind::Unknown}));

// A trailing slash is dropped before the last segment is taken, and the case is kept. A name whose
// only dot is its first character has no extension, while a trailing dot gives an empty extension
// rather than none.
TEST(FileExtension, IsTheTextAfterTheLastDotOfTheFileName) {
  EXPECT_EQ(file_extension("Quennet.app/"), "app");
  EXPECT_EQ(file_extension("a.b/Setup.Exe"), "Exe");
  EXPECT_EQ(file_extension("folder.d/file"), std::nullopt);
  EXPECT_EQ(file_extension(".hidden"), std::nullopt);
  EXPECT_EQ(file_extension("archive."), "");
}

}  // namespace
