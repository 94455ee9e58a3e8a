// What the unpacker asks of the file layer's seam for the tree to last and keep its times:
// on FUSE, whose daemon no flush of the whole file system reaches, each file is flushed
// through the descriptor it was written with and each folder through the one its mode was
// given with, so that what its owner may not read needs no opening again; elsewhere nothing is
// flushed one by one. Every entry is given both of its times in one call, since exfat-fuse
// ignores a call that leaves one of them as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <tuple>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_job.hpp"
#include "disk/system.hpp"
#include "files.hpp"
#include "tar_builder.hpp"
#include "unpack/tar_gz.hpp"

namespace {

namespace fs = std::filesystem;
using tar_test::Entry;
using tar_test::file;
using tar_test::folder;
using tar_test::symlink;
using test_support::TempFolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr long kFuseMagic = 0x65735546;

// Where an open descriptor leads, relative to `root` ("." for the root itself).
std::string relative_path_of(int fd, const fs::path& root) {
  std::error_code error;
  const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  if (error) return "<unknown: " + error.message() + ">";
  return target.lexically_relative(root).string();
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Records every flush with the path it was made on, the kind of descriptor (a file's own
// write descriptor, a folder's, or a file opened again for reading) and the mode at that
// moment; every file-system flush; and every setting of times. statfs reports `magic` when
// one is given.
class Recorder : public disk::System {
 public:
  Recorder(fs::path root, std::optional<long> magic) : root_(std::move(root)), magic_(magic) {}

  int statfs(int fd, struct ::statfs& info) override {
    const int failure = System::statfs(fd, info);
    if (failure == 0 && magic_) info.f_type = *magic_;
    return failure;
  }
  int full_flush(int fd) override {
    struct stat status {};
    ::fstat(fd, &status);
    const int access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    const char* kind = S_ISDIR(status.st_mode) ? "folder" : access == O_WRONLY ? "written file" : "file opened again";
    record(flushes, std::string(kind) + " " + relative_path_of(fd, root_) + " " + octal(status.st_mode));
    return System::full_flush(fd);
  }
  int flush_file_system(int fd) override {
    record(flushes, "file system of " + relative_path_of(fd, root_));
    return System::flush_file_system(fd);
  }
  int set_times(int folder, const char* name, const struct timespec times[2], int flags) override {
    std::string path = relative_path_of(folder, root_);
    if (name != nullptr) path = (fs::path(path) / name).lexically_normal().string();
    times_given.push_back(TimesGiven{path, times[0], times[1]});
    return System::set_times(folder, name, times, flags);
  }

  struct TimesGiven {
    std::string path;
    timespec access;
    timespec modification;
  };
  std::vector<std::string> flushes;
  std::vector<TimesGiven> times_given;

 private:
  void record(std::vector<std::string>& into, std::string text) {
    std::lock_guard guard(mutex_);
    into.push_back(std::move(text));
  }

  std::mutex mutex_;
  fs::path root_;
  std::optional<long> magic_;
};

// Unpacks the archive into `work`/unpack (made here) with the recorder in place.
std::expected<unpack::Summary, unpack::Error> unpack_recorded(const std::string& archive_bytes, const fs::path& work,
                                                              Recorder& recorder) {
  const fs::path artifact = work / "artifact.tar.gz";
  test_support::write_file(artifact, archive_bytes);
  fs::create_directories(work / "unpack");
  auto opened = unpack::TarGzFile::open(artifact);
  if (!opened) return std::unexpected(opened.error());
  disk::ScopedSystem seam(recorder);
  return opened->unpack_into(work / "unpack");
}

// A bundle with a file its owner may write but not read, and a folder its owner may write and
// enter but not list, with a file inside; "Contents" is made on the way, with no entry of its
// own.
const std::vector<Entry> kUnreadableParts = {
    folder("Quennet.app/", 0755),
    folder("Quennet.app/Contents/locked/", 0300),
    file("Quennet.app/Contents/locked/inside", "inside", 0644),
    file("Quennet.app/Contents/secret", "secret", 0200),
};

TEST(UnpackFlush, OnFuseEachFileAndFolderIsFlushedThroughItsOwnDescriptorAsAnOrdinaryUser) {
  struct Case {
    const char* name;
    std::optional<long> magic;
    std::vector<std::string> expected;
    bool flushed;
  };
  const std::vector<Case> cases = {
      {"FUSE",
       kFuseMagic,
       {"written file Quennet.app/Contents/locked/inside 0644", "written file Quennet.app/Contents/secret 0200",
        "folder Quennet.app/Contents/locked 0300", "folder Quennet.app/Contents 0755", "folder Quennet.app 0755",
        "folder . 0755"},
       true},
      // One flush of the whole file system after the unpack does it there: nothing one by one.
      {"this file system", std::nullopt, {}, false},
  };
  const std::string archive_bytes = tar_test::tar_gz(kUnreadableParts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(temp.path().c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId), 0);
    }
    const auto answer = test_support::run_in_child(test_support::drop_to_unprivileged, [&] {
      ::umask(022);
      Recorder recorder(temp.path() / "unpack", c.magic);
      auto summary = unpack_recorded(archive_bytes, temp.path(), recorder);
      if (!summary) return "unpack failed: " + summary.error().message;
      std::string seen = summary->flushed ? "flushed\n" : "not flushed\n";
      for (const std::string& flush : recorder.flushes) seen += flush + "\n";
      return seen;
    });
    ASSERT_TRUE(answer) << answer.error().message();
    const std::vector<std::string> lines = test_support::lines_of(*answer);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.flushed ? "flushed" : "not flushed");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.expected);
  }
}

