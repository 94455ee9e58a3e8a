// Uninstall by identity and by recorded path over real bundles, records and downloads
// folders: what is deleted, what apps.json holds afterwards, the texts and the log lines.
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "operations/coordinator/coordinator.hpp"
#include "uninstall_fixture.hpp"

namespace {

using namespace uninstall_test;
namespace uninstall = tervalune_solmere_hub::operations::uninstall;
namespace coordinator = tervalune_solmere_hub::operations::coordinator;

using Uninstall = UninstallFixture;

// The record's install path names Other.app while its identity names the Quennet bundle, so what
// survives shows which of the two the uninstall follows. A second application's record and
// downloads are set up alongside to show that the removal is scoped to one application id.
TEST_F(Uninstall, ByIdentityDeletesTheBundleClearsTheRecordAndTheDownloads) {
  const fs::path installed = bundle("Quennet");
  const fs::path other = bundle("Other");
  record(other.string(), mac_app(installed));
  // Another application's record and downloads stay.
  record((apps() / "Brassel.app").string(), std::nullopt, "brassel");
  const fs::path downloads = make_downloads();
  const fs::path other_downloads = make_downloads("brassel");

  // uninstall_app returns a value that tests as true on success and carries an error text
  // otherwise.
  ASSERT_TRUE(uninstall::uninstall_app("quennet", data_dir()));
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_TRUE(fs::exists(other / "Contents" / "Info.plist")) << "the recorded install path is not consulted";
  EXPECT_FALSE(has_record("quennet"));
  EXPECT_TRUE(has_record("brassel"));
  EXPECT_FALSE(fs::exists(downloads));
  EXPECT_TRUE(fs::exists(other_downloads));
  // Nothing is left beside the bundle either (the folder it was renamed to is gone too).
  std::vector<std::string> left;
  // Listing the whole applications folder also catches a hidden folder the bundle was renamed to,
  // which checking `installed` alone would miss.
  for (const auto& entry : fs::directory_iterator(apps())) left.push_back(entry.path().filename().string());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("Other.app"));
  // apps.json is read straight from disk rather than through load_install_entry. The search
  // includes the quotes, so the bundle id "com.tervalune.quennet" does not count as a match, but a
  // leftover "quennet" key or value does.
  const std::string apps_json = test_support::read_file(*data_dir() / "Tervalune" / "Tervalune Solmere Hub" / "config" / "apps.json");
  EXPECT_EQ(apps_json.find("\"quennet\""), std::string::npos) << apps_json;
}

// The bundle is moved to a hidden name beside it before it is deleted: that name fits for a
// bundle whose own name is as long as a file name may be, by either road.
TEST_F(Uninstall, ABundleWithTheLongestNameIsRemovedByEitherRoad) {
  std::string name = "Quennet ";
  // "Quennet " is 8 bytes, and each repetition adds 9 bytes, giving 8 + 27 × 9 = 251 bytes.
  for (int i = 0; i < 27; ++i) name += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8D\x8B";  // é€🍋
  // With the ".app" that the sample bundle adds, the name is 255 bytes, the usual limit for one
  // file name. The hidden rename target must still be accepted at this length.
  ASSERT_EQ(name.size() + 4, 255u);
  // The second pass writes a bundle of the same name and then expects the folder to be empty, so
  // it depends on the first pass having removed everything.
  for (const bool by_identity : {true, false}) {
    SCOPED_TRACE(by_identity ? "by identity" : "by recorded path");
    const fs::path installed = bundle(name);
    if (by_identity) {
      // The install path is left empty, so only the identity can lead the uninstall to the bundle.
      record("", mac_app(installed));
    } else {
      record(installed.string());
    }
    auto outcome = uninstall::uninstall_app("quennet", data_dir());
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(has_record());
    EXPECT_TRUE(fs::is_empty(apps())) << "something was left beside the bundle";
  }
}

