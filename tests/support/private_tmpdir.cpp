// Every test program runs with a temporary folder of its own. Before its first test, TMPDIR
// is pointed at a fresh folder made below the temporary folder it was given (the build tree's
// test-tmp when run by ctest); after its last test that folder goes with everything in it.
// So whatever a test, or a program it starts, leaves in "the" temporary folder (a hub killed
// in the middle of an install leaves its working folder there) never stays on the machine,
// and tests run side by side never see each other's leftovers.
//
// Linked into every test program; nothing needs to refer to it.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Lets the owner into and change every folder from `folder` down, so that a tree holding
// read-only folders (as tests of unwritable bundles make) can be removed by its owner.
void open_folders_below(const fs::path& folder) {
  std::error_code error;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
  for (fs::directory_iterator at(folder, error), end; !error && at != end; at.increment(error)) {
    std::error_code kind_error;
    if (at->symlink_status(kind_error).type() == fs::file_type::directory) open_folders_below(at->path());
  }
}

// Removes the tree; nothing once it is gone, else what kept it.
std::optional<std::string> remove_tree(const fs::path& root) {
  open_folders_below(root);
  std::error_code error;
  fs::remove_all(root, error);
  if (!error && !fs::exists(fs::symlink_status(root, error))) return std::nullopt;
  return root.string() + ": " + (error ? error.message() : std::string("still there"));
}

// A program that cannot have a folder of its own runs none of its tests: they would work in
// the shared temporary folder. A failed set-up of the environment would only skip them, which
// the test runner does not count as a failure, so the program ends with a failure instead.
[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "no temporary folder of its own for this test program: %s\n", why.c_str());
  std::exit(1);
}

// Where the private folder is made: TMPDIR as given (made when missing), else the system's.
fs::path base_folder() {
  const char* given = std::getenv("TMPDIR");
  if (given != nullptr && *given != '\0') return given;
  std::error_code error;
  const fs::path system = fs::temp_directory_path(error);
  if (error) give_up(error.message());
  return system;
}

class PrivateTemporaryFolder : public testing::Environment {
 public:
  void SetUp() override {
    if (const char* given = std::getenv("TMPDIR")) given_ = given;
    const fs::path base = base_folder();
    // Programs started side by side may make the shared base at once.
    std::error_code error;
    fs::create_directories(base, error);
    if (!fs::is_directory(base)) give_up(base.string() + ": " + error.message());
    std::string pattern = (base / (std::string(program_invocation_short_name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) give_up(pattern + ": " + std::strerror(errno));
    folder_ = pattern;
    // Open to everyone and sticky, like the system's own temporary folder: tests that run part
    // of their work as an unprivileged user make their folders in here too.
    fs::permissions(folder_, fs::perms::all | fs::perms::sticky_bit, error);
    if (error) give_up(folder_.string() + ": " + error.message());
    ::setenv("TMPDIR", folder_.c_str(), 1);
  }

  void TearDown() override {
    if (given_) {
      ::setenv("TMPDIR", given_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    if (folder_.empty()) return;
    if (auto left = remove_tree(folder_)) ADD_FAILURE() << "the tests' temporary folder could not be removed: " << *left;
  }

 private:
  std::optional<std::string> given_;
  fs::path folder_;
};

[[maybe_unused]] testing::Environment* const kPrivateTemporaryFolder =
    testing::AddGlobalTestEnvironment(new PrivateTemporaryFolder);

}  // namespace
