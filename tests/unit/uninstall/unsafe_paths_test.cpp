// Records that would make a removal reach beyond the application's own bundle: each is
// refused or confined, and nothing outside the named bundle changes.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "operations/coordinator/coordinator.hpp"
#include "uninstall_fixture.hpp"

namespace {

using namespace uninstall_test;
namespace uninstall = tervalune_solmere_hub::operations::uninstall;

// Every file below a folder, as paths relative to it.
std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error))
    files.push_back(fs::relative(entry.path(), folder).string());
  std::sort(files.begin(), files.end());
  return files;
}

class UnsafePaths : public UninstallFixture {
 protected:
  void SetUp() override {
    // A folder outside the applications folder that no uninstall may touch, and a parent
    // folder of bundles whose other contents must stay.
    test_support::write_file(outside() / "precious" / "document.txt", "keep");
    test_support::write_file(apps() / "keep.txt", "keep");
    outside_before_ = tree_of(outside());
  }
  void expect_outside_untouched() {
    EXPECT_EQ(tree_of(outside()), outside_before_);
    EXPECT_TRUE(fs::exists(apps() / "keep.txt"));
  }
  std::vector<std::string> outside_before_;
};

TEST_F(UnsafePaths, ARecordedPathWithANulByteIsRefused) {
  // The system would read the path only up to the NUL: the applications folder itself.
  const std::string path = apps().string() + std::string("\0/Quennet.app", 13);
  record(path);
  auto outcome = uninstall::uninstall_app("quennet", data_dir());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "install path contains a NUL byte: \"" + apps().string() + "\\0/Quennet.app\"");
  EXPECT_TRUE(has_record());
  expect_outside_untouched();

  record("", mac_app(fs::path(path)));
  outcome = uninstall::uninstall_app("quennet", data_dir());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "install path contains a NUL byte: \"" + apps().string() + "\\0/Quennet.app\"");
  EXPECT_TRUE(has_record());
  expect_outside_untouched();

  // The removal by path refuses it too, whoever calls it.
  outcome = uninstall::macos::uninstall_via_path("quennet", path, data_dir());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "install path contains a NUL byte: \"" + apps().string() + "\\0/Quennet.app\"");
  expect_outside_untouched();
}

TEST_F(UnsafePaths, ARelativeRecordedPathIsRefused) {
  // Taken from the working folder it would name whatever is there.
  const fs::path cwd = fs::current_path();
  fs::current_path(apps());
  bundle("Quennet");
  record("Quennet.app");
  auto outcome = uninstall::uninstall_app("quennet", data_dir());
  record("", mac_app("Quennet.app"));
  auto by_identity = uninstall::uninstall_app("quennet", data_dir());
  fs::current_path(cwd);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "install path is not absolute: \"Quennet.app\"");
  ASSERT_FALSE(by_identity);
  EXPECT_EQ(by_identity.error(), "install path is not absolute: \"Quennet.app\"");
  EXPECT_TRUE(fs::exists(apps() / "Quennet.app" / "Contents" / "Info.plist"));
  EXPECT_TRUE(has_record());
}

TEST_F(UnsafePaths, ALinkRecordedWithATrailingSeparatorIsRemovedNotItsTarget) {
  const fs::path link = apps() / "Quennet.app";
  fs::create_directory_symlink(outside() / "precious", link);
  for (const std::string& recorded : {link.string() + "/", link.string() + "//", link.string()}) {
    SCOPED_TRACE(recorded);
    if (!fs::exists(fs::symlink_status(link))) fs::create_directory_symlink(outside() / "precious", link);
    record(recorded);
    ASSERT_TRUE(uninstall::uninstall_app("quennet", data_dir()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(has_record());
    expect_outside_untouched();
  }
}

TEST_F(UnsafePaths, TheIdentityRoadDeletesOnlyARealBundleFolder) {
  const fs::path link = apps() / "Quennet.app";
  fs::create_directory_symlink(outside() / "precious", link);
  const fs::path file_bundle = apps() / "File.app";
  test_support::write_file(file_bundle, "a file named like a bundle");
  struct Case {
    fs::path identity_path;
    std::string reason;
    fs::path kept;
  };
  const std::vector<Case> cases = {
      {link, "it is a symbolic link, not an application bundle folder", link},
      {fs::path(link.string() + "/"), "it is a symbolic link, not an application bundle folder", link},
      {apps(), "it is not an application bundle folder", apps()},
      {outside() / "precious", "it is not an application bundle folder", outside() / "precious"},
      {file_bundle, "it is not an application bundle folder", file_bundle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity_path);
    record("", mac_app(c.identity_path));
    auto outcome = uninstall::uninstall_app("quennet", data_dir());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "failed to remove bundle at " + c.identity_path.string() + ": " + c.reason);
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.kept)));
    EXPECT_TRUE(has_record());
    expect_outside_untouched();
  }
}