// A failed flush names what failed and the operation.
TEST(UnpackFlush, AFailedFlushOnFuseNamesTheEntryOrTheFolder) {
  struct Failing : Recorder {
    using Recorder::Recorder;
    int full_flush(int fd) override {
      struct stat status {};
      ::fstat(fd, &status);
      return (S_ISDIR(status.st_mode) != 0) == folders_fail ? EIO : Recorder::full_flush(fd);
    }
    bool folders_fail = false;
  };
  for (const bool folders_fail : {false, true}) {
    TempFolder temp;
    Failing failing(temp.path() / "unpack", kFuseMagic);
    failing.folders_fail = folders_fail;
    auto summary = unpack_recorded(tar_test::tar_gz({file("Quennet.app/Contents/Info.plist", "<plist/>")}),
                                   temp.path(), failing);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message, folders_fail ? "cannot flush folder 'Quennet.app/Contents': Input/output error"
                                                    : "entry 'Quennet.app/Contents/Info.plist': cannot flush: "
                                                      "Input/output error");
  }
}

struct stat lstat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool omits_or_takes_now(const timespec& time) { return time.tv_nsec == UTIME_OMIT || time.tv_nsec == UTIME_NOW; }

// Each file, folder and link is given both times in one call: the archive's access time where
// it records one, else, as bsdtar does, the second the unpack started in.
TEST(UnpackTimes, EveryEntryIsGivenBothTimesInOneCall) {
  Entry kept_folder = folder("kept/", 0755);
  kept_folder.atime = 1'200'000'000;
  kept_folder.mtime = 1'500'000'000;
  Entry kept_file = file("kept/file", "kept");
  kept_file.atime = 1'300'000'000;
  kept_file.mtime = 1'600'000'000;
  Entry kept_link = symlink("kept/link", "file");
  kept_link.atime = 1'100'000'000;
  kept_link.mtime = 1'400'000'000;
  Entry plain = file("plain", "no access time");
  plain.mtime = 1'650'000'000;

  TempFolder temp;
  Recorder recorder(temp.path() / "unpack", std::nullopt);
  const std::time_t before = std::time(nullptr);
  auto summary = unpack_recorded(tar_test::tar_gz({kept_folder, kept_file, kept_link, plain}), temp.path(), recorder);
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(summary) << summary.error().message;

  const fs::path root = temp.path() / "unpack";
  for (const auto& [path, access, modification] : std::vector<std::tuple<std::string, std::time_t, std::time_t>>{
           {"kept", 1'200'000'000, 1'500'000'000},
           {"kept/file", 1'300'000'000, 1'600'000'000},
           {"kept/link", 1'100'000'000, 1'400'000'000}}) {
    const struct stat st = lstat_of(root / path);
    EXPECT_EQ(st.st_atim.tv_sec, access) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, modification) << path;
  }
  EXPECT_EQ(lstat_of(root / "plain").st_mtim.tv_sec, 1'650'000'000);

  std::vector<std::string> paths;
  for (const Recorder::TimesGiven& given : recorder.times_given) {
    paths.push_back(given.path);
    EXPECT_FALSE(omits_or_takes_now(given.access) || omits_or_takes_now(given.modification))
        << given.path << " was not given both times";
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_THAT(paths, ElementsAre("kept", "kept/file", "kept/link", "plain"));
  const auto plain_given = std::find_if(recorder.times_given.begin(), recorder.times_given.end(),
                                        [](const auto& given) { return given.path == "plain"; });
  ASSERT_NE(plain_given, recorder.times_given.end());
  EXPECT_GE(plain_given->access.tv_sec, before);
  EXPECT_LE(plain_given->access.tv_sec, after);
  EXPECT_EQ(plain_given->access.tv_nsec, 0);
  EXPECT_THAT(recorder.flushes, IsEmpty());
}

}  // namespace
