// A bundle installation cut off by SIGKILL at each step of putting the new bundle in place,
// with and without the file system's one-step exchange, then the recovery a restart runs with
// the names the installation wrote down: the target holds the whole old bundle or the whole
// new one, and nothing else is left beside it.
//
// Each installation runs in a forked child that kills itself at the step; the parent settles
// and checks.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "refusing_system.hpp"
#include "files.hpp"
#include "log_capture.hpp"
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
using ::testing::ElementsAre;
using ::testing::IsEmpty;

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
      (void)execution::macos::execute_mac_app_sync(staged(), target(), {note, stop});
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

TEST(FlushTree, FlushesATreeWithReadOnlyPartsAndLinksAndFailsOnAMissingOne) {
  TempFolder temp;
  const fs::path root = temp.path() / "Quennet.app";
  write_file(root / "Contents" / "Resources" / "data", "data");
  fs::create_symlink("data", root / "Contents" / "Resources" / "link");
  fs::create_symlink("/nowhere", root / "Contents" / "dangling");
  fs::permissions(root / "Contents" / "Resources" / "data", fs::perms::owner_read | fs::perms::group_read);
  fs::permissions(root / "Contents" / "Resources",
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(disk::tree_swap::flush_tree(root));
  fs::permissions(root / "Contents" / "Resources", fs::perms::owner_all);

  EXPECT_EQ(disk::tree_swap::flush_tree(temp.path() / "missing"), std::errc::no_such_file_or_directory);
}

}  // namespace