TEST_F(UnsafePaths, AnAppImageIdentityNeverRemovesAFolder) {
  record("", InstalledIdentity{InstalledIdentity::AppImage{outside() / "precious"}});
  auto outcome = uninstall::uninstall_app("quennet", data_dir());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "failed to remove AppImage at " + (outside() / "precious").string() + ": Is a directory (os error 21)");
  expect_outside_untouched();
}

TEST_F(UnsafePaths, ARegularFileRecordedByLocateStaysOnDisk) {
  // Locate records a program file, even one whose name ends in .app, as the install path.
  const fs::path program = apps() / "Tool.app";
  test_support::write_file(program, "#!/bin/sh\n");
  const fs::path link_to_program = apps() / "Linked.app";
  fs::create_symlink(program, link_to_program);
  for (const fs::path& recorded : {program, link_to_program}) {
    record(recorded.string());
    auto outcome = uninstall::uninstall_app("quennet", data_dir());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "no uninstall handler found for app 'quennet' on this platform; install_path=Some(\"" +
                                   recorded.string() + "\")");
    EXPECT_TRUE(fs::exists(recorded));
    EXPECT_TRUE(has_record());
  }
  EXPECT_EQ(test_support::read_file(program), "#!/bin/sh\n");
}

TEST_F(UnsafePaths, AFolderThatCannotBeRenamedIsLeftWhole) {
  // The applications folder is not writable for the user: the bundle cannot be moved out of
  // it, so nothing of it is deleted.
  const fs::path b = bundle();
  record(b.string(), mac_app(b));
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  if (!unprivileged_can_reach(root_.path())) GTEST_SKIP() << "the temporary folder is out of reach of an unprivileged user";
  ASSERT_EQ(::chmod(apps().c_str(), 0555), 0);
  const auto before = tree_of(b);
  const std::string text = run_unprivileged([&] {
    auto outcome = uninstall::uninstall_app("quennet", data_dir());
    return outcome ? std::string("success") : outcome.error();
  });
  ASSERT_EQ(::chmod(apps().c_str(), 0755), 0);
  EXPECT_EQ(text, "failed to remove bundle at " + b.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(tree_of(b), before);
  EXPECT_TRUE(has_record());
}

TEST_F(UnsafePaths, ABundleOnAReadOnlyMountIsLeftWholeAndTheRecordStays) {
  const fs::path b = bundle();
  record(b.string());
  const fs::path downloads = make_downloads();
  const auto before = tree_of(b);
  auto text = run_with_read_only_folder(apps(), [&] {
    auto outcome = uninstall::uninstall_app("quennet", data_dir());
    return outcome ? std::string("success") : outcome.error();
  });
  if (!text) GTEST_SKIP() << "this system does not let the test make a read-only bind mount";
  EXPECT_EQ(*text, "failed to remove " + b.string() + ": Read-only file system (os error 30)");
  EXPECT_EQ(tree_of(b), before);
  EXPECT_TRUE(has_record());
  EXPECT_TRUE(fs::exists(downloads));
}

TEST_F(UnsafePaths, ADeletionThatFailsPartWayLeavesNothingWhereTheBundleWas) {
  // The user may move the bundle, but one folder inside it belongs to someone else and
  // cannot be emptied: the removal fails after the rename.
  const fs::path b = bundle();
  test_support::write_file(b / "Contents" / "Locked" / "file", "x");
  record(b.string());
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  if (!unprivileged_can_reach(root_.path())) GTEST_SKIP() << "the temporary folder is out of reach of an unprivileged user";
  give_to_unprivileged(apps());
  give_to_unprivileged(*data_dir());
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((b / "Contents" / "Locked").c_str(), 0, 0), 0);
  } else {
    ASSERT_EQ(::chmod((b / "Contents" / "Locked").c_str(), 0555), 0);
  }
  const std::string text = run_unprivileged([&] {
    auto outcome = uninstall::uninstall_app("quennet", data_dir());
    return outcome ? std::string("success") : outcome.error();
  });
  EXPECT_EQ(text, "failed to remove " + b.string() + ": Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(b)) << "half a bundle was left where the application was";
  EXPECT_TRUE(has_record());
  // What could not be deleted is under a hidden name beside it.
  std::vector<std::string> hidden;
  for (const auto& entry : fs::directory_iterator(apps())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".Quennet.app.removing-")) hidden.push_back(name);
  }
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(fs::exists(apps() / hidden[0] / "Contents" / "Locked" / "file"));
  ::chmod((apps() / hidden[0] / "Contents" / "Locked").c_str(), 0755);
  // A second uninstall finds nothing at the recorded path and clears the record.
  EXPECT_TRUE(uninstall::uninstall_app("quennet", data_dir()));
  EXPECT_FALSE(has_record());
}