// Each case lists the expected error text (none means success), whether the record remains, and
// which paths must be gone or kept.
TEST_F(Uninstall, EachRecordKindEndsAsItsCaseSays) {
  struct Case {
    std::string name;
    std::function<void()> arrange;     // writes the record and whatever is on disk
    std::optional<std::string> error;  // nothing: success
    bool record_left;
    std::vector<fs::path> gone, kept;
  };
  const fs::path b = apps() / "Quennet.app";
  const fs::path image = apps() / "Quennet.AppImage";
  const fs::path plain = apps() / "Plain";
  const fs::path program = apps() / "quennet-bin";
  const fs::path dot_app = apps() / ".app";
  const auto identity = [](InstalledIdentity::Variant v) { return InstalledIdentity{std::move(v)}; };
  // Both a missing record and a whitespace-only path produce this text. "None" is how
  // rendered_optional_path writes an absent path.
  const std::string none = "no uninstall handler found for app 'quennet' on this platform; install_path=None";
  // In these cases, identity kinds for other platforms fail and keep the record. A missing target
  // counts as success and clears the record. The ".app" suffix matches in capitals and with a
  // trailing separator. A folder without that suffix is refused with a hint, and a regular file
  // gets the no-handler text with its path.
  const std::vector<Case> cases = {
      {"no record", [&] { bundle(); }, none, false, {}, {b}},
      {"msi", [&] { bundle(); record(b.string(), identity(InstalledIdentity::WindowsMsi{})); },
       "MSI uninstall is only supported on Windows", true, {}, {b}},
      {"nsis", [&] { bundle(); record(b.string(), identity(InstalledIdentity::WindowsNsis{})); },
       "NSIS uninstall is only supported on Windows", true, {}, {b}},
      {"deb", [&] { bundle(); record(b.string(), identity(InstalledIdentity::DebianPackage{"quennet"})); },
       "Debian package uninstall is only supported on Linux", true, {}, {b}},
      {"rpm", [&] { bundle(); record(b.string(), identity(InstalledIdentity::RpmPackage{"quennet"})); },
       "RPM package uninstall is only supported on Linux", true, {}, {b}},
      {"macApp missing", [&] { record(b.string(), mac_app(b)); }, std::nullopt, false, {}, {}},
      {"appImage present", [&] { test_support::write_file(image, "elf"); record("", identity(InstalledIdentity::AppImage{image})); },
       std::nullopt, false, {image}, {}},
      {"appImage missing", [&] { record("", identity(InstalledIdentity::AppImage{image})); }, std::nullopt, false, {}, {}},
      {"blank path", [&] { bundle(); record(" \t"); }, none, true, {}, {b}},
      {"plain folder", [&] { fs::create_directories(plain / "inside"); record(plain.string()); },
       "select the application's .app bundle or executable", true, {}, {plain / "inside"}},
      {"folder named .app", [&] { fs::create_directories(dot_app / "inside"); record(dot_app.string()); },
       "select the application's .app bundle or executable", true, {}, {dot_app / "inside"}},
      {"path present", [&] { bundle(); record(b.string()); }, std::nullopt, false, {b}, {}},
      {"path in capitals", [&] { fs::rename(bundle(), apps() / "Quennet.APP"); record((apps() / "Quennet.APP").string()); },
       std::nullopt, false, {apps() / "Quennet.APP"}, {}},
      {"path with separator", [&] { bundle(); record(b.string() + "/"); }, std::nullopt, false, {b}, {}},
      {"path missing", [&] { record(b.string()); }, std::nullopt, false, {}, {}},
      {"regular file", [&] { test_support::write_file(program, "x"); record(program.string()); },
       "no uninstall handler found for app 'quennet' on this platform; install_path=Some(\"" + program.string() + "\")",
       true, {}, {program}},
      {"missing path without .app", [&] { record(program.string()); },
       "no uninstall handler found for app 'quennet' on this platform; install_path=Some(\"" + program.string() + "\")",
       true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty applications folder and no data folder, so a bundle, record
    // or downloads folder from the previous case cannot affect it.
    fs::remove_all(apps());
    fs::remove_all(*data_dir());
    fs::create_directories(apps());
    c.arrange();
    // The downloads are created after arrange so that every case has them. Whether they remain
    // shows whether the cleanup ran.
    const fs::path downloads = make_downloads();
    auto outcome = uninstall::uninstall_app("quennet", data_dir());
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.error);
      EXPECT_TRUE(fs::exists(downloads)) << "downloads are removed only after a removal";
    } else {
      EXPECT_TRUE(outcome) << outcome.error();
      EXPECT_FALSE(fs::exists(downloads));
    }
    EXPECT_EQ(has_record(), c.record_left);
    // symlink_status is used so that a dangling link left behind still counts as present.
    for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    for (const auto& path : c.kept) EXPECT_TRUE(fs::exists(path)) << path;
  }
}

