// The unpacker over trees thousands of folders deep, far deeper than a path may be long: the
// tree comes out whole with every folder's mode and time, links stay held to the folder at
// any depth, a low limit on open files does not stop it, and the memory it holds follows the
// number of folders, not their number times their depth.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <disk/disk.hpp>

#include "allocation_count.hpp"
#include "child_job.hpp"
#include "files.hpp"
#include "tar_builder.hpp"
#include "unpack/tar_gz.hpp"

namespace {

namespace fs = std::filesystem;
using tar_test::Entry;
using tar_test::file;
using tar_test::folder;
using tar_test::hard_link;
using tar_test::symlink;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// "d/" `count` times: the path of the folder `count` levels down.
std::string levels(std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += "d/";
  return path;
}

// "../" `count` times, without the last "/".
std::string ups(std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += "../";
  path.pop_back();
  return path;
}

// The folder `depth` levels of "d" below `top`, opened one name at a time from the folder
// above it, since its whole path is longer than a path may be; -1 when a level is missing.
int open_at_depth(const fs::path& top, std::size_t depth) {
  int current = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t level = 0; level < depth && current >= 0; ++level) {
    const int next = ::openat(current, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(current);
    current = next;
  }
  return current;
}

// The status of each folder from one level down to `depth`, one name at a time; stops at the
// first one missing.
std::vector<struct stat> statuses_down_to(const fs::path& top, std::size_t depth) {
  std::vector<struct stat> statuses;
  int current = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t level = 0; level < depth && current >= 0; ++level) {
    const int next = ::openat(current, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(current);
    current = next;
    struct stat st {};
    if (current >= 0 && ::fstat(current, &st) == 0) statuses.push_back(st);
  }
  if (current >= 0) ::close(current);
  return statuses;
}

struct stat status_at_depth(const fs::path& top, std::size_t depth, const std::string& name) {
  struct stat st {};
  const int folder = open_at_depth(top, depth);
  EXPECT_GE(folder, 0) << "no folder at depth " << depth;
  EXPECT_EQ(::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << name << " at depth " << depth;
  if (folder >= 0) ::close(folder);
  return st;
}

std::string read_at_depth(const fs::path& top, std::size_t depth, const std::string& name) {
  const int folder = open_at_depth(top, depth);
  if (folder < 0) return "<no folder at depth " + std::to_string(depth) + ">";
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(folder);
  if (fd < 0) return "<no " + name + " at depth " + std::to_string(depth) + ">";
  std::string contents;
  char buffer[256];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) contents.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return contents;
}

// A folder to unpack into beside an "outside" folder holding one file, which no archive may
// change; the deep tree is removed one folder at a time, as no path reaches its bottom.
class DeepTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(destination());
    write_file(victim(), "original");
  }
  void TearDown() override { EXPECT_TRUE(disk::remove_tree(destination()).has_value()); }

  fs::path destination() const { return temp_.path() / "unpack"; }
  fs::path victim() const { return temp_.path() / "outside" / "victim"; }

  std::expected<unpack::Summary, unpack::Error> unpack_entries(const std::vector<Entry>& entries) {
    const fs::path artifact = temp_.path() / "artifact.tar.gz";
    write_file(artifact, tar_test::tar_gz(entries));
    auto opened = unpack::TarGzFile::open(artifact);
    if (!opened) return std::unexpected(opened.error());
    return opened->unpack_into(destination());
  }

  void expect_outside_untouched() const {
    EXPECT_EQ(test_support::names_in(victim().parent_path()), std::vector<std::string>{"victim"});
    EXPECT_EQ(read_file(victim()), "original");
  }

  TempFolder temp_;
};

