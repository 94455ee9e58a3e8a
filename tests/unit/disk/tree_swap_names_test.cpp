// The hidden names beside a tree that its swap uses, and the names recovery trusts: every name
// plan_swap gives fits in a file name whatever the length of the tree's own, and recovery
// moves or removes nothing for names it could not have given (a damaged journal), on real
// folders.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/tree_swap.hpp"
#include "files.hpp"
#include "text/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using disk::tree_swap::hidden_sibling_name;
using disk::tree_swap::names_belong_together;
using disk::tree_swap::SwapPaths;
using test_support::TempFolder;
using test_support::tree_snapshot;
using test_support::write_file;

// A bundle name of exactly `bytes` bytes ending in ".app", made of `character` repeated after
// enough ASCII letters to come out exact.
std::string bundle_name_of(std::size_t bytes, const std::string& character) {
  const std::size_t body = bytes - 4;
  std::string name(body % character.size(), 'Q');
  while (name.size() < body) name += character;
  return name + ".app";
}

// The characters of each UTF-8 length.
const std::vector<std::string> kCharacters = {"q", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8D\x8B"};  // q é € 🍋

TEST(HiddenSiblingNames, KeepTheWholeNameWhileItFits) {
  EXPECT_EQ(hidden_sibling_name("Quennet.app", "staging", 7, 0), ".Quennet.app.staging-7-0");
  EXPECT_EQ(hidden_sibling_name("Quennet.app", "previous", 4194304, 99), ".Quennet.app.previous-4194304-99");
  // 1 + 242 + 13 bytes: exactly the longest file name.
  const std::string fits = bundle_name_of(242, "q");
  EXPECT_EQ(hidden_sibling_name(fits, "staging", 7, 0), "." + fits + ".staging-7-0");
}

TEST(HiddenSiblingNames, ALongNameIsCutAtACharacterBoundaryAndAlwaysFits) {
  for (const auto& character : kCharacters) {
    for (const std::size_t length : {243u, 250u, 255u}) {
      const std::string name = bundle_name_of(length, character);
      for (const char* kind : {"staging", "previous", "removing"}) {
        SCOPED_TRACE(std::to_string(character.size()) + "-byte characters, " + std::to_string(length) + " bytes, " + kind);
        const std::string hidden = hidden_sibling_name(name, kind, UINT64_MAX, UINT64_MAX);
        EXPECT_LE(hidden.size(), disk::tree_swap::kLongestName);
        EXPECT_TRUE(text::is_valid_utf8(hidden));
        const std::string tail = std::string(".") + kind + "-18446744073709551615-18446744073709551615";
        ASSERT_TRUE(hidden.starts_with(".") && hidden.ends_with(tail)) << hidden;
        const std::string kept = hidden.substr(1, hidden.size() - 1 - tail.size());
        EXPECT_TRUE(name.starts_with(kept));
        EXPECT_GT(kept.size(), disk::tree_swap::kKeptNameBytes - character.size());
        EXPECT_LE(kept.size(), disk::tree_swap::kKeptNameBytes);
      }
    }
  }
}

// The names of a swap of a bundle whose name is as long as a file name may be can be made on
// a real file system, and recovery trusts them.
TEST(HiddenSiblingNames, ASwapOfABundleWithTheLongestNameCanBeMadeAndIsTrusted) {
  TempFolder temp;
  for (const auto& character : kCharacters) {
    SCOPED_TRACE(std::to_string(character.size()) + "-byte characters");
    const fs::path target = temp.path() / bundle_name_of(disk::tree_swap::kLongestName, character);
    fs::create_directory(target);
    const auto paths = disk::tree_swap::plan_swap(target, /*replacing=*/true);
    ASSERT_TRUE(paths.has_value()) << paths.error().message();
    EXPECT_EQ(::mkdir(paths->staging.c_str(), 0755), 0) << std::strerror(errno);
    EXPECT_EQ(::mkdir(paths->aside->c_str(), 0755), 0) << std::strerror(errno);
    EXPECT_TRUE(names_belong_together(*paths));
    // The whole name is no name plan_swap gives for it.
    const SwapPaths whole{target, temp.path() / ("." + target.filename().string() + ".staging-7-0"), std::nullopt};
    EXPECT_FALSE(names_belong_together(whole));
  }
}

// A real applications folder with two bundles and another bundle's staging folder, and a
// folder elsewhere holding a staging name of the target's: the swap paths a damaged journal
// may hold. Not one of them is trusted, and settling with them changes nothing anywhere.
class DamagedSwapNames : public testing::Test {
 protected:
  void SetUp() override {
    write_file(target() / "Contents" / "Info.plist", "quennet");
    write_file(apps() / "Brassel.app" / "Contents" / "Info.plist", "brassel");
    write_file(apps() / ".Brassel.app.staging-7-0" / "Contents" / "Info.plist", "brassel staged");
    write_file(apps() / ".Quennet.app.staging-7-0" / "Contents" / "Info.plist", "quennet staged");
    write_file(elsewhere() / ".Quennet.app.staging-7-0" / "kept", "elsewhere");
  }

  fs::path apps() const { return root_.path() / "Applications" / "Tervalune"; }
  fs::path target() const { return apps() / "Quennet.app"; }
  fs::path elsewhere() const { return root_.path() / "elsewhere"; }
  fs::path staging() const { return apps() / ".Quennet.app.staging-7-0"; }
  // Whether every path, as the system would read it (up to a NUL byte), is an absolute path
  // inside this test's folder.
  bool confined(const SwapPaths& paths) const {
    const auto inside = [&](const fs::path& path) {
      const fs::path read(path.native().substr(0, path.native().find('\0')));
      if (!read.is_absolute()) return false;
      const fs::path relative = read.lexically_normal().lexically_relative(root_.path());
      return !relative.empty() && *relative.begin() != "..";
    };
    return inside(paths.target) && inside(paths.staging) && (!paths.aside || inside(*paths.aside));
  }
  // `path` with a NUL byte and then `rest` after it.
  static fs::path cut(const fs::path& path, const std::string& rest) {
    return fs::path(path.native() + std::string(1, '\0') + rest);
  }

  TempFolder root_;
};

TEST_F(DamagedSwapNames, AreNotTrustedAndSettlingWithThemChangesNothing) {
  struct Case {
    const char* what;
    SwapPaths paths;
  };
  // Every row names a target and a staging folder, some an aside folder too.
  const auto swap = [](fs::path target, fs::path staging, std::optional<fs::path> aside = std::nullopt) {
    return SwapPaths{std::move(target), std::move(staging), std::move(aside)};
  };
  const fs::path long_target = apps() / bundle_name_of(disk::tree_swap::kLongestName, "\xC3\xA9");
  const std::vector<Case> cases = {
      {"NUL after the applications folder", swap(cut(apps(), "/Quennet.app"), cut(apps(), "/.Quennet.app.staging-7-0"))},
      {"NUL after the root", swap(cut("/", "/x/Quennet.app"), cut("/", "/x/.Quennet.app.staging-7-0"))},
      {"NUL in the aside", swap(target(), staging(), cut(apps(), "/.Quennet.app.previous-7-0"))},
      {"NUL in the target only", swap(cut(target(), ""), staging())},
      {"the root as staging", swap(target(), "/")},
      {"the applications folder as staging", swap(target(), apps())},
      {"the applications folder with a separator", swap(target(), apps().string() + "/")},
      {"an ancestor as aside", swap(target(), staging(), root_.path())},
      {"the target as aside", swap(target(), staging(), target())},
      {"the target as staging", swap(target(), target())},
      {"a relative staging", swap(target(), ".Quennet.app.staging-7-0")},
      {"an empty staging", swap(target(), "")},
      {"a relative target", swap("Quennet.app", ".Quennet.app.staging-7-0")},
      {"another application's staging", swap(target(), apps() / ".Brassel.app.staging-7-0")},
      {"another application's bundle", swap(target(), apps() / "Brassel.app")},
      {"a staging folder in another folder", swap(target(), elsewhere() / ".Quennet.app.staging-7-0")},
      {"a staging folder reached through ..", swap(target(), apps() / "sub" / ".." / ".Quennet.app.staging-7-0")},
      {"a target reached through ..", swap(apps() / "sub" / ".." / "Quennet.app", staging())},
      {"a target with a trailing separator", swap(apps().string() + "/Quennet.app/", staging())},
      {"a target ending in /.", swap(apps().string() + "/Quennet.app/.", staging())},
      {"an aside with a trailing separator", swap(target(), staging(), apps().string() + "/.Quennet.app.previous-7-0/")},
      {"a bare prefix", swap(target(), apps() / ".Quennet.app.staging-")},
      {"a counter that is no number", swap(target(), apps() / ".Quennet.app.staging-7-x")},
      {"a process id with a leading zero", swap(target(), apps() / ".Quennet.app.staging-07-0")},
      {"a number past 64 bits", swap(target(), apps() / ".Quennet.app.staging-18446744073709551616-0")},
      {"more after the counter", swap(target(), apps() / ".Quennet.app.staging-7-0-1")},
      {"the aside kind as staging", swap(target(), apps() / ".Quennet.app.previous-7-0")},
      {"a long name whole where it does not fit",
       swap(long_target, apps() / ("." + long_target.filename().string() + ".staging-7-0"))},
  };
  const auto before = tree_snapshot(root_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(names_belong_together(c.paths));
    // Settling names that lead out of this test's folder (the root, a relative path) could
    // remove what is not the test's if the guard failed: only the names themselves are
    // judged for those.
    if (!confined(c.paths)) continue;
    const auto settled = disk::tree_swap::settle_cut_off_swap(c.paths);
    EXPECT_EQ(settled.failures.size(), 1u);
    if (!settled.failures.empty()) EXPECT_EQ(settled.failures[0].second, std::errc::invalid_argument);
    EXPECT_FALSE(settled.restored_previous);
    EXPECT_EQ(tree_snapshot(root_.path()), before);
  }
}

TEST_F(DamagedSwapNames, TheTargetsOwnNamesAreTrustedAndSettled) {
  const SwapPaths own{target(), staging(), apps() / ".Quennet.app.previous-7-0"};
  EXPECT_TRUE(names_belong_together(own));
  EXPECT_TRUE(names_belong_together(
      SwapPaths{target(), apps() / ".Quennet.app.staging-18446744073709551615-99", std::nullopt}));
  EXPECT_TRUE(names_belong_together({fs::path("/Quennet.app"), fs::path("/.Quennet.app.staging-1-0"), std::nullopt}));
  // Hubs before this one wrote the names as a login's HOME gave them: "." components and
  // doubled separators lead to the same places.
  const std::string folder = apps().string();
  for (const SwapPaths& as_written :
       {SwapPaths{target(), apps() / "." / ".Quennet.app.staging-7-0", std::nullopt},
        SwapPaths{apps() / "." / "Quennet.app", apps() / "." / ".Quennet.app.staging-7-0", std::nullopt},
        SwapPaths{folder + "//Quennet.app", folder + "//.Quennet.app.staging-7-0", folder + "//.Quennet.app.previous-7-0"},
        SwapPaths{"/" + folder + "/./Quennet.app", folder + "/.//.Quennet.app.staging-7-0", std::nullopt}}) {
    SCOPED_TRACE(as_written.target.string() + " " + as_written.staging.string());
    EXPECT_TRUE(names_belong_together(as_written));
  }

  const auto settled = disk::tree_swap::settle_cut_off_swap(own);
  EXPECT_TRUE(settled.failures.empty());
  EXPECT_EQ(test_support::names_in(apps()), (std::vector<std::string>{".Brassel.app.staging-7-0", "Brassel.app", "Quennet.app"}));
  EXPECT_EQ(test_support::read_file(elsewhere() / ".Quennet.app.staging-7-0" / "kept"), "elsewhere");
}

// A target written with "." components, doubled separators or a ".." behind a link is planned
// as the same place in plain form, and recovery trusts the names of the plan.
TEST(PlannedNames, NameTheTargetInPlainFormAtTheSamePlace) {
  TempFolder temp;
  const fs::path base = fs::canonical(temp.path());
  const fs::path real = base / "real" / "Applications";
  fs::create_directories(real);
  fs::create_directories(base / "elsewhere" / "deeper");
  // "<temp>/link/../Applications" leads to "<temp>/elsewhere/Applications" as the system walks it.
  fs::create_directory_symlink(base / "elsewhere" / "deeper", base / "link");
  fs::create_directories(base / "elsewhere" / "Applications");
  const std::string home = (base / "real").string();
  struct Case {
    std::string given;
    fs::path same_place;
  };
  const Case cases[] = {
      {home + "/./Applications/Quennet.app", real / "Quennet.app"},
      {home + "//Applications//Quennet.app", real / "Quennet.app"},
      {home + "/.//./Applications/Quennet.app", real / "Quennet.app"},
      {(base / "link").string() + "/../Applications/Quennet.app",
       base / "elsewhere" / "Applications" / "Quennet.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const auto paths = disk::tree_swap::plan_swap(c.given, /*replacing=*/true);
    ASSERT_TRUE(paths.has_value()) << paths.error().message();
    EXPECT_EQ(paths->target.native(), c.same_place.native());
    EXPECT_EQ(paths->staging.parent_path(), c.same_place.parent_path());
    EXPECT_TRUE(names_belong_together(*paths));
  }
  const auto no_name = disk::tree_swap::plan_swap(home + "/Applications/Quennet.app/.", false);
  ASSERT_FALSE(no_name.has_value()) << no_name->target;
  EXPECT_EQ(no_name.error(), std::errc::invalid_argument);
}

}  // namespace
