// The path checks shared by launch, locate and uninstall, over real files and folders.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "files.hpp"
#include "log_capture.hpp"
#include "operations/common/common.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tervalune_solmere_hub::operations;
using common::error::Error;

// Only the last component counts, trailing slashes are ignored, and the extension is compared
// without regard to case. A name of just ".app" starts with a dot and so has no extension. "..app"
// splits into stem "." and extension ".app". "" and "/" have no file name at all.
TEST(BundleTest, LooksAtTheLastComponentsExtensionInAnyCase) {
  struct Case {
    std::string path;
    bool is_app;
  };
  const Case cases[] = {
      {"/Applications/Quennet.app", true},  {"/Applications/Quennet.APP", true}, {"/Applications/Quennet.aPp", true},
      {"/Applications/Quennet.app/", true}, {"/Applications/Quennet.app//", true}, {"Quennet.app", true},
      {"/Applications/.app", false},        {"/Applications/.app/", false},       {"/Applications/Quennet", false},
      {"/Applications/Quennet.apps", false}, {"/Applications/Quennet.app.zip", false}, {"/Quennet.app/Contents", false},
      {"/a/..app", true},                   {"", false},                          {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(common::has_app_extension(c.path), c.is_app) << c.path;
}

class PathCheck : public ::testing::Test {
 protected:
  // Every test of this fixture works inside its own temporary folder.
  test_support::TempFolder folder_;
};

TEST_F(PathCheck, PassesBundlesByNameAndRegularFilesByKind) {
  const fs::path bundle = folder_.path() / "Quennet.app";
  const fs::path capitals = folder_.path() / "Brassel.APP";
  const fs::path plain_folder = folder_.path() / "Quennet";
  const fs::path file = folder_.path() / "quennet-bin";
  const fs::path file_named_app = folder_.path() / "Lumaro.app.txt";
  const fs::path link_to_bundle = folder_.path() / "Link.app";
  const fs::path dangling = folder_.path() / "Gone.app";
  // The setup makes three folders (two named *.app with different case, one with no extension) and
  // two regular files, one of them named like a bundle. It adds a symlink to a bundle and a
  // symlink whose target does not exist.
  fs::create_directories(bundle);
  fs::create_directories(capitals);
  fs::create_directories(plain_folder);
  test_support::write_file(file, "x");
  test_support::write_file(file_named_app, "x");
  fs::create_directory_symlink(bundle, link_to_bundle);
  fs::create_symlink(folder_.path() / "nowhere", dangling);

  struct Case {
    fs::path path;
    std::optional<Error> failure;
  };
  // Regular files pass whatever their name. Folders pass only with a .app extension in any case. A
  // symlink is judged by its target, and a dangling link counts as missing, not as "not a bundle".
  const Case cases[] = {
      {bundle, std::nullopt},
      {capitals, std::nullopt},
      {fs::path(bundle.string() + "/"), std::nullopt},
      {file, std::nullopt},
      {file_named_app, std::nullopt},
      {link_to_bundle, std::nullopt},
      {plain_folder, Error::NotAppBundle},
      {folder_.path() / "Missing.app", Error::PathMissing},
      {dangling, Error::PathMissing},
  };
  for (const auto& c : cases) {
    auto checked = common::validate_install_target_path(c.path);
    if (!c.failure) {
      ASSERT_TRUE(checked) << c.path;
      // On success the path comes back exactly as given, trailing slash included; it is not
      // normalised.
      EXPECT_EQ(*checked, c.path);
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error(), *c.failure) << c.path;
    }
  }
}

TEST_F(PathCheck, FailuresLogTheCheckLineAndTheErrorEvent) {
  // The capture is installed once, and this first take discards lines logged earlier, so only
  // lines from the checks below are counted.
  test_support::ensure_log_capture();
  test_support::take_log_lines();
  fs::create_directories(folder_.path() / "Plain");
  const std::string missing = (folder_.path() / "Missing.app").string();
  const std::string plain = (folder_.path() / "Plain").string();
  ASSERT_FALSE(common::validate_install_target_path(missing));
  auto lines = test_support::take_log_lines();
  // Each failure logs exactly two lines. The first is the check's own ERROR line, with the
  // function's span, its path field and the reason. The second is an error event carrying the
  // display text that error::to_string gives.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ERROR validate_install_target_path{path=" + missing + "}: Selected install path does not exist path=" + missing), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("error=selected path does not exist"), std::string::npos) << lines[1];

  ASSERT_FALSE(common::validate_install_target_path(plain));
  // take_log_lines empties the capture, so this second take holds only the lines from the check on
  // the plain folder.
  lines = test_support::take_log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Selected install path is not a macOS app bundle or executable path=" + plain), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("error=select the application's .app bundle or executable"), std::string::npos) << lines[1];
}

TEST(ErrorText, IsTheDisplayTextOfEachVariant) {
  // These texts are the same ones that appear after "error=" in the logged events above.
  EXPECT_EQ(common::error::to_string(Error::PathMissing), "selected path does not exist");
  EXPECT_EQ(common::error::to_string(Error::NotAppBundle), "select the application's .app bundle or executable");
}

TEST(RecordedPath, RefusesNulBytesAndRelativePaths) {
  EXPECT_EQ(common::checked_recorded_path("/Applications/Tervalune/Quennet.app"),
            fs::path("/Applications/Tervalune/Quennet.app"));
  // The view is built with an explicit length of 26, so the embedded NUL is kept. The error quotes
  // the path in debug form, where the NUL shows as \0.
  EXPECT_EQ(common::checked_recorded_path(std::string_view("/Applications\0/Quennet.app", 26)).error(),
            "install path contains a NUL byte: \"/Applications\\0/Quennet.app\"");
  // Paths are refused unless absolute; a path starting with ".." counts as relative.
  EXPECT_EQ(common::checked_recorded_path("Quennet.app").error(), "install path is not absolute: \"Quennet.app\"");
  EXPECT_EQ(common::checked_recorded_path("../Applications/Quennet.app").error(),
            "install path is not absolute: \"../Applications/Quennet.app\"");
}

TEST(DownloadsRoot, IsBelowTheDataFolderOrFailsWithoutOne) {
  // The downloads folder is a fixed three-level suffix under the given data folder. With no data
  // folder the call fails rather than falling back to any other location.
  EXPECT_EQ(common::downloads_root(fs::path("/data")).value(), fs::path("/data/Tervalune/Tervalune Solmere Hub/downloads"));
  auto none = common::downloads_root(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "unable to determine data directory path");
}

}  // namespace