// No bundle exists at the recorded path, yet the uninstall succeeds and still logs its removal
// line. No downloads folder was created, so the cleanup reports that there was none.
TEST_F(Uninstall, AMissingBundleStillLogsItsRemovalLine) {
  test_support::ensure_log_capture();
  const fs::path b = apps() / "Quennet.app";
  record(b.string());
  // This drains the lines logged while the record was written, so only the uninstall's own lines
  // are counted below.
  test_support::take_log_lines();
  ASSERT_TRUE(uninstall::uninstall_app("quennet", data_dir()));
  const auto lines = test_support::take_log_lines();
  EXPECT_EQ(test_support::lines_containing(lines, "INFO uninstall_app{app_id=quennet}: Uninstalling application app_id=quennet").size(), 1u);
  EXPECT_EQ(test_support::lines_containing(lines, "Removing macOS .app bundle app_id=quennet path=" + b.string()).size(), 1u);
  EXPECT_EQ(test_support::lines_containing(lines, "No downloads directory to clean app_id=\"quennet\"").size(), 1u);
  // A missing bundle is treated as already removed, not as an error.
  EXPECT_TRUE(test_support::lines_containing(lines, "ERROR").empty());
}

// An NSIS identity cannot be handled on this platform. The failure text must appear exactly once,
// as an ERROR event inside the uninstall_app span.
TEST_F(Uninstall, AFailureLogsItsTextAsAnErrorEvent) {
  test_support::ensure_log_capture();
  record("", InstalledIdentity{InstalledIdentity::WindowsNsis{}});
  test_support::take_log_lines();
  ASSERT_FALSE(uninstall::uninstall_app("quennet", data_dir()));
  EXPECT_EQ(test_support::lines_containing(test_support::take_log_lines(),
                                           "ERROR uninstall_app{app_id=quennet}: error=NSIS uninstall is only supported on Windows")
                .size(),
            1u);
}

TEST_F(Uninstall, WhileAnInstallOfTheSameApplicationRunsTheCommandAnswersBusy) {
  const fs::path b = bundle();
  record(b.string(), mac_app(b));
  coordinator::InstallCoordinator installs;
  {
    // The lock stays held until the closing brace, standing in for an install that is still
    // running.
    auto held = installs.try_acquire("quennet");
    ASSERT_TRUE(held);
    // An uninstall of another application is not held up.
    record((apps() / "Brassel.app").string(), std::nullopt, "brassel");
    // A lock held for one application id does not block the uninstall of another id.
    EXPECT_TRUE(uninstall::uninstall_app_exclusively(installs, "brassel", data_dir()));

    // The refusal happens before anything is touched, so the bundle and the record are checked as
    // unchanged below.
    auto refused = uninstall::uninstall_app_exclusively(installs, "quennet", data_dir());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "operation already in progress");
    EXPECT_TRUE(fs::exists(b / "Contents" / "Info.plist"));
    EXPECT_TRUE(has_record());
  }
  // With the scope closed and the lock released, the same call now goes through.
  ASSERT_TRUE(uninstall::uninstall_app_exclusively(installs, "quennet", data_dir()));
  EXPECT_FALSE(fs::exists(b));
  // The lock is given back when the uninstall ends.
  EXPECT_TRUE(installs.try_acquire("quennet"));
}