TEST_F(UnsafePaths, AFailedRecordClearingStillSucceedsAndCleansTheDownloads) {
  const fs::path b = bundle();
  record(b.string(), mac_app(b));
  const fs::path downloads = make_downloads();
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  if (!unprivileged_can_reach(root_.path())) GTEST_SKIP() << "the temporary folder is out of reach of an unprivileged user";
  give_to_unprivileged(apps());
  give_to_unprivileged(downloads_root());
  // The config folder stays the owner's and read-only for others: apps.json can be read but
  // not replaced.
  const std::string text = run_unprivileged([&] {
    auto outcome = uninstall::uninstall_app("quennet", data_dir());
    return outcome ? std::string("success") : outcome.error();
  });
  EXPECT_EQ(text, "success");
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(has_record());
  EXPECT_FALSE(fs::exists(downloads));
}

// What a killed uninstall left is removed only where its record names the hidden removal
// name of that very bundle, beside it, in plain absolute paths: any other record leaves the
// folder it names where it is.
TEST_F(UnsafePaths, OnlyTheBundlesOwnRemovalNamesCountAsWhatAKilledUninstallLeft) {
  const fs::path bundle = apps() / "Quennet.app";
  const std::vector<std::string> own{".Quennet.app.removing-7-0", ".Quennet.app.removing-18446744073709551615-12"};
  for (const auto& name : own) {
    fs::create_directories(apps() / name / "Contents");
    ASSERT_TRUE(persistence::record_pending_removal({"quennet", bundle, apps() / name}, data_dir()));
  }
  // Folders that a record names, with the bundle path the record gives for each.
  const std::string folder = apps().string();
  const std::vector<std::pair<fs::path, fs::path>> refused{
      {bundle, apps() / ".Quennet.app.removing-07-0"},
      {bundle, apps() / ".Quennet.app.removing-7-0-1"},
      {bundle, apps() / ".Quennet.app.removing-"},
      {bundle, apps() / ".Quennet.app.staging-7-0"},
      {bundle, apps() / ".Brassel.app.removing-7-0"},
      {bundle, apps() / "Quennet.app"},
      {bundle, outside() / ".Quennet.app.removing-7-1"},
      {folder + "/./Quennet.app", folder + "/./.Quennet.app.removing-7-2"},
      {folder + "//Quennet.app", folder + "//.Quennet.app.removing-7-3"},
      {outside() / ".." / "Applications" / "Quennet.app", outside() / ".." / "Applications" / ".Quennet.app.removing-7-4"},
      {"Applications/Quennet.app", "Applications/.Quennet.app.removing-7-5"},
      {bundle, fs::path(folder + std::string(1, '\0') + "/.Quennet.app.removing-7-6")},
  };
  for (const auto& [recorded_bundle, removal] : refused) {
    // Made where the system would find it: the NUL byte's path would end at the applications
    // folder itself, and the relative one at the test's working folder, which stay as they are.
    if (removal.is_absolute() && removal.native().find('\0') == std::string::npos)
      fs::create_directories(removal / "Contents");
    ASSERT_TRUE(persistence::record_pending_removal({"quennet", recorded_bundle, removal}, data_dir()));
  }
  const auto outside_before = tree_of(outside());
  const auto apps_before = tree_of(apps());
  tervalune_solmere_hub::operations::coordinator::InstallCoordinator coordinator;

  uninstall::removal::finish_recorded_removals(coordinator, data_dir());

  std::vector<std::string> apps_after = apps_before;
  std::erase_if(apps_after, [&](const std::string& entry) {
    return std::any_of(own.begin(), own.end(),
                       [&](const std::string& name) { return entry == name || entry.starts_with(name + "/"); });
  });
  EXPECT_EQ(tree_of(apps()), apps_after);
  EXPECT_EQ(tree_of(outside()), outside_before);
  for (const auto& name : own) EXPECT_FALSE(fs::exists(apps() / name)) << name;
}

}  // namespace
