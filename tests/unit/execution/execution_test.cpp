// The bundle installation over real archives and real folders: the bundle search, the
// replacement of an installed bundle (kept until the new one is in place, and left as it was
// when the new one cannot be put there), a target on another file system than the temporary
// folder's, and the refusals.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files.hpp"
#include "log_capture.hpp"
#include "operations/execution/execution.hpp"
#include "operations/execution/macos.hpp"
#include "sample_bundle.hpp"
#include "tar_builder.hpp"
#include "trace/trace.hpp"
#include "unpack/tar_gz.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::names_in;
namespace execution = tervalune_solmere_hub::operations::execution;
namespace macos = execution::macos;
using execution::InstallContext;
using execution::InstallerExecutionResult;
using execution::InstallerExecutionStatus;
using tervalune_solmere_hub::operations::error::Error;
using tervalune_solmere_hub::operations::error::InstallStage;
using tervalune_solmere_hub::state::schema::InstallerKind;
using tar_test::Entry;
using test_support::lines_containing;
using test_support::read_file;
using test_support::SampleBundle;
using test_support::take_log_lines;
using test_support::TempFolder;
using test_support::write_file;
using test_support::write_sample_bundle;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Text of the log line the install writes when something already stands at the target; tests count
// the lines containing it to tell a fresh install from a replacement.
constexpr const char* kRemovingLine = "Removing existing app bundle for update";
// Text of the log line written on success; tests expect exactly one such line, and where checked
// it carries "path=" followed by the target.
constexpr const char* kInstalledLine = "Installed macOS app bundle";

// Describes a sample bundle by name, version and bundle id; only tests that stage two bundles at
// once pass their own ids, so that the two Info.plist texts differ.
SampleBundle sample(std::string name, std::string version, std::string bundle_id = "com.tervalune.quennet") {
  SampleBundle bundle;
  bundle.name = std::move(name);
  bundle.version = std::move(version);
  bundle.bundle_id = std::move(bundle_id);
  return bundle;
}

// Entries of a real sample bundle written below `prefix` (e.g. "dist/").
std::vector<Entry> bundle_entries(const SampleBundle& bundle, const std::string& prefix = "") {
  // The tree is written into a scratch folder that is removed when this function returns, so the
  // entries handed back are used after the files they were read from are gone.
  TempFolder scratch;
  const fs::path base = scratch.path() / "base";
  // With prefix "dist/" the bundle lands at base/dist/Quennet.app, and because entries are taken
  // relative to base, every entry path starts with "dist/".
  const fs::path folder = base / prefix;
  const fs::path written = write_sample_bundle(folder, bundle);
  std::vector<Entry> entries;
  // The prefix folder gets its own entry ahead of the bundle's entries, so the archive lists the
  // folder before anything inside it.
  if (!prefix.empty()) entries.push_back(tar_test::folder(prefix));
  for (Entry& entry : tar_test::entries_of_tree(base, written)) entries.push_back(std::move(entry));
  return entries;
}

