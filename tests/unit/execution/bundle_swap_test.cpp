// A bundle installation cut off by SIGKILL at each step of putting the new bundle in place,
// with and without the file system's one-step exchange, then the recovery a restart runs with
// the names the installation wrote down: the target holds the whole old bundle or the whole
// new one, and nothing else is left beside it.
//
// Each installation runs in a forked child that kills itself at the step; the parent settles
// and checks.
//
// Then what makes the swap last, through the file layer's seam: the new bundle flushed before
// it is swapped in (file by file on FUSE), the swap flushed before the old bundle goes, the
// removals flushed before the names are forgotten; and failure texts that name their folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_job.hpp"
#include "refusing_system.hpp"
#include "files.hpp"
#include "log_capture.hpp"
#include "disk/disk.hpp"
#include "disk/system.hpp"
#include "disk/tree_swap.hpp"
#include "operations/execution/macos.hpp"
#include "sample_bundle.hpp"
#include "tar_builder.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::names_in;
namespace execution = tervalune_solmere_hub::operations::execution;
using disk::tree_swap::Step;
using disk::tree_swap::SwapPaths;
using test_support::read_file;
using test_support::SampleBundle;
using test_support::TempFolder;
using test_support::tree_snapshot;
using test_support::write_file;
using test_support::write_sample_bundle;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::StartsWith;

constexpr int kExtraFiles = 40;

// A bundle of the version with enough files that a copy has points in between.
fs::path write_bundle(const fs::path& folder, const std::string& version) {
  SampleBundle sample;
  sample.version = version;
  const fs::path bundle = write_sample_bundle(folder, sample);
  for (int i = 0; i < kExtraFiles; ++i)
    write_file(bundle / "Contents" / "Resources" / ("part-" + std::to_string(i)), version + std::string(4096, 'x'));
  return bundle;
}

void write_paths(const fs::path& file, const SwapPaths& paths) {
  std::ofstream out(file);
  out << paths.target.string() << '\n' << paths.staging.string() << '\n' << (paths.aside ? paths.aside->string() : "") << '\n';
}

std::optional<SwapPaths> read_paths(const fs::path& file) {
  std::ifstream in(file);
  std::string target, staging, aside;
  if (!std::getline(in, target) || !std::getline(in, staging) || !std::getline(in, aside)) return std::nullopt;
  SwapPaths paths{target, staging, std::nullopt};
  if (!aside.empty()) paths.aside = aside;
  return paths;
}

enum class Whole { Old, New, Nothing };

// Where the installation is cut off: at a step of the swap, or right after the names of the
// swap were told (before anything is made beside the target).
constexpr std::optional<Step> kNamesTold = std::nullopt;

struct CrashCase {
  const char* name;
  bool replacing;       // an older bundle is at the target
  bool flags_refused;   // the file system refuses renameat2's flags, as NFS does
  std::optional<Step> step;
  Whole expected;
};

const CrashCase kCrashes[] = {
    {"NamesTold", true, false, kNamesTold, Whole::Old},
    {"UnpackedAndFlushed", true, false, Step::Staged, Whole::Old},
    {"Exchanged", true, false, Step::Swapped, Whole::New},
    {"WithoutFlagsUnpacked", true, true, Step::Staged, Whole::Old},
    {"WithoutFlagsMovedAside", true, true, Step::MovedAside, Whole::Old},
    {"WithoutFlagsSwapped", true, true, Step::Swapped, Whole::New},
    {"FreshNamesTold", false, false, kNamesTold, Whole::Nothing},
    {"FreshUnpacked", false, false, Step::Staged, Whole::Nothing},
    {"FreshInPlace", false, false, Step::Swapped, Whole::New},
    {"FreshWithoutFlagsInPlace", false, true, Step::Swapped, Whole::New},
};

class CutOffSwap : public ::testing::TestWithParam<CrashCase> {
 protected:
  fs::path applications() const { return temp_.path() / "Applications" / "Tervalune"; }
  fs::path target() const { return applications() / "Quennet.app"; }
  fs::path staged() const { return temp_.path() / "staged-installer"; }
  fs::path names_file() const { return temp_.path() / "swap-names"; }

