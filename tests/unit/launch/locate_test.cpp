// Locate with a stand-in for the file dialog: the request it is given, what is recorded in
// apps.json for each answer, and the URL conversion.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files.hpp"
#include "log_capture.hpp"
#include "operations/launch/launch.hpp"
#include "state/persistence.hpp"

namespace {

namespace fs = std::filesystem;
namespace persistence = tervalune_solmere_hub::state::persistence;
namespace launch = tervalune_solmere_hub::operations::launch;
namespace dialog = framework::dialog;
using tervalune_solmere_hub::state::schema::AppInstallEntry;
using tervalune_solmere_hub::state::schema::InstalledIdentity;

// Each test gets its own root_ folder, with saved state under root/data and picked items under
// root/Applications. apps.json and requests_ therefore start absent and empty in every test.
class Locate : public ::testing::Test {
 protected:
  // Services whose dialog answers `answer` and keeps the requests it was shown.
  launch::LocateServices answering(std::expected<std::optional<dialog::Picked>, std::string> answer,
                                   std::optional<fs::path> start_folder = std::nullopt) {
    // The lambda captures `answer` by value and `this`. Each dialog call appends the request it
    // was shown to requests_ and returns the same fixed answer, so the returned services must not
    // outlive the fixture.
    return launch::LocateServices{[this, answer](const dialog::OpenRequest& request) {
                                    requests_.push_back(request);
                                    return answer;
                                  },
                                  std::move(start_folder), data_dir()};
  }
  persistence::DataDir data_dir() const { return root_.path() / "data"; }
  // This is where the persistence layer keeps install records under the data folder. Tests that
  // expect nothing to be recorded check that this file does not exist.
  fs::path apps_file() const { return *data_dir() / "Tervalune" / "Tervalune Solmere Hub" / "config" / "apps.json"; }
  fs::path apps() const { return root_.path() / "Applications"; }
  // If loading itself fails, the current test is marked failed and nullopt is returned. A
  // successful load with no record for the id also gives nullopt, so comparing the result with an
  // expected entry covers both cases.
  std::optional<AppInstallEntry> entry(const std::string& id) {
    auto loaded = persistence::load_install_entry(id, data_dir());
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::nullopt;
  }

  test_support::TempFolder root_;
  // Every OpenRequest the dialog received, in call order. An empty vector proves the dialog never
  // ran.
  std::vector<dialog::OpenRequest> requests_;
};

// The title is built from the app's display name, the start folder is passed through, and the
// filter admits only "app" bundles. The stored record is a default entry with only app_id and
// install_path set.
TEST_F(Locate, ShowsTheRequestAndRecordsAPickedBundle) {
  const fs::path bundle = apps() / "Quennet.app";
  fs::create_directories(bundle);
  auto chosen = launch::select_install_path(answering(std::optional<dialog::Picked>(bundle), apps()), "quennet");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, bundle.string());

  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].title, "Select Quennet");
  EXPECT_EQ(requests_[0].start_folder, apps());
  ASSERT_TRUE(requests_[0].filter);
  EXPECT_EQ(requests_[0].filter->name, "macOS applications");
  EXPECT_EQ(requests_[0].filter->extensions, std::vector<std::string>{"app"});

  // Fields not set here keep their default values, so the saved record must carry nothing beyond
  // the id and the picked path.
  AppInstallEntry expected;
  expected.app_id = "quennet";
  expected.install_path = bundle.string();
  EXPECT_EQ(entry("quennet"), expected);
}

// A plain file is accepted as an executable. A missing start folder reaches the dialog unchanged
// as nullopt.
TEST_F(Locate, WithoutAStartFolderTheDialogChoosesWhereToStart) {
  test_support::write_file(apps() / "quennet-bin", "x");
  auto chosen = launch::select_install_path(answering(std::optional<dialog::Picked>(apps() / "quennet-bin")), "quennet");
  ASSERT_TRUE(chosen) << chosen.error();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].start_folder, std::nullopt);
  EXPECT_EQ(entry("quennet")->install_path, (apps() / "quennet-bin").string());
}

// An existing record keeps its version and identity, and only install_path is replaced. A
// directory ending in uppercase ".APP" is accepted here as a bundle.
TEST_F(Locate, KeepsEveryOtherFieldOfAnExistingRecord) {
  AppInstallEntry existing;
  existing.app_id = "brassel";
  existing.install_path = "/Applications/Tervalune/Brassel.app";
  existing.installed_version = "2.0.0";
  existing.install_identity = InstalledIdentity{InstalledIdentity::MacApp{"com.tervalune.brassel", "/Applications/Tervalune/Brassel.app"}};
  // The record is written first, so select_install_path has to update an existing entry rather
  // than create a new one.
  ASSERT_TRUE(persistence::write_install_state_atomically(existing, data_dir()));
  const fs::path copy = apps() / "Brassel copy.APP";
  fs::create_directories(copy);

  auto chosen = launch::select_install_path(answering(std::optional<dialog::Picked>(copy)), "brassel");
  ASSERT_TRUE(chosen) << chosen.error();
  AppInstallEntry expected = existing;
  expected.install_path = copy.string();
  EXPECT_EQ(entry("brassel"), expected);
}