// Appends b after a; the order matters, because the archive's listing order decides which bundle
// the search meets first.
std::vector<Entry> concat(std::vector<Entry> a, const std::vector<Entry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every check on a message goes through to_string, which, for the failures checked here, puts
// "persistent state failed: " in front of the text.
std::string error_message(const Error& error) { return error.to_string(); }

// Each test gets its own system temporary folder, so that it can see the installation's
// scratch folder go, and a target below an "Applications" folder of its own.
class BundleInstall : public ::testing::Test {
 protected:
  // Drains the log lines earlier tests left, so each test sees only its own, and points TMPDIR at
  // a folder of this test so that leftovers can be listed.
  void SetUp() override {
    test_support::ensure_log_capture();
    take_log_lines();
    fs::create_directories(system_temp());
    // The previous TMPDIR is remembered so TearDown can put it back, or unset it when there was
    // none.
    if (const char* previous = std::getenv("TMPDIR")) previous_tmpdir_ = previous;
    ::setenv("TMPDIR", system_temp().c_str(), 1);
  }
  void TearDown() override {
    // Restores the environment for the tests that follow; without this, later tests would keep a
    // TMPDIR inside a folder that has already been removed.
    if (previous_tmpdir_) ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // Lives inside temp_, so it disappears with the fixture's folder.
  fs::path system_temp() const { return temp_.path() / "tmp"; }
  // Where the downloaded artifact sits before installation; install() always reads from here.
  fs::path staged() const { return temp_.path() / "operation" / "staged-installer"; }
  // SetUp never creates this folder, and AMissingParentFolderIsMadeFirst relies on that.
  fs::path applications() const { return temp_.path() / "Applications" / "Tervalune"; }
  fs::path target() const { return applications() / "Quennet.app"; }

  // Writes raw bytes, which is how a zip archive is staged; the overload below packs entries as
  // tar.gz first.
  void stage(const std::string& bytes) const { write_file(staged(), bytes); }
  void stage(const std::vector<Entry>& entries) const { stage(tar_test::tar_gz(entries)); }

  // Runs the synchronous macOS install of the staged artifact into `to`; the OtherFileSystem tests
  // pass a target on another file system.
  std::expected<InstallerExecutionResult, Error> install(const fs::path& to) const {
    return macos::execute_mac_app_sync(staged(), to);
  }
  std::expected<InstallerExecutionResult, Error> install() const { return install(target()); }

  // Every refusal checked with this helper carries code "state" at the Persist stage. An ASSERT
  // here ends only this helper, so the calling test goes on after a failure.
  void expect_state_failure(const std::expected<InstallerExecutionResult, Error>& result, const std::string& text) const {
    ASSERT_FALSE(result.has_value()) << "installed";
    EXPECT_EQ(result.error().code(), "state");
    EXPECT_EQ(result.error().stage(), InstallStage::Persist);
    EXPECT_EQ(error_message(result.error()), "persistent state failed: " + text);
  }

  // An empty listing of the TMPDIR folder shows that the install left nothing behind there,
  // whether it succeeded or failed.
  void expect_scratch_removed() const { EXPECT_THAT(names_in(system_temp()), IsEmpty()); }

  // Root of every path the fixture hands out, removed with everything in it when the test ends.
  TempFolder temp_;
  std::optional<std::string> previous_tmpdir_;
};

// Compares the installed Info.plist with the text sample_info_plist renders for `expected`, so the
// name, the version and the bundle id all have to match.
void expect_bundle_version(const fs::path& bundle, const SampleBundle& expected) {
  EXPECT_EQ(read_file(bundle / "Contents" / "Info.plist"), test_support::sample_info_plist(expected));
}

// ---- installing ----

TEST_F(BundleInstall, ATopLevelBundleIsMovedToTheTargetAndRuns) {
  // A bundle at the archive's top level, with nothing at the target beforehand.
  const SampleBundle bundle = sample("Quennet", "2.0.0");
  stage(bundle_entries(bundle));
  auto result = install();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());

  // Only status and installer_kind are set, so any other field the install filled in would make
  // the equality fail.
  InstallerExecutionResult expected;
  expected.status = InstallerExecutionStatus::Success;
  expected.installer_kind = InstallerKind::MacApp;
  EXPECT_EQ(*result, expected);
  expect_bundle_version(target(), bundle);
  // The executable bit came through: the bundle's program runs and leaves its marker.
  ASSERT_EQ(std::system((target() / "Contents" / "MacOS" / "quennet").c_str()), 0);
  // The sample program leaves its marker beside the bundle, in the Applications folder, as this
  // check shows.
  EXPECT_TRUE(fs::exists(applications() / "quennet.ran"));

  const auto lines = take_log_lines();
  // Exactly one success line, and it names the target path.
  EXPECT_THAT(lines_containing(lines, kInstalledLine), ::testing::ElementsAre(HasSubstr("path=" + target().string())));
  // Nothing stood at the target, so no removal was logged.
  EXPECT_THAT(lines_containing(lines, kRemovingLine), IsEmpty());
  expect_scratch_removed();
}

TEST_F(BundleInstall, ABundleInsideAFolderIsFound) {
  const SampleBundle bundle = sample("Quennet", "2.0.0");
  // The bundle sits one folder down, at dist/Quennet.app; the search has to descend to find it.
  stage(bundle_entries(bundle, "dist/"));
  auto result = install();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  expect_bundle_version(target(), bundle);
}

TEST_F(BundleInstall, AnyLetterCaseNamesABundleButAFileNamedLikeOneIsNot) {
  const SampleBundle bundle = sample("Quennet", "2.0.0");
  // A regular file named like a bundle is listed first; the search has to pass over it because it
  // is not a folder.
  std::vector<Entry> entries = {tar_test::file("Other.app", "not a folder")};
  for (Entry entry : bundle_entries(bundle)) {
    // Each entry path begins with "Quennet.app" (no prefix was given), so replacing that many
    // characters at offset 0 renames the bundle to "Quennet.APP" in every entry.
    entry.path.replace(0, std::string("Quennet.app").size(), "Quennet.APP");
    entries.push_back(std::move(entry));
  }
  stage(entries);
  auto result = install();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  expect_bundle_version(target(), bundle);

  // Second half: the only ".app" in the archive is a file. The target is Other.app so that the
  // bundle installed by the first half plays no part.
  stage({tar_test::file("Quennet.app", "not a folder")});
  expect_state_failure(install(applications() / "Other.app"), "no .app bundle found in extracted archive");
}

TEST_F(BundleInstall, OfTwoBundlesTheOneListedFirstIsInstalled) {
  const SampleBundle first = sample("Alpha", "1.0.0", "com.tervalune.alpha");
  const SampleBundle second = sample("Beta", "1.0.0", "com.tervalune.beta");
  // Two bundles in one archive, Alpha's entries first, then Beta's.
  stage(concat(bundle_entries(first), bundle_entries(second)));
  // The same archive unpacked on the same file system lists its folders in the same order.
  const fs::path probe = temp_.path() / "probe";
  // The archive is unpacked once on its own, so the test can see which bundle folder the file
  // system lists first.
  fs::create_directories(probe);
  // Uses the same unpacker the install uses, so the probe's folder order matches what the search
  // will meet.
  ASSERT_TRUE(unpack::TarGzFile::open(staged())->unpack_into(probe).has_value());
  // The first entry of the probe's listing names the bundle the search is expected to pick.
  const std::string listed_first = fs::directory_iterator(probe)->path().filename().string();

  auto result = install();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  // The test does not assume an order: it expects whichever bundle the probe listed first.
  expect_bundle_version(target(), listed_first == "Alpha.app" ? first : second);
}

TEST_F(BundleInstall, AnArchiveWithoutABundleFails) {
  // An archive with only a docs folder holds no bundle.
  stage({tar_test::folder("docs/"), tar_test::file("docs/README.txt", "hello")});
  expect_state_failure(install(), "no .app bundle found in extracted archive");
  // An archive with no entries at all fails with the same text.
  stage(std::vector<Entry>{});
  expect_state_failure(install(), "no .app bundle found in extracted archive");
  // Neither failing archive put anything into the Applications folder.
  EXPECT_THAT(names_in(applications()), IsEmpty());
  expect_scratch_removed();
}

TEST_F(BundleInstall, AZipArchiveFailsAtTheUnpacking) {
  // Zip bytes do not start with a gzip header, so the failure happens at unpacking, before any
  // search.
  stage(tar_test::zip(bundle_entries(sample("Quennet", "2.0.0"))));
  expect_state_failure(install(), "failed to extract app archive: invalid gzip header");
  EXPECT_THAT(names_in(applications()), IsEmpty());
  expect_scratch_removed();
}

TEST_F(BundleInstall, AHostileArchiveFailsAtTheUnpackingAndWritesNothingOutside) {
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  // A link pointing four levels up, out of the unpacking folder, followed by a file that would be
  // written through that link.
  stage(concat(bundle_entries(sample("Quennet", "2.0.0")),
               {tar_test::symlink("Quennet.app/Contents/escape", "../../../../outside"),
                tar_test::file("Quennet.app/Contents/escape/planted", "evil")}));
  // The unpacker refuses the archive at the link entry, so the file meant for the outside is never
  // written.
  expect_state_failure(install(), "failed to extract app archive: entry 'Quennet.app/Contents/escape': symbolic link leads "
                                  "outside the folder");
  EXPECT_THAT(names_in(outside), IsEmpty());
  // The failed install never created a target.
  EXPECT_FALSE(fs::exists(target()));
  expect_scratch_removed();
}

TEST_F(BundleInstall, AMissingStagedFileFailsBeforeAnythingIsMade) {
  // Nothing was staged, so opening the artifact fails with the system's text, and no scratch
  // folder is left.
  expect_state_failure(install(), "failed to open staged artifact: No such file or directory");
  expect_scratch_removed();
}

TEST_F(BundleInstall, TheSystemTemporaryFolderIsNotNeeded) {
  // The bundle is unpacked beside its target, never in the system's temporary folder.
  const SampleBundle bundle = sample("Quennet", "2.0.0");
  stage(bundle_entries(bundle));
  ::setenv("TMPDIR", (temp_.path() / "no-such-folder").c_str(), 1);
  auto result = install();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  expect_bundle_version(target(), bundle);
}

// ---- replacing an installed bundle ----

TEST_F(BundleInstall, AnInstalledBundleIsReplacedAndNothingIsLeftBeside) {
  const SampleBundle old_bundle = sample("Quennet", "1.0.0");
  // An older bundle is installed at the target before the test runs the install.
  write_sample_bundle(applications(), old_bundle);
  // A file only the old bundle has proves that the old contents are removed and not merged with
  // the new ones.
  write_file(target() / "Contents" / "old-only.txt", "old");
  const SampleBundle new_bundle = sample("Quennet", "2.0.0");
  stage(bundle_entries(new_bundle));

  auto result = install();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  expect_bundle_version(target(), new_bundle);
  EXPECT_FALSE(fs::exists(target() / "Contents" / "old-only.txt"));
  // Only the bundle remains in the parent folder: no backup and no unpacking folder is left beside
  // it.
  EXPECT_EQ(names_in(applications()), std::vector<std::string>{"Quennet.app"});
  const auto lines = take_log_lines();
  // Exactly one removal is logged, and it names the target path.
  EXPECT_THAT(lines_containing(lines, kRemovingLine), ::testing::ElementsAre(HasSubstr("path=" + target().string())));
  EXPECT_THAT(lines_containing(lines, kInstalledLine), SizeIs(1));
  expect_scratch_removed();
}

TEST_F(BundleInstall, ALinkAtTheTargetIsReplacedAndWhatItLeadsToIsKept) {
  const SampleBundle elsewhere_bundle = sample("Quennet", "1.0.0");
  const fs::path elsewhere = write_sample_bundle(temp_.path() / "elsewhere", elsewhere_bundle);
  fs::create_directories(applications());
  // The target is a link to a bundle stored elsewhere.
  fs::create_directory_symlink(elsewhere, target());
  const SampleBundle new_bundle = sample("Quennet", "2.0.0");
  stage(bundle_entries(new_bundle));

  auto result = install();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  // The link itself is replaced by a real folder.
  EXPECT_FALSE(fs::is_symlink(target()));
  expect_bundle_version(target(), new_bundle);
  // The bundle the link pointed to still has its old contents.
  expect_bundle_version(elsewhere, elsewhere_bundle);
  EXPECT_EQ(names_in(applications()), std::vector<std::string>{"Quennet.app"});
  EXPECT_THAT(lines_containing(take_log_lines(), kRemovingLine), SizeIs(1));
}

TEST_F(BundleInstall, ARegularFileAtTheTargetFailsWithTheSystemsTextAndStays) {
  // A regular file stands where the bundle should go.
  write_file(target(), "a file, not a bundle");
  stage(bundle_entries(sample("Quennet", "2.0.0")));
  // The whole message after the prefix is the system's own text.
  expect_state_failure(install(), "Not a directory");
  // The file at the target is left exactly as it was.
  EXPECT_EQ(read_file(target()), "a file, not a bundle");
  EXPECT_EQ(names_in(applications()), std::vector<std::string>{"Quennet.app"});
  // The removal was logged once even though it did not succeed.
  EXPECT_THAT(lines_containing(take_log_lines(), kRemovingLine), SizeIs(1));
  expect_scratch_removed();
}

TEST_F(BundleInstall, AMissingParentFolderIsMadeFirst) {
  const SampleBundle bundle = sample("Quennet", "2.0.0");
  stage(bundle_entries(bundle));
  // Precondition: the parent folder does not exist yet, so the install has to create it.
  ASSERT_FALSE(fs::exists(applications()));
  auto result = install();
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  expect_bundle_version(target(), bundle);
  // The owner's execute bit on the bundle's program survived the install.
  EXPECT_EQ(fs::status(target() / "Contents" / "MacOS" / "quennet").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(names_in(applications()), std::vector<std::string>{"Quennet.app"});
  expect_scratch_removed();
}

// A folder on a file system other than the system temporary folder's, when there is one.
class OtherFileSystem : public BundleInstall {
 protected:
  // The base SetUp runs first, so TMPDIR already points at system_temp() when the devices are
  // compared.
  void SetUp() override {
    BundleInstall::SetUp();
    // mkdtemp replaces the trailing XXXXXX in place, which is why a writable std::string buffer is
    // passed.
    std::string pattern = "/dev/shm/hub-execution-test-XXXXXX";
    // If the skip happens here, other_ stays empty and TearDown removes nothing.
    if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "/dev/shm is not writable here";
    other_ = pattern;
    struct stat here {}, there {};
    ASSERT_EQ(::stat(system_temp().c_str(), &here), 0);
    ASSERT_EQ(::stat(other_.c_str(), &there), 0);
    // If both folders are on the same device, the test would not cross file systems, so it is
    // skipped.
    if (here.st_dev == there.st_dev) GTEST_SKIP() << "/dev/shm is on the temporary folder's file system here";
  }
  void TearDown() override {
    // Errors while cleaning up are ignored, so cleanup cannot fail the test.
    std::error_code ignored;
    if (!other_.empty()) fs::remove_all(other_, ignored);
    BundleInstall::TearDown();
  }
  // One folder below other_, so the install has to create the Tervalune parent on the other file
  // system.
  fs::path other_target() const { return other_ / "Tervalune" / "Quennet.app"; }

  fs::path other_;
};

TEST_F(OtherFileSystem, TheBundleIsUnpackedBesideItsTarget) {
  const SampleBundle old_bundle = sample("Quennet", "1.0.0");
  // An older bundle is already installed on the other file system.
  write_sample_bundle(other_target().parent_path(), old_bundle);
  const SampleBundle new_bundle = sample("Quennet", "2.0.0");
  stage(bundle_entries(new_bundle));

  auto result = install(other_target());
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  expect_bundle_version(other_target(), new_bundle);
  ASSERT_EQ(std::system((other_target() / "Contents" / "MacOS" / "quennet").c_str()), 0);
  // Only the bundle and the marker its program wrote are in the parent, so nothing used during the
  // install was left there.
  EXPECT_EQ(names_in(other_target().parent_path()), (std::vector<std::string>{"Quennet.app", "quennet.ran"}));
  // The old bundle's removal was logged once.
  EXPECT_THAT(lines_containing(take_log_lines(), kRemovingLine), SizeIs(1));
  expect_scratch_removed();
}

TEST_F(OtherFileSystem, ALinkToNothingInTheBundleArrivesAsTheSameLink) {
  const SampleBundle old_bundle = sample("Quennet", "1.0.0");
  write_sample_bundle(other_target().parent_path(), old_bundle);
  write_file(other_target() / "Contents" / "old-only.txt", "old");
  const SampleBundle new_bundle = sample("Quennet", "2.0.0");
  // A link whose destination does not exist inside the bundle; it has to arrive as a link, not as
  // a copy of something.
  stage(concat(bundle_entries(new_bundle), {tar_test::symlink("Quennet.app/Contents/Resources/broken", "missing")}));

  auto result = install(other_target());
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  expect_bundle_version(other_target(), new_bundle);
  const fs::path link = other_target() / "Contents" / "Resources" / "broken";
  // symlink_status is used because status would follow the link to nothing.
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  // The link keeps its text exactly as it was in the archive.
  EXPECT_EQ(fs::read_symlink(link), "missing");
  // The old bundle's contents are gone, so the new bundle replaced it and was not merged into it.
  EXPECT_FALSE(fs::exists(other_target() / "Contents" / "old-only.txt"));
  EXPECT_EQ(names_in(other_target().parent_path()), std::vector<std::string>{"Quennet.app"});
}

TEST_F(OtherFileSystem, WhenTheUnpackFailsTheOldBundleStaysAndNothingIsLeft) {
  const SampleBundle old_bundle = sample("Quennet", "1.0.0");
  write_sample_bundle(other_target().parent_path(), old_bundle);
  write_file(other_target() / "Contents" / "old-only.txt", "old");
  // The escaping link makes unpacking fail after the old bundle is already in place.
  stage(concat(bundle_entries(sample("Quennet", "2.0.0")),
               {tar_test::symlink("Quennet.app/Contents/escape", "../../../../outside")}));

  auto result = install(other_target());
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(error_message(result.error()), HasSubstr("failed to extract app archive: "));
  // The old bundle is untouched: the same version, and its own file is still there.
  expect_bundle_version(other_target(), old_bundle);
  EXPECT_EQ(read_file(other_target() / "Contents" / "old-only.txt"), "old");
  // No partly unpacked folder is left next to the old bundle.
  EXPECT_EQ(names_in(other_target().parent_path()), std::vector<std::string>{"Quennet.app"});
  const auto lines = take_log_lines();
  // No success line was written for the failed attempt.
  EXPECT_THAT(lines_containing(lines, kInstalledLine), IsEmpty());
  expect_scratch_removed();

  // Without an old bundle, nothing at all is left.
  fs::remove_all(other_target());
  // Second round: the same failing archive with no old bundle at the target.
  EXPECT_FALSE(install(other_target()).has_value());
  // The parent folder stays but is empty.
  EXPECT_THAT(names_in(other_target().parent_path()), IsEmpty());
}

// ---- links in the archive ----

TEST_F(BundleInstall, ABundleThatIsALinkIsRefused) {
  // The real folder holds no bundle, so whatever the listing order the search ends at the link.
  stage({tar_test::folder("real/Contents/"), tar_test::file("real/Contents/Info.plist", "<plist/>"),
         tar_test::symlink("Quennet.app", "real")});
  // The refusal names the link entry as it appears in the archive.
  expect_state_failure(install(), "app bundle in the archive is a symbolic link: Quennet.app");
  // symlink_status makes a link left at the target count as well, even one leading nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target())));
  expect_scratch_removed();
}

TEST_F(BundleInstall, ALinkToTheArchiveRootNamedAsABundleIsRefused) {
  // A link named like a bundle that points to ".", the archive root, which itself looks like a
  // bundle's contents.
  stage({tar_test::folder("Contents/"), tar_test::file("Contents/Info.plist", "<plist/>"), tar_test::symlink("Quennet.app", ".")});
  expect_state_failure(install(), "app bundle in the archive is a symbolic link: Quennet.app");
  // Nothing at all, not even a link, is left at the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target())));
}

TEST_F(BundleInstall, TheSearchEndsOnLinksThatLeadBackIntoTheTree) {
  // Three loops: "again" points to the root, a/b/up points two levels up, and a/loop points to its
  // sibling b.
  stage({tar_test::symlink("again", "."), tar_test::folder("a/b/"), tar_test::symlink("a/b/up", "../.."),
         tar_test::symlink("a/loop", "b")});
  // The search ends with "no bundle" instead of going round the loops forever.
  expect_state_failure(install(), "no .app bundle found in extracted archive");
}

// ---- find_app_bundle and copy_dir_recursive on their own ----

class Folders : public ::testing::Test {
 protected:
  // A temporary folder only; these tests call the search and copy helpers directly, without
  // installing.
  TempFolder temp_;
};

TEST_F(Folders, TheSearchPrefersAnEarlierListedFolderAndNeverLooksInsideABundle) {
  const fs::path root = temp_.path() / "tree";
  // Inner.app holds another bundle, Nested.app, inside its Contents; the search must return
  // Inner.app itself and never Nested.app.
  write_file(root / "dist" / "Inner.app" / "Contents" / "Nested.app" / "x", "x");
  write_file(root / "Top.app" / "Contents" / "x", "x");
  std::vector<std::string> listing;
  // The real listing order of the root decides which of the two bundles should be found.
  for (const auto& item : fs::directory_iterator(root)) listing.push_back(item.path().filename().string());
  // If "dist" is listed first, the bundle inside it wins over Top.app.
  const fs::path expected = listing.front() == "dist" ? root / "dist" / "Inner.app" : root / "Top.app";
  auto found = macos::find_app_bundle(root);
  ASSERT_TRUE(found.has_value()) << error_message(found.error());
  EXPECT_EQ(*found, expected);
}

TEST_F(Folders, TheSearchFollowsLinksToFoldersButEndsOnLoops) {
  const fs::path root = temp_.path() / "tree";
  // a/b/up points back to a, and a/home points to the root itself by its absolute path: two loops
  // and no bundle.
  fs::create_directories(root / "a" / "b");
  fs::create_directory_symlink("..", root / "a" / "b" / "up");
  fs::create_directory_symlink(root, root / "a" / "home");
  auto none = macos::find_app_bundle(root);
  ASSERT_FALSE(none.has_value());
  // Errors from the search carry the persistent-state prefix.
  EXPECT_EQ(error_message(none.error()), "persistent state failed: no .app bundle found in extracted archive");

  write_file(temp_.path() / "real" / "Linked.app" / "Contents" / "x", "x");
  // A link from inside the tree to a folder outside it that holds a bundle.
  fs::create_directory_symlink(temp_.path() / "real", root / "a" / "b" / "via");
  auto found = macos::find_app_bundle(root);
  ASSERT_TRUE(found.has_value()) << error_message(found.error());
  // The path comes back through the link as it was found, not resolved to the folder outside.
  EXPECT_EQ(*found, root / "a" / "b" / "via" / "Linked.app");
}

TEST_F(Folders, SearchingAMissingFolderFailsWithTheSystemsText) {
  // Searching a folder that does not exist fails with the system's text.
  auto result = macos::find_app_bundle(temp_.path() / "missing");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_message(result.error()), "persistent state failed: No such file or directory");
}

TEST_F(Folders, TheCopyKeepsContentsAndModesAndTurnsLinksIntoWhatTheyLeadTo) {
  const fs::path source = temp_.path() / "source";
  // The source has a script with mode 0750, a relative link to a file, and a link to a folder.
  write_file(source / "bin" / "tool", "#!/bin/sh\n");
  fs::permissions(source / "bin" / "tool", fs::perms(0750));
  write_file(source / "data" / "notes.txt", "notes");
  fs::create_symlink("../data/notes.txt", source / "bin" / "notes-link");
  fs::create_directory_symlink("data", source / "data-link");
  // None of the destination's parent folders exist; the copy has to create them.
  const fs::path destination = temp_.path() / "new" / "parents" / "copy";

  ASSERT_TRUE(execution::copy_dir_recursive(source, destination).has_value());
  EXPECT_EQ(read_file(destination / "bin" / "tool"), "#!/bin/sh\n");
  // The mode is copied exactly, not just the execute bit.
  EXPECT_EQ(fs::status(destination / "bin" / "tool").permissions(), fs::perms(0750));
  // Links are not copied as links: the copies hold what the links pointed to.
  EXPECT_FALSE(fs::is_symlink(destination / "bin" / "notes-link"));
  EXPECT_EQ(read_file(destination / "bin" / "notes-link"), "notes");
  EXPECT_FALSE(fs::is_symlink(destination / "data-link"));
  EXPECT_EQ(read_file(destination / "data-link" / "notes.txt"), "notes");
  // Copying again into the existing folder is fine.
  EXPECT_TRUE(execution::copy_dir_recursive(source, destination).has_value());
}

TEST_F(Folders, TheCopyEndsOnALinkBackToAFolderBeingCopied) {
  const fs::path source = temp_.path() / "source";
  write_file(source / "sub" / "file", "x");
  // "back" points to the folder above sub, so copying through it would never end.
  fs::create_directory_symlink("..", source / "sub" / "back");
  auto result = execution::copy_dir_recursive(source, temp_.path() / "copy");
  ASSERT_FALSE(result.has_value());
  // The copy stops with the system's text for too many levels of symbolic links.
  EXPECT_EQ(error_message(result.error()), "persistent state failed: Too many levels of symbolic links");
}

TEST_F(Folders, CopyingAMissingFolderFailsWithTheSystemsText) {
  // Copying from a folder that does not exist fails with the system's text.
  auto result = execution::copy_dir_recursive(temp_.path() / "missing", temp_.path() / "copy");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_message(result.error()), "persistent state failed: No such file or directory");
}

