// The path plugin's text operations on POSIX paths, and the user's folders from the
// environment.
#include <gtest/gtest.h>

#include "core/path_ops.hpp"

namespace {

using namespace framework::core;

struct Case {
  std::string in;
  std::string out;
};

// The table pins down normalize: repeated slashes collapse, "." parts drop, and each ".." cancels
// the part before it, so "a//b/./c/../d/" gives "a/b/d/" with its trailing slash kept. A ".."
// above the root of an absolute path vanishes ("/../a" gives "/a"). A leading ".." of a relative
// path stays ("a/b/../../.." gives ".."). Empty input gives ".".
TEST(PathText, NormalizeDropsDotsAndDoubleSlashesAndKeepsWhatCannotBeResolved) {
  const std::vector<Case> table = {
      {"", "."},         {".", "."},           {"./", "./"},          {"a//b/./c/../d/", "a/b/d/"},
      {"/..", "/"},      {"/../a", "/a"},      {"../a/..", ".."},     {"a/../..", ".."},
      {"../../x", "../../x"}, {"/", "/"},      {"//a//", "/a/"},      {"a/b/../../..", ".."},
  };
  for (const auto& c : table) EXPECT_EQ(normalize(c.in), c.out) << c.in;
}

// join treats "/b" as an ordinary part: "a" + "/b" + "../c" normalizes to "a/c". resolve starts
// over at the last absolute part, puts the working folder in front when no part is absolute, and
// drops the trailing slash ("../z/" ends as "/x/z").
TEST(PathText, JoinNeverRestartsAtAnAbsolutePartButResolveDoes) {
  EXPECT_EQ(join({"a", "/b", "../c"}), "a/c");
  EXPECT_EQ(join({"/a", "", "b/"}), "/a/b/");
  EXPECT_EQ(join({}), ".");
  EXPECT_EQ(resolve({"/x", "y", "../z/"}, "/cwd"), "/x/z");
  EXPECT_EQ(resolve({"/x", "/y", "z"}, "/cwd"), "/y/z");
  EXPECT_EQ(resolve({"a", "b"}, "/cwd"), "/cwd/a/b");
  EXPECT_EQ(resolve({}, "/cwd/"), "/cwd");
  EXPECT_EQ(resolve({"../../../.."}, "/cwd"), "/");
}

TEST(PathText, ComponentsOfAPath) {
  // dirname ignores trailing slashes first, so "/a/b/" gives "/a". A path with no slash gives ".".
  const std::vector<Case> dirnames = {{"/a/b/", "/a"}, {"/a", "/"}, {"a", "."}, {"/", "/"}, {"a//b", "a"}, {"", "."}};
  for (const auto& c : dirnames) EXPECT_EQ(dirname(c.in), c.out) << c.in;
  const std::vector<Case> basenames = {{"/a/b.txt/", "b.txt"}, {"/", ""}, {"b", "b"}, {"a/", "a"}};
  for (const auto& c : basenames) EXPECT_EQ(basename(c.in), c.out) << c.in;
  EXPECT_EQ(basename("/a/b.txt", ".txt"), "b");
  EXPECT_EQ(basename("/a/.txt", ".txt"), ".txt");  // never down to nothing
  EXPECT_EQ(basename("/a/b.txt", ".md"), "b.txt");
  // extname takes the last dot of the last component only. A leading dot alone is no extension
  // (".profile"). A dot in a folder name is ignored ("a.d/b"). A trailing dot yields ".".
  const std::vector<Case> extensions = {
      {"a/b.tar.gz", ".gz"}, {".profile", ""}, {"a.d/b", ""}, {"b.", "."}, {"dir/.x.conf", ".conf"}};
  for (const auto& c : extensions) EXPECT_EQ(extname(c.in), c.out) << c.in;
  EXPECT_TRUE(is_absolute("/a"));
  EXPECT_FALSE(is_absolute("a/b"));
  EXPECT_FALSE(is_absolute(""));
}

TEST(UserFolders, ComeFromTheEnvironmentAndTheApplicationsOwnAreBelowThem) {
  // ctest points HOME (and perhaps XDG_DATA_HOME) into the build tree; GLib reads them at
  // first use.
  const char* home_variable = std::getenv("HOME");
  ASSERT_NE(home_variable, nullptr);
  const std::string home = home_variable;
  const char* data_variable = std::getenv("XDG_DATA_HOME");
  // An empty XDG_DATA_HOME counts as unset, so the expected data folder falls back to HOME plus
  // "/.local/share".
  const std::string data = data_variable && *data_variable ? data_variable : home + "/.local/share";
  EXPECT_EQ(user_folder("home", "org.example.app"), home);
  EXPECT_EQ(user_folder("data", "org.example.app"), data);
  // Both app folders are the data folder plus the application identifier. The log folder adds
  // "/logs" below that.
  EXPECT_EQ(user_folder("appData", "org.example.app"), data + "/org.example.app");
  EXPECT_EQ(user_folder("appLocalData", "org.example.app"), data + "/org.example.app");
  EXPECT_EQ(user_folder("appLog", "org.example.app"), data + "/org.example.app/logs");
  // Folder names match case-sensitively, so "Home" is rejected. The error quotes the name in
  // backticks, even when the name is empty.
  EXPECT_EQ(user_folder("Home", "org.example.app"), std::unexpected(std::string("unknown folder `Home`")));
  EXPECT_EQ(user_folder("", "org.example.app"), std::unexpected(std::string("unknown folder ``")));
}

}  // namespace