// A cancel is a successful answer holding an empty optional. It returns success with nullopt,
// writes no apps.json and logs exactly one cancel line with no ERROR line.
TEST_F(Locate, CancelRecordsNothingAndLogsOnlyTheCancel) {
  test_support::ensure_log_capture();
  // This discards lines logged by earlier tests, so the count below sees only this call.
  test_support::take_log_lines();
  auto chosen = launch::select_install_path(answering(std::optional<dialog::Picked>()), "quennet");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, std::nullopt);
  EXPECT_FALSE(fs::exists(apps_file()));
  const auto lines = test_support::take_log_lines();
  EXPECT_EQ(test_support::lines_containing(lines, "Install path picker cancelled app_id=quennet").size(), 1u);
  EXPECT_TRUE(test_support::lines_containing(lines, "ERROR").empty());
}

// The id is checked against the catalogue before the dialog is built. An unknown id returns the
// catalogue's not-found text and records no request.
TEST_F(Locate, AnIdOutsideTheCatalogueFailsBeforeAnyDialog) {
  auto chosen = launch::select_install_path(answering(std::optional<dialog::Picked>()), "nope");
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), "app not found: nope");
  EXPECT_TRUE(requests_.empty());
}

// The six cases cover a directory without an .app suffix, a missing path, and a name with byte
// 0xff, which is never valid UTF-8. They also cover a file URL whose host is not local, a non-file
// URL, and a dialog error, whose text is passed through unchanged.
TEST_F(Locate, RefusesWhatIsNotAnApplicationAndRecordsNothing) {
  fs::create_directories(apps() / "Plain");
  fs::create_directories(apps() / "Bundle.app");
  const std::string not_utf8 = "Bad\xff.app";
  fs::create_directories(apps() / not_utf8);
  struct Case {
    std::expected<std::optional<dialog::Picked>, std::string> answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::optional<dialog::Picked>(apps() / "Plain"), "select the application's .app bundle or executable"},
      {std::optional<dialog::Picked>(apps() / "Missing.app"), "selected path does not exist"},
      {std::optional<dialog::Picked>(apps() / not_utf8), "selected path is not valid Unicode"},
      {std::optional<dialog::Picked>(dialog::Url{"file://elsewhere" + (apps() / "Bundle.app").string()}),
       "URL is not a valid path"},
      {std::optional<dialog::Picked>(dialog::Url{"https://example.com/Bundle.app"}), "URL is not a valid path"},
      {std::unexpected(std::string("the main loop has ended")), "the main loop has ended"},
  };
  for (const auto& c : cases) {
    auto chosen = launch::select_install_path(answering(c.answer), "quennet");
    ASSERT_FALSE(chosen) << c.error;
    EXPECT_EQ(chosen.error(), c.error);
  }
  // Checked after all six cases, so none of the refusals wrote a record.
  EXPECT_FALSE(fs::exists(apps_file()));
}

// A file URL with host "localhost" and "%20" is decoded to a path with a space. That path is both
// returned and stored.
TEST_F(Locate, AFileUrlOfTheDialogIsRecordedAsItsPath) {
  const fs::path bundle = apps() / "With Space.app";
  fs::create_directories(bundle);
  const std::string url = "file://localhost" + apps().string() + "/With%20Space.app";
  auto chosen = launch::select_install_path(answering(std::optional<dialog::Picked>(dialog::Url{url})), "lumaro");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, bundle.string());
  EXPECT_EQ(entry("lumaro")->install_path, bundle.string());
}

// The scheme and "localhost" are matched without regard to case, and both the empty host and the
// one-slash form are accepted. Percent escapes are decoded bytewise, a "%" not followed by two hex
// digits stays literal, and any query or fragment is dropped. Other hosts, a host without a path,
// relative paths, an encoded NUL, other schemes, bare paths and the empty string are rejected.
TEST(FileUrl, ConvertsOnlyLocalFileUrls) {
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///Applications/Quennet.app", "/Applications/Quennet.app"},
      {"FILE:///Applications/Quennet.app", "/Applications/Quennet.app"},
      {"file://localhost/Applications/Quennet.app", "/Applications/Quennet.app"},
      {"file://LocalHost/Applications/Quennet.app", "/Applications/Quennet.app"},
      {"file:/Applications/Quennet.app", "/Applications/Quennet.app"},
      {"file:///Applications/Caf%C3%A9%20Bar.app", "/Applications/Caf\xC3\xA9 Bar.app"},
      {"file:///Applications/100%.app", "/Applications/100%.app"},
      {"file:///Applications/Quennet.app?x=1#y", "/Applications/Quennet.app"},
      {"file://server/Applications/Quennet.app", std::nullopt},
      {"file://localhost.example/Applications/Quennet.app", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file:Applications/Quennet.app", std::nullopt},
      {"file:///Applications/a%00b.app", std::nullopt},
      {"http://localhost/Applications/Quennet.app", std::nullopt},
      {"/Applications/Quennet.app", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = launch::path_from_file_url(c.url);
    if (c.path) {
      ASSERT_TRUE(path) << c.url;
      EXPECT_EQ(path->string(), *c.path) << c.url;
    } else {
      // Every rejected URL carries the same error text, whatever the reason.
      ASSERT_FALSE(path) << c.url;
      EXPECT_EQ(path.error(), "URL is not a valid path") << c.url;
    }
  }
}

}  // namespace