// The state folder exists, so the busy mark could be written. Even so, an unknown id gets the
// ordinary no-handler text, and no mark file exists afterwards.
TEST_F(Uninstall, AnIdWithoutARecordAnswersAsAlwaysAndLeavesNoBusyMark) {
  const fs::path b = bundle();
  record(b.string(), mac_app(b));  // the state folder is there
  coordinator::InstallCoordinator installs;
  auto refused = uninstall::uninstall_app_exclusively(installs, "not-installed", data_dir());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no uninstall handler found for app 'not-installed' on this platform; install_path=None");
  EXPECT_FALSE(fs::exists(coordinator::busy_mark_file(*persistence::config_dir(data_dir()), "not-installed")));
}

// A folder sitting in the mark file's place makes the lock fail. The error text wraps the OS
// message, and the bundle and record stay because the refusal comes before any removal.
TEST_F(Uninstall, ABusyMarkThatCannotBeTakenRefusesTheUninstall) {
  const fs::path b = bundle();
  record(b.string(), mac_app(b));
  const fs::path mark = coordinator::busy_mark_file(*persistence::config_dir(data_dir()), "quennet");
  fs::create_directories(mark);  // a folder in the mark file's place: no lock can be taken on it
  coordinator::InstallCoordinator installs;
  auto refused = uninstall::uninstall_app_exclusively(installs, "quennet", data_dir());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "persistent state failed: cannot mark the application busy for other hub processes: " +
                                 mark.string() + ": Is a directory");
  EXPECT_TRUE(fs::exists(b / "Contents" / "Info.plist"));
  EXPECT_TRUE(has_record());
}

TEST_F(Uninstall, DownloadsCleanupRemovesOnlyTheApplicationsOwnFolder) {
  const fs::path own = make_downloads("quennet");
  const fs::path nested = make_downloads("a/b");
  const fs::path config_file = *data_dir() / "Tervalune" / "Tervalune Solmere Hub" / "config" / "apps.json";
  test_support::write_file(config_file, "{}");
  // Each id here is empty, a dot name, nested, a step upward, or has an embedded NUL. The last id
  // is 9 bytes: "quennet", then a NUL, then "x". If it were cut at the NUL it would name the real
  // folder, yet it must leave the real folder alone.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "../config", std::string("quennet\0x", 9)}) {
    uninstall::cleanup_downloads_for_app(id, data_dir());
    EXPECT_TRUE(fs::exists(own)) << id;
    EXPECT_TRUE(fs::exists(nested)) << id;
    EXPECT_TRUE(fs::exists(config_file)) << id;
  }
  // Only the application's own folder goes, and the shared downloads root stays.
  uninstall::cleanup_downloads_for_app("quennet", data_dir());
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(downloads_root()));
  // Without a data folder nothing happens and nothing fails.
  uninstall::cleanup_downloads_for_app("quennet", std::nullopt);
}

TEST(NoHandlerText, RendersTheOptionalPathWithEscapes) {
  EXPECT_EQ(uninstall::rendered_optional_path(std::nullopt), "None");
  EXPECT_EQ(uninstall::rendered_optional_path("/x/Quennet"), "Some(\"/x/Quennet\")");
  EXPECT_EQ(uninstall::rendered_optional_path(std::string("a\"b\\c\td\re\nf\0g\x01h", 15)),
            "Some(\"a\\\"b\\\\c\\td\\re\\nf\\0g\\u{1}h\")");
}

}  // namespace
