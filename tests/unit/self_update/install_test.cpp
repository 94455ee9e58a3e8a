// Installing a verified new build over a program file: real archives in temporary folders,
// a program that is running while it is replaced, and every way the archive or the folder
// can be unusable, each leaving the old program byte for byte as it was.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <framework/updater.hpp>
#include <vendor_standin/artifact.hpp>

#include "child_job.hpp"
#include "files.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::names_in;
using framework::updater::Error;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

constexpr std::string_view kOldBuild = "#!/bin/sh\necho old build\n";
constexpr std::string_view kNewBuild = "#!/bin/sh\necho new build, a little longer than the old one\n";

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

// What is left in the folder besides the program: the installation's work folder must go.
// One entry of a hand-made tar archive.
struct Entry {
  std::string name;
  enum Kind { File, Folder, Link } kind = File;
  std::string contents{};
  int mode = 0755;
};

// A gzip-compressed tar archive written with libarchive, for the shapes that the stand-in's
// archive_file does not make.
std::string tar_gz(const std::vector<Entry>& entries) {
  std::string bytes;
  archive* out = archive_write_new();
  archive_write_set_format_pax_restricted(out);
  archive_write_add_filter_gzip(out);
  archive_write_set_bytes_in_last_block(out, 1);
  archive_write_open(
      out, &bytes, nullptr,
      [](archive*, void* sink, const void* data, size_t length) -> la_ssize_t {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(data), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    if (e.kind == Entry::Folder) archive_entry_set_filetype(entry, AE_IFDIR);
    if (e.kind == Entry::Link) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.contents.c_str());
    }
    if (e.kind == Entry::File) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.contents.size()));
    }
    archive_write_header(out, entry);
    if (e.kind == Entry::File) archive_write_data(out, e.contents.data(), e.contents.size());
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
  return bytes;
}

class Install : public testing::Test {
 protected:
  void SetUp() override {
    write_file(program_, kOldBuild);
    fs::permissions(program_, fs::perms(0750));
  }

  // The new build packed the way the vendor publishes it.
  std::string published_archive(std::string_view build = kNewBuild, fs::perms mode = fs::perms(0755)) {
    const fs::path staged = staging_.path() / "tervalune-solmere-hub";
    write_file(staged, build);
    fs::permissions(staged, mode);
    auto archive = vendor_standin::archive_file(staged);
    EXPECT_TRUE(archive) << archive.error();
    return archive.value_or("");
  }

  void expect_old_program_untouched() {
    EXPECT_EQ(read_file(program_), kOldBuild);
    EXPECT_EQ(mode_of(program_), fs::perms(0750));
    EXPECT_THAT(names_in(install_.path()), testing::ElementsAre("tervalune-solmere-hub"));
  }

  TempFolder install_;
  TempFolder staging_;
  fs::path program_ = install_.path() / "tervalune-solmere-hub";
};

TEST_F(Install, TheNewBuildReplacesTheProgramWithTheProgramsModeAndNoWorkFolderIsLeft) {
  const auto installed = framework::updater::install(as_bytes(published_archive()), program_);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_file(program_), kNewBuild);
  // The archive's file was 0755; the program keeps its own 0750.
  EXPECT_EQ(mode_of(program_), fs::perms(0750));
  EXPECT_THAT(names_in(install_.path()), testing::ElementsAre("tervalune-solmere-hub"));
}

// A running executable cannot be opened for writing ("Text file busy"); the installation
// renames instead, and the running process keeps its old file.
TEST_F(Install, AProgramThatIsRunningIsReplacedWhileItRuns) {
  fs::copy_file("/bin/sleep", program_, fs::copy_options::overwrite_existing);
  fs::permissions(program_, fs::perms(0755));
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program_.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // The child runs the program file once its /proc entry names it.
  bool running = false;
  for (int i = 0; i < 200 && !running; ++i) {
    std::error_code error;
    running = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == program_;
    if (!running) ::usleep(10'000);
  }
  ASSERT_TRUE(running);

  const auto installed = framework::updater::install(as_bytes(published_archive()), program_);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_file(program_), kNewBuild);
  EXPECT_EQ(mode_of(program_), fs::perms(0755));
}