// 2,000 folders one inside the other, each its own entry with its own mode and time, and a
// file every 500 levels: each folder takes its mode and time, and what the unpack holds at
// most stays under a kilobyte per folder (keeping each folder's whole path held 64 MiB).
TEST_F(DeepTree, TwoThousandLevelsComeOutWholeHoldingMemoryThatFollowsTheirNumber) {
  constexpr std::size_t kDepth = 2000;
  const auto mode_of = [](std::size_t level) -> unsigned { return level % 3 == 0 ? 0555 : 0750; };
  std::vector<Entry> entries;
  for (std::size_t level = 1; level <= kDepth; ++level) {
    Entry made = folder(levels(level), mode_of(level));
    made.mtime = 1'600'000'000 + static_cast<std::time_t>(level);
    entries.push_back(made);
    if (level % 500 == 0) entries.push_back(file(levels(level) + "f", std::to_string(level)));
  }

  const test_support::HeldBytesPeak held;
  auto summary = unpack_entries(entries);
  const std::size_t peak = held.bytes();
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  EXPECT_EQ(summary->entries, entries.size());
  RecordProperty("peak_bytes_in_use", std::to_string(peak));
  EXPECT_LT(peak, kDepth * 1024) << "held at most while unpacking " << kDepth << " levels: " << peak << " bytes";

  const std::vector<struct stat> statuses = statuses_down_to(destination(), kDepth);
  ASSERT_EQ(statuses.size(), kDepth);
  for (std::size_t level = 1; level <= kDepth; ++level) {
    const struct stat& st = statuses[level - 1];
    ASSERT_EQ(st.st_mode & 07777, mode_of(level)) << "level " << level;
    ASSERT_EQ(st.st_mtim.tv_sec, 1'600'000'000 + static_cast<std::time_t>(level)) << "level " << level;
  }
  for (std::size_t level = 500; level <= kDepth; level += 500)
    EXPECT_EQ(read_at_depth(destination(), level, "f"), std::to_string(level));
}

// 3,000 levels made by one entry, then entries that climb to the top and back down, to the
// middle and to the bottom again, with no more than 128 files open: the chain of open
// folders gives some up and opens them again, and every entry lands where its path says.
TEST_F(DeepTree, EntriesClimbingUpAndDownThreeThousandLevelsLandWhereTheirPathsSay) {
  constexpr std::size_t kDepth = 3000;
  constexpr std::size_t kMiddle = kDepth / 2;
  Entry locked = folder(levels(10), 0500);
  locked.mtime = 1'500'000'000;
  const std::vector<Entry> entries = {
      folder(levels(kDepth)),
      file(levels(kDepth) + "deepest", "bottom"),
      file("top", "top"),
      file(levels(kDepth - 1) + "again", "one above the bottom"),
      file(levels(kMiddle) + "middle", "middle"),
      hard_link(levels(kDepth) + "linked", levels(kMiddle) + "middle"),
      file(levels(kDepth) + "last", "last"),
      locked,  // a folder left long before, given its mode at the end
  };

  rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 128);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto summary = unpack_entries(entries);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(summary.has_value()) << summary.error().message;

  EXPECT_EQ(read_at_depth(destination(), kDepth, "deepest"), "bottom");
  EXPECT_EQ(read_file(destination() / "top"), "top");
  EXPECT_EQ(read_at_depth(destination(), kDepth - 1, "again"), "one above the bottom");
  EXPECT_EQ(read_at_depth(destination(), kMiddle, "middle"), "middle");
  EXPECT_EQ(read_at_depth(destination(), kDepth, "last"), "last");
  EXPECT_EQ(status_at_depth(destination(), kDepth, "linked").st_ino,
            status_at_depth(destination(), kMiddle, "middle").st_ino);
  const struct stat locked_status = status_at_depth(destination(), 9, "d");
  EXPECT_EQ(locked_status.st_mode & 07777, 0500u);
  EXPECT_EQ(locked_status.st_mtim.tv_sec, 1'500'000'000);
}

// A chain 200 folders deep under a limit of 64 open files, and of 24: the folders held open
// on the way down keep within what the process may still open.
TEST_F(DeepTree, ALowLimitOnOpenFilesStillUnpacksAChainTwoHundredDeep) {
  constexpr std::size_t kDepth = 200;
  const std::vector<Entry> entries = {folder(levels(kDepth)), file(levels(kDepth) + "bottom", "bottom"),
                                      file("top", "top")};
  for (const rlim_t most : {rlim_t{64}, rlim_t{24}}) {
    SCOPED_TRACE("at most " + std::to_string(most) + " open files");
    const auto answer = test_support::run_in_child(
        [&] {
          rlimit limit {};
          if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
          limit.rlim_cur = std::min(limit.rlim_cur, most);
          return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
        },
        [&] {
          auto summary = unpack_entries(entries);
          return summary ? std::string("unpacked") : summary.error().message;
        });
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "unpacked");
    EXPECT_EQ(read_at_depth(destination(), kDepth, "bottom"), "bottom");
    EXPECT_EQ(read_file(destination() / "top"), "top");
    ASSERT_TRUE(disk::remove_tree(destination()).has_value());
    fs::create_directories(destination());
  }
}

// Links 1,300 levels down, whose targets climb every level back up: one that stops at the
// top is kept, one that climbs a level further is refused, also when a later entry is what
// makes it climb.
constexpr std::size_t kLinkDepth = 1300;

TEST_F(DeepTree, ALinkAtTheBottomMayClimbToTheTopAndNoFurther) {
  const std::string bottom = levels(kLinkDepth);
  auto kept = unpack_entries({folder(bottom), symlink(bottom + "top", ups(kLinkDepth))});
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  struct stat top {}, reached {};
  const int bottom_folder = open_at_depth(destination(), kLinkDepth);
  ASSERT_GE(bottom_folder, 0);
  EXPECT_EQ(::fstatat(bottom_folder, "top", &reached, 0), 0);
  ::close(bottom_folder);
  ASSERT_EQ(::stat(destination().c_str(), &top), 0);
  EXPECT_EQ(reached.st_ino, top.st_ino);
}

TEST_F(DeepTree, ALinkAtTheBottomThatClimbsOutIsRefused) {
  const std::string bottom = levels(kLinkDepth);
  auto refused = unpack_entries({folder(bottom), symlink(bottom + "out", ups(kLinkDepth + 1) + "/outside/victim")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("/d/out': symbolic link leads outside the folder"));
  expect_outside_untouched();
}

TEST_F(DeepTree, ALinkAtTheBottomThatALaterEntryTakesOutIsRefused) {
  const std::string bottom = levels(kLinkDepth);
  auto refused = unpack_entries({folder(bottom), symlink(bottom + "l", "x/.."), symlink(bottom + "x", ups(kLinkDepth))});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, StartsWith("symbolic link '" + bottom + "l' leads outside the folder"));
  expect_outside_untouched();
}

}  // namespace