  // Runs the installation in a child that kills itself at the case's point; true when it
  // died that way.
  testing::AssertionResult install_until_killed(const CrashCase& c) {
    const pid_t child = ::fork();
    if (child < 0) return testing::AssertionFailure() << "fork failed";
    if (child == 0) {
      test_support::RenameFlagsRefused refusing;
      std::optional<disk::ScopedSystem> seam;
      if (c.flags_refused) seam.emplace(refusing);
      auto stop = [&](Step step) {
        if (c.step == step) ::raise(SIGKILL);
      };
      auto note = [&](const SwapPaths& paths) -> std::expected<void, std::string> {
        write_paths(names_file(), paths);
        if (c.step == kNamesTold) ::raise(SIGKILL);
        return {};
      };
      execution::SwapHooks hooks;
      hooks.planned = note;
      hooks.step = stop;
      (void)execution::macos::execute_mac_app_sync(staged(), target(), hooks);
      ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return testing::AssertionFailure() << "waitpid failed";
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
      return testing::AssertionFailure() << "the installation was not killed at the step (status " << status << ")";
    return testing::AssertionSuccess();
  }

  TempFolder temp_;
};

TEST_P(CutOffSwap, TheRecoveryLeavesAWholeBundleAndNothingBeside) {
  const CrashCase& c = GetParam();
  test_support::ensure_log_capture();
  TempFolder sources;
  const fs::path new_bundle = write_bundle(sources.path() / "new", "2.0.0");
  write_file(staged(), tar_test::tar_gz(tar_test::entries_of_tree(sources.path() / "new", new_bundle)));
  const auto new_tree = tree_snapshot(new_bundle);
  std::map<std::string, std::string> old_tree;
  if (c.replacing) old_tree = tree_snapshot(write_bundle(applications(), "1.0.0"));
  fs::create_directories(applications());

  ASSERT_TRUE(install_until_killed(c));
  const auto paths = read_paths(names_file());
  ASSERT_TRUE(paths) << "the names of the swap were not told before it began";
  EXPECT_EQ(paths->target, target());
  EXPECT_EQ(paths->aside.has_value(), c.replacing);
  const bool nothing_to_settle = c.step == kNamesTold;
  if (!nothing_to_settle) {
    EXPECT_NE(names_in(applications()), (std::vector<std::string>{"Quennet.app"})) << "the kill left nothing to settle";
  }

  // The restart meets the same file system as the installation did.
  test_support::RenameFlagsRefused refusing;
  std::optional<disk::ScopedSystem> seam;
  if (c.flags_refused) seam.emplace(refusing);
  execution::macos::settle_interrupted_install(*paths);

  switch (c.expected) {
    case Whole::Old: EXPECT_EQ(tree_snapshot(target()), old_tree); break;
    case Whole::New: EXPECT_EQ(tree_snapshot(target()), new_tree); break;
    case Whole::Nothing: EXPECT_FALSE(fs::exists(fs::symlink_status(target()))); break;
  }
  if (c.expected == Whole::Nothing) {
    EXPECT_THAT(names_in(applications()), IsEmpty());
  } else {
    EXPECT_THAT(names_in(applications()), ElementsAre("Quennet.app"));
  }
  // A second start finds nothing more to do.
  execution::macos::settle_interrupted_install(*paths);
  EXPECT_EQ(tree_snapshot(target()), c.expected == Whole::New ? new_tree : old_tree);
}

INSTANTIATE_TEST_SUITE_P(EachStep, CutOffSwap, testing::ValuesIn(kCrashes),
                         [](const testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

// ---- the names recovery trusts ----

TEST(SwapNames, RecoveryRemovesOnlyFoldersNamedForTheTarget) {
  TempFolder temp;
  const fs::path folder = temp.path() / "Applications";
  const fs::path target = folder / "Quennet.app";
  struct Case {
    const char* what;
    SwapPaths paths;
    bool belongs;
  };
  const Case cases[] = {
      {"planned names", {target, folder / ".Quennet.app.staging-7-0", folder / ".Quennet.app.previous-7-0"}, true},
      {"no aside", {target, folder / ".Quennet.app.staging-7-3", std::nullopt}, true},
      {"staging in another folder", {target, temp.path() / ".Quennet.app.staging-7-0", std::nullopt}, false},
      {"staging of another bundle", {target, folder / ".Brassel.app.staging-7-0", std::nullopt}, false},
      {"the target itself as aside", {target, folder / ".Quennet.app.staging-7-0", target}, false},
      {"a bare prefix", {target, folder / ".Quennet.app.staging-", std::nullopt}, false},
      {"a relative target", {"Quennet.app", ".Quennet.app.staging-7-0", std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(disk::tree_swap::names_belong_together(c.paths), c.belongs);
  }

  // A staging name that is not one: left alone, and the target with it.
  write_sample_bundle(folder, SampleBundle{});
  const fs::path stranger = temp.path() / "keep-me";
  write_file(stranger / "file", "kept");
  const auto settled = disk::tree_swap::settle_cut_off_swap({target, stranger, std::nullopt});
  ASSERT_EQ(settled.failures.size(), 1u);
  EXPECT_EQ(settled.failures[0].second, std::errc::invalid_argument);
  EXPECT_EQ(read_file(stranger / "file"), "kept");
  EXPECT_TRUE(fs::exists(target / "Contents" / "Info.plist"));
}

TEST(SwapNames, ThePlannedNamesAreFreeAndBelongTogether) {
  TempFolder temp;
  const fs::path target = temp.path() / "Quennet.app";
  auto first = disk::tree_swap::plan_swap(target, true);
  ASSERT_TRUE(first);
  EXPECT_TRUE(disk::tree_swap::names_belong_together(*first));
  fs::create_directories(first->staging);
  fs::create_directories(*first->aside);
  auto second = disk::tree_swap::plan_swap(target, false);
  ASSERT_TRUE(second);
  EXPECT_NE(second->staging, first->staging);
  EXPECT_FALSE(fs::exists(second->staging));
  EXPECT_EQ(second->aside, std::nullopt);
}

// ---- flushing ----

// statfs reports FUSE's type; everything else is real.
class SaysFuse : public disk::System {
 public:
  int statfs(int fd, struct ::statfs& info) override {
    const int failure = System::statfs(fd, info);
    info.f_type = 0x65735546;
    return failure;
  }
};

TEST(FlushTree, FlushesATreeWithReadOnlyPartsAndLinksAndFailsOnAMissingOne) {
  for (const bool fuse : {false, true}) {
    SCOPED_TRACE(fuse ? "FUSE, entry by entry" : "one file-system flush");
    SaysFuse says_fuse;
    std::optional<disk::ScopedSystem> seam;
    if (fuse) seam.emplace(says_fuse);
    TempFolder temp;
    const fs::path root = temp.path() / "Quennet.app";
    write_file(root / "Contents" / "Resources" / "data", "data");
    write_file(root / "Contents" / "closed", "closed");
    fs::create_symlink("data", root / "Contents" / "Resources" / "link");
    fs::create_symlink("/nowhere", root / "Contents" / "dangling");
    fs::permissions(root / "Contents" / "Resources" / "data", fs::perms::owner_read | fs::perms::group_read);
    fs::permissions(root / "Contents" / "closed", fs::perms::none);
    fs::permissions(root / "Contents" / "Resources",
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_FALSE(disk::tree_swap::flush_tree(root));
    fs::permissions(root / "Contents" / "Resources", fs::perms::owner_all);

    EXPECT_EQ(disk::tree_swap::flush_tree(temp.path() / "missing"), std::errc::no_such_file_or_directory);
  }
}

TEST(FlushTree, OnFuseAChainOfAnyDepthIsFlushedWithFewDescriptors) {
  TempFolder temp;
  const fs::path top = temp.path() / "chain";
  test_support::make_folder_chain(top, 1'100);
  const auto answer = test_support::run_in_child(
      [] {
        const rlimit limit{64, 64};
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
      },
      [&] {
        SaysFuse says_fuse;
        disk::ScopedSystem seam(says_fuse);
        const auto failure = disk::tree_swap::flush_tree(top);
        return failure ? failure.message() : std::string("flushed");
      });
  EXPECT_EQ(answer ? *answer : answer.error().message(), "flushed");
  // Too deep for the temporary folder's own removal.
  EXPECT_TRUE(disk::remove_tree(top));
}

// ---- flushing the new bundle and the swap ----

auto starting_with(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& text) { return text.starts_with(prefix); };
}

// The path an open descriptor stands for.
std::string path_of(int fd) {
  std::error_code error;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

bool holds_hidden_names(const fs::path& folder) {
  const auto names = names_in(folder);
  return std::any_of(names.begin(), names.end(), starting_with(".Quennet.app."));
}

// Records, in order, what the installation asks of the file layer: folders opened through
// it, flushes of files and folders (by path), file-system flushes, renames with flags and
// and plain, and flushes of the applications folder (with whether hidden names were there at
// that moment). statfs reports `magic` when one is given; the flush of the applications
// folder fails with `folder_flush_failure` once something has been renamed, when one is
// given; every rename with flags is refused with EINVAL when `flags_refused`.
class Recorder : public disk::System {
 public:
  Recorder(const fs::path& applications, std::optional<long> magic, int folder_flush_failure = 0,
           bool flags_refused = false)
      : applications_(applications), magic_(magic), folder_flush_failure_(folder_flush_failure),
        flags_refused_(flags_refused) {}

  std::expected<int, int> open(const fs::path& path, int flags, mode_t mode) override {
    auto fd = System::open(path, flags, mode);
    if (fd && (flags & O_DIRECTORY) != 0)
      events.push_back("open " + path.string() + (names_in(path).empty() ? " (empty)" : "") + " as " +
                       std::to_string(*fd));
    return fd;
  }
  int statfs(int fd, struct ::statfs& info) override {
    const int failure = System::statfs(fd, info);
    if (failure == 0 && magic_) info.f_type = *magic_;
    return failure;
  }
  int full_flush(int fd) override {
    {
      // Files are flushed by several threads at once.
      std::lock_guard guard(mutex_);
      events.push_back("flush " + path_of(fd));
    }
    return System::full_flush(fd);
  }
  int flush_file_system(int fd) override {
    events.push_back("syncfs " + path_of(fd) + " as " + std::to_string(fd));
    return System::flush_file_system(fd);
  }
  int rename_with_flags(const fs::path& from, const fs::path& to, unsigned int flags) override {
    if (flags_refused_) return EINVAL;  // as NFS answers
    events.push_back("rename " + from.string());
    renamed_ = true;
    return System::rename_with_flags(from, to, flags);
  }
  int rename(const fs::path& from, const fs::path& to) override {
    events.push_back("rename " + from.string());
    renamed_ = true;
    return System::rename(from, to);
  }
  int flush_folder(const fs::path& folder) override {
    if (folder != applications_) return System::flush_folder(folder);
    events.push_back(holds_hidden_names(folder) ? "flush applications with hidden names" : "flush applications");
    if (renamed_ && folder_flush_failure_ != 0) return folder_flush_failure_;
    return System::flush_folder(folder);
  }

  // The events before the first rename.
  std::vector<std::string> before_swap() const {
    const auto first = std::find_if(events.begin(), events.end(), starting_with("rename "));
    return {events.begin(), first};
  }

  std::vector<std::string> events;

 private:
  std::mutex mutex_;
  fs::path applications_;
  std::optional<long> magic_;
  int folder_flush_failure_;
  bool flags_refused_;
  bool renamed_ = false;
};

// An update of Quennet 1.0.0 to 2.0.0 below a temporary folder of its own.
class FlushedSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_log_capture();
    new_bundle_ = write_bundle(sources_.path() / "new", "2.0.0");
    write_file(staged(), tar_test::tar_gz(tar_test::entries_of_tree(sources_.path() / "new", new_bundle_)));
    write_bundle(applications(), "1.0.0");
  }

  fs::path applications() const { return temp_.path() / "Applications" / "Tervalune"; }
  fs::path target() const { return applications() / "Quennet.app"; }
  fs::path staged() const { return temp_.path() / "staged-installer"; }

  // The installation with `system` in place; the names it planned.
  std::expected<void, std::string> install(disk::System& system, std::optional<SwapPaths>& planned) {
    disk::ScopedSystem seam(system);
    auto note = [&](const SwapPaths& paths) -> std::expected<void, std::string> {
      planned = paths;
      return {};
    };
    execution::SwapHooks hooks;
    hooks.planned = note;
    auto result = execution::macos::execute_mac_app_sync(staged(), target(), hooks);
    if (!result) return std::unexpected(result.error().to_string());
    return {};
  }

  // Every folder and regular file of the new bundle as the staging folder held it, and the
  // staging folder itself.
  std::vector<std::string> staged_entries(const fs::path& staging) const {
    std::vector<std::string> entries{"flush " + staging.string()};
    const fs::path base = sources_.path() / "new";
    entries.push_back("flush " + (staging / new_bundle_.lexically_relative(base)).string());
    for (const auto& entry : fs::recursive_directory_iterator(new_bundle_)) {
      if (entry.is_symlink() || !(entry.is_directory() || entry.is_regular_file())) continue;
      entries.push_back("flush " + (staging / entry.path().lexically_relative(base)).string());
    }
    return entries;
  }

  TempFolder temp_;
  TempFolder sources_;
  fs::path new_bundle_;
};

constexpr long kFuseMagic = 0x65735546;
constexpr long kExt4Magic = 0xEF53;

TEST_F(FlushedSwap, OnFuseEveryNewFileAndFolderIsFlushedBeforeTheSwap) {
  Recorder recorder(applications(), kFuseMagic);
  std::optional<SwapPaths> planned;
  auto installed = install(recorder, planned);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(planned);
  const auto before = recorder.before_swap();
  ASSERT_NE(before.size(), recorder.events.size()) << "no rename was recorded";
  EXPECT_THAT(before, IsSupersetOf(staged_entries(planned->staging)));
  EXPECT_EQ(tree_snapshot(target()), tree_snapshot(new_bundle_));
}

TEST_F(FlushedSwap, ElsewhereOneFileSystemFlushOnTheFolderOpenedWhenItWasMadeDoesIt) {
  for (const std::optional<long> magic : {std::optional<long>{}, std::optional<long>{kExt4Magic}}) {
    SCOPED_TRACE(magic ? "ext4" : "this file system");
    if (fs::exists(target())) fs::remove_all(target());
    Recorder recorder(applications(), magic);
    std::optional<SwapPaths> planned;
    auto installed = install(recorder, planned);
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_TRUE(planned);
    const auto before = recorder.before_swap();
    // Opened while the staging folder was still empty, and that very descriptor flushed.
    const std::string opened_prefix = "open " + planned->staging.string() + " (empty) as ";
    const auto opened = std::find_if(before.begin(), before.end(), starting_with(opened_prefix));
    ASSERT_NE(opened, before.end()) << "the staging folder was not opened for its flush as soon as it was made";
    const std::string fd = opened->substr(opened_prefix.size());
    const auto flushes = std::count_if(before.begin(), before.end(), starting_with("flush "));
    EXPECT_EQ(std::count(before.begin(), before.end(), "syncfs " + planned->staging.string() + " as " + fd), 1);
    EXPECT_EQ(std::count_if(before.begin(), before.end(), starting_with("syncfs ")), 1);
    EXPECT_EQ(flushes, 0) << "no file or folder needs a flush of its own";
    EXPECT_EQ(tree_snapshot(target()), tree_snapshot(new_bundle_));
  }
}

TEST_F(FlushedSwap, TheSwapIsFlushedBeforeTheOldBundleGoesAndTheRemovalsBeforeTheNamesAreForgotten) {
  for (const bool flags_refused : {false, true}) {
    SCOPED_TRACE(flags_refused ? "without renameat2's flags" : "with the one-step exchange");
    fs::remove_all(target());
    write_bundle(applications(), "1.0.0");
    Recorder recorder(applications(), std::nullopt, 0, flags_refused);
    std::optional<SwapPaths> planned;
    auto installed = install(recorder, planned);
    ASSERT_TRUE(installed) << installed.error();
    const auto swapped = recorder.before_swap().size();
    ASSERT_LT(swapped, recorder.events.size()) << "no rename was recorded";
    std::vector<std::string> folder_flushes;
    std::copy_if(recorder.events.begin() + static_cast<std::ptrdiff_t>(swapped), recorder.events.end(),
                 std::back_inserter(folder_flushes), starting_with("flush applications"));
    EXPECT_EQ(folder_flushes, (std::vector<std::string>{"flush applications with hidden names", "flush applications"}));
    EXPECT_THAT(names_in(applications()), ElementsAre("Quennet.app"));
    EXPECT_EQ(tree_snapshot(target()), tree_snapshot(new_bundle_));
  }
}

TEST_F(FlushedSwap, AFailedFlushOfTheSwapIsReportedAndLeavesTheOldBundleToRecovery) {
  const auto old_tree = tree_snapshot(target());
  Recorder recorder(applications(), std::nullopt, EIO);
  std::optional<SwapPaths> planned;
  auto installed = install(recorder, planned);
  ASSERT_FALSE(installed) << "an install whose swap may not last was reported done";
  EXPECT_EQ(installed.error(),
            "persistent state failed: cannot flush folder " + applications().string() + ": " + disk::system_text(EIO));
  EXPECT_EQ(tree_snapshot(target()), tree_snapshot(new_bundle_));
  ASSERT_TRUE(planned);
  EXPECT_EQ(tree_snapshot(planned->staging / "Quennet.app"), old_tree) << "the old bundle went before the swap lasted";

  // The next start, with a disk that flushes again, finishes the clearing up.
  execution::macos::settle_interrupted_install(*planned);
  EXPECT_THAT(names_in(applications()), ElementsAre("Quennet.app"));
  EXPECT_EQ(tree_snapshot(target()), tree_snapshot(new_bundle_));
}

// A flush of the new bundle that fails names the operation and the folder, or on FUSE, where
// each entry is flushed as it is written, the entry; the old bundle stays at the target and
// nothing is left beside it.
TEST_F(FlushedSwap, AFailedFlushOfTheNewBundleNamesTheOperationAndWhereItFailed) {
  struct FlushesFail : disk::System {
    explicit FlushesFail(std::optional<long> magic) : magic(magic) {}
    int statfs(int fd, struct ::statfs& info) override {
      const int failure = System::statfs(fd, info);
      if (failure == 0 && magic) info.f_type = *magic;
      return failure;
    }
    int full_flush(int) override { return EIO; }
    int flush_file_system(int) override { return EIO; }
    std::optional<long> magic;
  };
  const auto old_tree = tree_snapshot(target());
  for (const bool fuse : {false, true}) {
    SCOPED_TRACE(fuse ? "FUSE" : "this file system");
    FlushesFail failing(fuse ? std::optional<long>{kFuseMagic} : std::nullopt);
    std::optional<SwapPaths> planned;
    auto installed = install(failing, planned);
    ASSERT_FALSE(installed) << "an install whose new bundle may not last was reported done";
    ASSERT_TRUE(planned);
    if (fuse) {
      EXPECT_THAT(installed.error(),
                  AllOf(StartsWith("persistent state failed: failed to extract app archive: entry 'Quennet.app/"),
                        EndsWith("': cannot flush: " + disk::system_text(EIO))));
    } else {
      EXPECT_EQ(installed.error(), "persistent state failed: cannot flush folder " + planned->staging.string() + ": " +
                                       disk::system_text(EIO));
    }
    EXPECT_EQ(tree_snapshot(target()), old_tree);
    EXPECT_THAT(names_in(applications()), ElementsAre("Quennet.app"));
  }
}

// Gives `root` and everything below it to the unprivileged user, when this process is root.
void give_tree_to_unprivileged(const fs::path& root) {
  if (::geteuid() != 0) return;
  const auto give = [](const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId), 0) << path;
  };
  give(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) give(entry.path());
}

// As an ordinary user on FUSE, a file its owner may write but not read, and a folder its owner
// may enter but not list, with a file inside, are flushed before the swap like every other
// entry: through the unpack's own descriptors, since none of them could be opened again.
TEST_F(FlushedSwap, OnFuseWhatItsOwnerMayNotReadIsFlushedBeforeTheSwapAsAnOrdinaryUser) {
  auto entries = tar_test::entries_of_tree(sources_.path() / "new", new_bundle_);
  entries.push_back(tar_test::folder("Quennet.app/Contents/locked/", 0300));
  entries.push_back(tar_test::file("Quennet.app/Contents/locked/inside", "inside"));
  entries.push_back(tar_test::file("Quennet.app/Contents/secret", "secret", 0200));
  write_file(staged(), tar_test::tar_gz(entries));
  give_tree_to_unprivileged(temp_.path());

  const auto answer = test_support::run_in_child(test_support::drop_to_unprivileged, [&] {
    Recorder recorder(applications(), kFuseMagic);
    std::optional<SwapPaths> planned;
    auto installed = install(recorder, planned);
    if (!installed) return "install failed: " + installed.error();
    std::string seen = planned->staging.string() + "\n";
    for (const std::string& event : recorder.before_swap()) seen += event + "\n";
    return seen;
  });
  ASSERT_TRUE(answer) << answer.error().message();
  const std::vector<std::string> lines = test_support::lines_of(*answer);
  ASSERT_FALSE(lines.empty());
  const fs::path contents = fs::path(lines.front()) / "Quennet.app" / "Contents";
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
              IsSupersetOf({"flush " + (contents / "secret").string(), "flush " + (contents / "locked").string(),
                            "flush " + (contents / "locked" / "inside").string()}));
  EXPECT_EQ(read_file(target() / "Contents" / "locked" / "inside"), "inside");
}

TEST(SettleCutOffSwap, AFolderFlushThatFailsIsReported) {
  struct : disk::System {
    int flush_folder(const fs::path&) override { return EIO; }
  } failing;
  TempFolder temp;
  const fs::path folder = temp.path() / "Applications";
  const fs::path target = write_sample_bundle(folder, SampleBundle{});
  const SwapPaths paths{target, folder / ".Quennet.app.staging-7-0", std::nullopt};
  write_file(paths.staging / "left", "partial");
  disk::ScopedSystem seam(failing);
  const auto settled = disk::tree_swap::settle_cut_off_swap(paths);
  EXPECT_FALSE(fs::exists(paths.staging));
  ASSERT_EQ(settled.failures.size(), 1u);
  EXPECT_EQ(settled.failures[0].first, folder);
  EXPECT_EQ(settled.failures[0].second, std::errc::io_error);
}

// ---- a bundle root its owner may not read ----

// What is at the target when the new bundle's mode is given back.
enum class AtTarget {
  TheBundle,      // the new bundle, as the swap put it there
  ALink,          // a link to another folder, put in the bundle's place after the swap
  AnotherFolder,  // another folder, put in the bundle's place after the swap
};

struct RootCase {
  const char* name;
  unsigned root_mode;  // the bundle folder's mode in the archive
  bool replacing;      // an older bundle is at the target
  AtTarget at_target;
  bool without_proc = false;  // the install runs where /proc is not mounted (a chroot, a sandbox)
};

const RootCase kRoots[] = {
    {"NoneFresh", 0000, false, AtTarget::TheBundle},
    {"NoneUpdate", 0000, true, AtTarget::TheBundle},
    {"SearchOnlyFresh", 0100, false, AtTarget::TheBundle},
    {"SearchOnlyUpdate", 0100, true, AtTarget::TheBundle},
    {"WriteOnlyFresh", 0200, false, AtTarget::TheBundle},
    {"WriteOnlyUpdate", 0200, true, AtTarget::TheBundle},
    {"ALinkInItsPlace", 0000, false, AtTarget::ALink},
    {"AnotherFolderInItsPlace", 0000, true, AtTarget::AnotherFolder},
    {"ReadOnlyFreshWithoutProc", 0555, false, AtTarget::TheBundle, true},
    {"ReadOnlyUpdateWithoutProc", 0500, true, AtTarget::TheBundle, true},
};

class OwnMode : public ::testing::TestWithParam<RootCase> {};

// An ordinary user installs a bundle whose root the archive gives a mode without the owner's
// read (or write, or search) permission: the root is made writable for its move and, in
// place, gets exactly its own mode back. Something else put at the target meanwhile (a link,
// whose folder is not followed to, or another folder) keeps its own mode. A root its owner may
// read gets its mode back also where /proc is not mounted.
TEST_P(OwnMode, ARootItsOwnerMayNotReadGetsItsOwnModeBack) {
  const RootCase& c = GetParam();
  test_support::ensure_log_capture();
  TempFolder temp;
  const fs::path applications = temp.path() / "Applications";
  const fs::path target = applications / "Quennet.app";
  const fs::path decoy = temp.path() / "decoy";
  const fs::path staged = temp.path() / "staged-installer";
  {
    TempFolder sources;
    const fs::path bundle = write_bundle(sources.path(), "2.0.0");
    auto entries = tar_test::entries_of_tree(sources.path(), bundle);
    for (auto& entry : entries)
      if (entry.path == "Quennet.app" || entry.path == "Quennet.app/") entry.mode = c.root_mode;
    write_file(staged, tar_test::tar_gz(entries));
  }
  if (c.replacing) write_bundle(applications, "1.0.0");
  fs::create_directories(applications);
  fs::create_directories(decoy);
  fs::permissions(decoy, fs::perms(0755));
  give_tree_to_unprivileged(temp.path());

  const auto prepare = [&] {
    if (c.without_proc && !(test_support::enter_own_mount_table() && test_support::mount_small_tmpfs("/proc")))
      return false;
    return test_support::drop_to_unprivileged();
  };
  auto answer = test_support::run_in_child(prepare, [&] {
    execution::SwapHooks hooks;
    hooks.step = [&](Step step) {
      if (step != Step::Swapped || c.at_target == AtTarget::TheBundle) return;
      fs::rename(target, temp.path() / "moved-away");
      if (c.at_target == AtTarget::ALink) {
        fs::create_directory_symlink(decoy, target);
      } else {
        fs::create_directory(target);
        fs::permissions(target, fs::perms(0755));
      }
    };
    auto installed = execution::macos::execute_mac_app_sync(staged, target, hooks);
    return installed ? std::string("installed") : installed.error().to_string();
  });
  if (c.without_proc && !answer && answer.error().kind == test_support::ChildFailure::Kind::NotPrepared)
    GTEST_SKIP() << "this system gives the test no mount table of its own";
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "installed");

  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  switch (c.at_target) {
    case AtTarget::TheBundle:
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, c.root_mode) << "the root's own mode was not given back";
      break;
    case AtTarget::ALink:
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link at the target was replaced";
      break;
    case AtTarget::AnotherFolder:
      EXPECT_EQ(st.st_mode & 07777, 0755u) << "another folder at the target took the bundle's mode";
      break;
  }
  ASSERT_EQ(::lstat(decoy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the link at the target was followed";
  EXPECT_THAT(names_in(applications), ElementsAre("Quennet.app"));
}

INSTANTIATE_TEST_SUITE_P(EachRoot, OwnMode, testing::ValuesIn(kRoots),
                         [](const testing::TestParamInfo<RootCase>& info) { return std::string(info.param.name); });

// ---- failure texts ----

TEST(InstallFailureTexts, NameTheFolderThatCouldNotBeMade) {
  struct Case {
    const char* what;
    std::function<bool(const fs::path& applications)> prepare;  // in the child
    std::function<std::string(const fs::path& applications, const std::string& pid)> expected;
  };
  const std::vector<Case> cases = {
      {"the target's folder, with a file in the way",
       [](const fs::path& applications) {
         write_file(applications.parent_path(), "a file, not a folder");
         return true;
       },
       [](const fs::path& applications, const std::string&) {
         return "persistent state failed: cannot make folder " + applications.string() + ": " +
                disk::system_text(ENOTDIR);
       }},
      {"the staging folder, in a read-only folder",
       [](const fs::path& applications) {
         fs::create_directories(applications);
         return test_support::enter_own_mount_table() && test_support::bind_read_only(applications);
       },
       [](const fs::path& applications, const std::string& pid) {
         return "persistent state failed: failed to create temp dir: cannot make folder " +
                (applications / (".Quennet.app.staging-" + pid + "-0")).string() + ": " + disk::system_text(EROFS);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    const fs::path applications = temp.path() / "Applications" / "Tervalune";
    const fs::path staged = temp.path() / "staged-installer";
    TempFolder sources;
    const fs::path bundle = write_bundle(sources.path(), "2.0.0");
    write_file(staged, tar_test::tar_gz(tar_test::entries_of_tree(sources.path(), bundle)));
    auto answer = test_support::run_in_child([&] { return c.prepare(applications); }, [&] {
      auto result = execution::macos::execute_mac_app_sync(staged, applications / "Quennet.app");
      return std::to_string(::getpid()) + " " + (result ? std::string("installed") : result.error().to_string());
    });
    if (!answer && answer.error().kind == test_support::ChildFailure::Kind::NotPrepared) {
      std::cout << "skipped: " << c.what << ": this system does not let the test make it\n";
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().message();
    const auto space = answer->find(' ');
    EXPECT_EQ(answer->substr(space + 1), c.expected(applications, answer->substr(0, space)));
  }
}

}  // namespace