TEST_F(Install, AnArtifactThatIsNotTheExpectedArchiveLeavesTheProgramUntouched) {
  const std::string good = published_archive();
  struct Case {
    std::string name;
    std::string archive;
    std::string message;  // the beginning of the failure's text
  };
  const std::vector<Case> cases = {
      {"not gzip", "just some bytes, signed all the same",
       "the update is not a usable gzip-compressed tar archive: "},
      {"cut short", good.substr(0, good.size() / 2), "the update is not a usable gzip-compressed tar archive: "},
      {"another name", tar_gz({{.name = "other-program", .contents = std::string(kNewBuild)}}),
       "the update archive must hold the file `tervalune-solmere-hub` and nothing else"},
      {"one file too many",
       tar_gz({{.name = "tervalune-solmere-hub", .contents = std::string(kNewBuild)},
               {.name = "README", .contents = "read me"}}),
       "the update archive must hold the file `tervalune-solmere-hub` and nothing else"},
      {"in a folder",
       tar_gz({{.name = "bin/", .kind = Entry::Folder},
               {.name = "bin/tervalune-solmere-hub", .contents = std::string(kNewBuild)}}),
       "the update archive must hold the file `tervalune-solmere-hub` and nothing else"},
      {"a folder of that name", tar_gz({{.name = "tervalune-solmere-hub/", .kind = Entry::Folder}}),
       "`tervalune-solmere-hub` in the update archive is not an executable file"},
      {"a link of that name", tar_gz({{.name = "tervalune-solmere-hub", .kind = Entry::Link, .contents = "/bin/sh"}}),
       "the update is not a usable gzip-compressed tar archive: "},
      {"a link within the archive",
       tar_gz({{.name = "tervalune-solmere-hub", .kind = Entry::Link, .contents = "missing"}}),
       "`tervalune-solmere-hub` in the update archive is not an executable file"},
      {"not executable", tar_gz({{.name = "tervalune-solmere-hub", .contents = std::string(kNewBuild), .mode = 0644}}),
       "`tervalune-solmere-hub` in the update archive is not an executable file"},
      {"escapes the folder", tar_gz({{.name = "../tervalune-solmere-hub", .contents = std::string(kNewBuild)}}),
       "the update is not a usable gzip-compressed tar archive: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto installed = framework::updater::install(as_bytes(c.archive), program_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind, Error::Kind::Install);
    EXPECT_THAT(installed.error().message, testing::StartsWith(c.message));
    expect_old_program_untouched();
  }
}

// The install folder is made read-only by a bind mount in a mount namespace of a child
// process's own, so that the case holds for root too (root writes through file modes).
// Without root, taking the folder's write permission is enough and is given back here.
std::optional<std::string> in_child_with_read_only_folder(const fs::path& folder, const std::function<std::string()>& job) {
  const bool root = ::geteuid() == 0;
  auto text = test_support::run_in_child(
      [&] {
        return root ? test_support::enter_own_mount_table() && test_support::bind_read_only(folder)
                    : ::chmod(folder.c_str(), 0555) == 0;
      },
      job);
  if (!root) ::chmod(folder.c_str(), 0700);
  if (text) return *text;
  if (text.error().kind == test_support::ChildFailure::Kind::NotPrepared) return std::nullopt;
  return text.error().message();
}

TEST_F(Install, AReadOnlyInstallFolderFailsWithAClearTextAndLeavesTheProgramUntouched) {
  const std::string archive = published_archive();
  const auto failure = in_child_with_read_only_folder(install_.path(), [&] {
    const auto installed = framework::updater::install(as_bytes(archive), program_);
    return installed ? std::string("installed") : installed.error().message;
  });
  if (!failure) GTEST_SKIP() << "this system does not let the test make the folder read-only";
  const std::string beginning = "cannot prepare the update in " + install_.path().string() + ": ";
  EXPECT_THAT(*failure, testing::AnyOf(beginning + "Read-only file system", beginning + "Permission denied"));
  expect_old_program_untouched();
}

TEST_F(Install, AMissingProgramIsNotCreated) {
  const fs::path missing = install_.path() / "not-there";
  const auto installed = framework::updater::install(as_bytes(published_archive()), missing);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "cannot replace " + missing.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(missing));
}

TEST(CurrentExecutable, IsTheFileThisProgramWasLoadedFrom) {
  const auto executable = framework::updater::current_executable();
  ASSERT_TRUE(executable) << executable.error().message;
  EXPECT_EQ(executable->filename(), "self_update_test");
  EXPECT_TRUE(fs::is_regular_file(*executable));
}

}  // namespace

namespace {

// An archive refused after it was unpacked, holding folders that their owner may not write
// (or not even read): the work folder beside the program goes all the same. Run as an
// ordinary user, for whom those permissions hold.
TEST_F(Install, ARefusedArchiveWithReadOnlyFoldersLeavesNoWorkFolder) {
  const std::string build(kNewBuild);
  struct Case {
    std::string name;
    std::string archive;
  };
  const std::vector<Case> cases = {
      {"a read-only folder holding a read-only file",
       tar_gz({{.name = "tervalune-solmere-hub", .contents = build},
               {.name = "share/", .kind = Entry::Folder, .mode = 0555},
               {.name = "share/notes.txt", .contents = "notes", .mode = 0444}})},
      {"read-only folders inside each other",
       tar_gz({{.name = "tervalune-solmere-hub", .contents = build},
               {.name = "a/", .kind = Entry::Folder, .mode = 0555},
               {.name = "a/b/", .kind = Entry::Folder, .mode = 0555},
               {.name = "a/b/c", .contents = "c", .mode = 0444}})},
      {"a folder without any permission",
       tar_gz({{.name = "tervalune-solmere-hub", .contents = build},
               {.name = "closed/", .kind = Entry::Folder, .mode = 0000},
               {.name = "closed/inside", .contents = "x", .mode = 0644}})},
  };
  if (::geteuid() == 0) {
    for (const auto& path : {install_.path(), program_})
      ASSERT_EQ(::chown(path.c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId), 0);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = test_support::run_in_child(test_support::drop_to_unprivileged, [&] {
      const auto installed = framework::updater::install(as_bytes(c.archive), program_);
      return installed ? std::string("installed") : installed.error().message;
    });
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "the update archive must hold the file `tervalune-solmere-hub` and nothing else");
    expect_old_program_untouched();
  }
}

}  // namespace