// ---- the dispatch and the blocking job ----

class ExecuteInstaller : public BundleInstall {};

TEST_F(ExecuteInstaller, EveryKindButMacAppIsRefusedWithoutTouchingTheDisk) {
  stage(bundle_entries(sample("Quennet", "2.0.0")));
  // Every installer kind except MacApp, including Unknown.
  for (InstallerKind kind : {InstallerKind::Msi, InstallerKind::Nsis, InstallerKind::Deb, InstallerKind::Rpm,
                             InstallerKind::AppImage, InstallerKind::Unknown}) {
    // An artifact is staged and a target is given, so the refusal comes only from the installer
    // kind.
    auto result = execution::execute_installer(kind, InstallContext{staged(), target()});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), "unsupported_installer");
    // This refusal happens at Inspect, has its own code, and carries no persistent-state prefix.
    EXPECT_EQ(result.error().stage(), InstallStage::Inspect);
    EXPECT_EQ(error_message(result.error()), "unsupported installer format");
  }
  // The Applications folder was never created.
  EXPECT_FALSE(fs::exists(applications()));
  expect_scratch_removed();
}

TEST_F(ExecuteInstaller, AMacAppIsInstalledOnTheBlockingPoolOutsideTheCallersSpan) {
  const SampleBundle bundle = sample("Quennet", "2.0.0");
  stage(bundle_entries(bundle));
  // Starts out as an error, so the checks below read only what the call inside the block assigned.
  std::expected<InstallerExecutionResult, Error> result = std::unexpected(Error{});
  {
    // Opens a span named install_or_update; log lines written while it is open carry its name.
    TRACE_SPAN(span, trace::Level::Info, "tervalune_solmere_hub::operations::install", "install_or_update",
               trace::debug("app_id", "quennet"));
    // Written inside the span, to show what a line from the caller's context looks like.
    TRACE_INFO("tervalune_solmere_hub::operations::install", "before execution");
    result = execution::execute_installer(InstallerKind::MacApp, InstallContext{staged(), target()});
  }
  ASSERT_TRUE(result.has_value()) << error_message(result.error());
  EXPECT_EQ(result->installer_kind, InstallerKind::MacApp);
  expect_bundle_version(target(), bundle);
  const auto lines = take_log_lines();
  // The caller's own line carries the span's name.
  EXPECT_THAT(lines_containing(lines, "before execution"), ::testing::ElementsAre(HasSubstr("install_or_update")));
  const auto installed = lines_containing(lines, kInstalledLine);
  ASSERT_THAT(installed, SizeIs(1));
  // The install's success line does not carry the caller's span, because the install ran outside
  // it.
  EXPECT_THAT(installed.front(), ::testing::Not(HasSubstr("install_or_update")));
  expect_scratch_removed();
}

TEST_F(ExecuteInstaller, WithoutAnInstallPathTheJobFails) {
  stage(bundle_entries(sample("Quennet", "2.0.0")));
  // No install path is given, so the job has nowhere to put the bundle.
  auto result = macos::execute_mac_app(InstallContext{staged(), std::nullopt});
  // The job fails with the persistent-state error and leaves nothing in TMPDIR.
  expect_state_failure(result, "macOS app execution requires an install_path");
  expect_scratch_removed();
}

}  // namespace
