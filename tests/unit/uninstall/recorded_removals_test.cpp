// An uninstall writes down the hidden name it moves a bundle to, in the data folder, before
// the move, and drops it once the bundle is gone; what a start removes after a crash is what
// those records name, and only a folder of this user there.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "disk/system.hpp"
#include "log_capture.hpp"
#include "operations/coordinator/coordinator.hpp"
#include "uninstall_fixture.hpp"

namespace tervalune_solmere_hub::state::persistence {

// Failure messages show a record as its debug form.
void PrintTo(const PendingRemoval& record, std::ostream* out) { *out << debug_string(record); }

}  // namespace tervalune_solmere_hub::state::persistence

namespace {

using namespace uninstall_test;
using namespace std::chrono_literals;
using persistence::PendingRemoval;
using testing::HasSubstr;
namespace uninstall = tervalune_solmere_hub::operations::uninstall;
namespace coordinator = tervalune_solmere_hub::operations::coordinator;

// The path an open descriptor was opened with.
std::string path_of(int fd) {
  std::error_code error;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

std::string text_of(const std::expected<void, std::string>& outcome) { return outcome ? "success" : outcome.error(); }

bool is_removal_name(const fs::path& path) { return path.filename().native().find(".removing-") != std::string::npos; }

// The file layer's calls, noting at each move of a bundle to its removal name what the data
// folder's record of removals held on disk then, and whether that record's last write was
// flushed (the file, and its folder after the rename). A move may be refused with an error.
class WatchTheMove : public disk::System {
 public:
  struct Move {
    fs::path to;
    std::vector<PendingRemoval> recorded;
    bool file_flushed = false;
    bool folder_flushed = false;
  };

  WatchTheMove(persistence::DataDir data_dir, bool flags_refused, int refuse_move = 0)
      : data_dir_(std::move(data_dir)), flags_refused_(flags_refused), refuse_move_(refuse_move) {}

  int rename_with_flags(const fs::path& from, const fs::path& to, unsigned int flags) override {
    if (flags_refused_) return EINVAL;  // as NFS answers: the plain rename follows
    return moved(to, [&] { return System::rename_with_flags(from, to, flags); });
  }
  int rename(const fs::path& from, const fs::path& to) override {
    return moved(to, [&] { return System::rename(from, to); });
  }
  int full_flush(int fd) override {
    if (path_of(fd).find("removals.json.tmp-") != std::string::npos) file_flushed_ = true;
    return System::full_flush(fd);
  }
  int flush_folder(const fs::path& folder) override {
    if (record_renamed_ && folder == persistence::removals_file(data_dir_)->parent_path()) folder_flushed_ = true;
    return System::flush_folder(folder);
  }
  void reached(disk::Step step, const fs::path& target) override {
    if (step == disk::Step::Renamed && target.filename() == "removals.json") {
      record_renamed_ = true;
      folder_flushed_ = false;
    }
  }

  std::vector<Move> moves;

 private:
  template <class Real>
  int moved(const fs::path& to, Real real) {
    if (!is_removal_name(to)) return real();
    auto recorded = persistence::load_pending_removals(data_dir_);
    moves.push_back({to, recorded ? *recorded : std::vector<PendingRemoval>{}, file_flushed_, folder_flushed_});
    file_flushed_ = record_renamed_ = folder_flushed_ = false;
    return refuse_move_ != 0 ? refuse_move_ : real();
  }

  persistence::DataDir data_dir_;
  bool flags_refused_;
  int refuse_move_;
  bool file_flushed_ = false;
  bool record_renamed_ = false;
  bool folder_flushed_ = false;
};

// Removals inside a bundle's removal name fail with EIO after the first few, as on a disk
// that fails part-way.
class RemovalFailsPartWay : public disk::System {
 public:
  int unlink_at(int folder, const char* name, int flags) override {
    if (path_of(folder).find(".removing-") != std::string::npos && ++removed_ > 3) return EIO;
    return System::unlink_at(folder, name, flags);
  }

 private:
  int removed_ = 0;
};

class RecordedRemovals : public UninstallFixture {
 protected:
  std::vector<PendingRemoval> pending() {
    auto loaded = persistence::load_pending_removals(data_dir());
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    return loaded ? *loaded : std::vector<PendingRemoval>{};
  }
  void record_removal(const std::string& hidden_name, const std::string& bundle_name = "Quennet.app") {
    ASSERT_TRUE(persistence::record_pending_removal({"quennet", apps() / bundle_name, apps() / hidden_name}, data_dir()));
  }
  // A folder with a few files, as a bundle moved aside is.
  static void make_leftover(const fs::path& folder) {
    for (int i = 0; i < 5; ++i) test_support::write_file(folder / "Contents" / ("part-" + std::to_string(i)), "old");
  }
  fs::path state_folder() const { return *persistence::config_dir(data_dir()); }

  coordinator::InstallCoordinator coordinator_;
};

TEST_F(RecordedRemovals, TheHiddenNameIsWrittenAndFlushedBeforeTheMoveAndDroppedOnceTheBundleIsGone) {
  for (const bool flags_refused : {false, true}) {
    for (const bool by_identity : {true, false}) {
      SCOPED_TRACE(std::string(by_identity ? "by identity" : "by recorded path") +
                   (flags_refused ? ", rename flags refused" : ""));
      const fs::path installed = bundle("Quennet");
      if (by_identity) {
        record("", mac_app(installed));
      } else {
        record(installed.string());
      }
      WatchTheMove calls(data_dir(), flags_refused);
      {
        disk::ScopedSystem seam(calls);
        ASSERT_TRUE(uninstall::uninstall_app("quennet", data_dir()));
      }
      ASSERT_EQ(calls.moves.size(), 1u);
      const auto& move = calls.moves.front();
      EXPECT_EQ(move.to.parent_path(), apps());
      EXPECT_EQ(move.recorded, (std::vector<PendingRemoval>{{"quennet", installed, move.to}}));
      EXPECT_TRUE(move.file_flushed) << "the record's file was not flushed before the move";
      EXPECT_TRUE(move.folder_flushed) << "the record's folder was not flushed before the move";
      EXPECT_EQ(pending(), std::vector<PendingRemoval>{});
      EXPECT_FALSE(fs::exists(fs::symlink_status(move.to)));
      EXPECT_FALSE(fs::exists(installed));
    }
  }
}

// A record file that cannot be read at all (cut short, not UTF-8) may name hidden folders that
// only a person can find now: the next uninstall keeps it beside itself, under the first free
// damaged name, and writes its own record into a fresh file rather than stopping.
TEST_F(RecordedRemovals, ARecordFileThatCannotBeReadIsKeptBesideItBeforeItIsWrittenAnew) {
  test_support::ensure_log_capture();
  const fs::path file = *persistence::removals_file(data_dir());
  const std::vector<std::string> damaged{"[{\"appId\": \"quennet\", \"bundlePath\"", "[\"\xff\"]"};
  const std::vector<fs::path> kept{file.string() + ".damaged", file.string() + ".damaged-1"};
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(kept[i]);
    test_support::write_file(file, damaged[i]);
    const fs::path installed = bundle("Quennet");
    record("", mac_app(installed));
    WatchTheMove calls(data_dir(), false);
    test_support::take_log_lines();
    {
      disk::ScopedSystem seam(calls);
      ASSERT_TRUE(uninstall::uninstall_app("quennet", data_dir()));
    }
    ASSERT_EQ(calls.moves.size(), 1u);
    ASSERT_EQ(calls.moves.front().recorded.size(), 1u);
    EXPECT_EQ(calls.moves.front().recorded.front().removal_path, calls.moves.front().to);
    EXPECT_EQ(test_support::read_file(file), "[]");
    EXPECT_EQ(test_support::read_file(kept[i]), damaged[i]);
    const auto warned = test_support::lines_containing(
        test_support::take_log_lines(),
        "Kept a record of bundle removals that cannot be read beside it before it is rewritten path=" +
            kept[i].string() + " error=");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_THAT(warned.front(), HasSubstr("WARN"));
  }
  EXPECT_EQ(test_support::read_file(kept[0]), damaged[0]) << "an older damaged record file was replaced";
}

// One entry of the wrong form costs only itself: the records beside it are still acted on at
// the next start, and the damaged one is left out with a WARN naming what it tells, its
// hidden folder (if it names one) left in place.
TEST_F(RecordedRemovals, ADamagedEntryIsLeftOutAndTheRecordsBesideItAreActedOn) {
  test_support::ensure_log_capture();
  const fs::path first = apps() / ".Quennet.app.removing-7-0";
  const fs::path last = apps() / ".Quennet.app.removing-7-1";
  const fs::path named = apps() / ".Quennet.app.removing-7-2";  // named by the damaged entry only
  const std::string bundle_path = (apps() / "Quennet.app").string();
  struct Case {
    std::string entry;
    std::string warned;  // what the WARN tells of the entry
  };
  const std::vector<Case> cases{
      {R"({"appId": "quennet", "bundlePath": ")" + bundle_path + R"("})", "app_id=quennet path= error="},
      {R"({"appId": 7, "bundlePath": ")" + bundle_path + R"(", "removalPath": ")" + named.string() + R"("})",
       "app_id= path=" + named.string() + " error="},
      {R"({"appId": "quennet", "bundlePath": ")" + bundle_path + R"(", "removalPath": 42})",
       "app_id=quennet path= error="},
      {R"({"appId": "quennet", "bundlePath": [], "removalPath": ")" + named.string() + R"("})",
       "app_id=quennet path=" + named.string() + " error="},
      {R"("quennet")", "app_id= path= error="},
      {"null", "app_id= path= error="},
  };
  const auto good = [&](const fs::path& removal) {
    return R"({"appId": "quennet", "bundlePath": ")" + bundle_path + R"(", "removalPath": ")" + removal.string() +
           R"("})";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    for (const fs::path& leftover : {first, last, named}) make_leftover(leftover);
    test_support::write_file(*persistence::removals_file(data_dir()),
                             "[" + good(first) + ",\n" + c.entry + ",\n" + good(last) + "]");
    test_support::take_log_lines();

    uninstall::removal::finish_recorded_removals(coordinator_, data_dir());

    EXPECT_FALSE(fs::exists(fs::symlink_status(first)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(last)));
    EXPECT_TRUE(fs::is_directory(named / "Contents"));
    const auto warned = test_support::lines_containing(
        test_support::take_log_lines(), "WARN Ignoring a damaged entry in the record of bundle removals position=1 " + c.warned);
    EXPECT_FALSE(warned.empty());
    EXPECT_EQ(pending(), std::vector<PendingRemoval>{});
    fs::remove_all(named);
  }
}

TEST_F(RecordedRemovals, AMoveThatFailsMovesNothingAndLeavesNoRecord) {
  const fs::path installed = bundle("Quennet");
  record("", mac_app(installed));
  WatchTheMove calls(data_dir(), false, EIO);
  std::expected<void, std::string> outcome;
  {
    disk::ScopedSystem seam(calls);
    outcome = uninstall::uninstall_app("quennet", data_dir());
  }
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "failed to remove bundle at " + installed.string() + ": Input/output error (os error 5)");
  ASSERT_EQ(calls.moves.size(), 1u);
  EXPECT_EQ(calls.moves.front().recorded.size(), 1u);
  EXPECT_EQ(pending(), std::vector<PendingRemoval>{});
  EXPECT_TRUE(fs::exists(installed / "Contents" / "Info.plist"));
  EXPECT_TRUE(has_record());
}

TEST_F(RecordedRemovals, ARemovalThatFailsPartWayStaysRecordedAndTheNextStartFinishesIt) {
  test_support::ensure_log_capture();
  const fs::path installed = bundle("Quennet");
  make_leftover(installed);
  record(installed.string());
  RemovalFailsPartWay calls;
  {
    disk::ScopedSystem seam(calls);
    ASSERT_FALSE(uninstall::uninstall_app("quennet", data_dir()));
  }
  const auto left = pending();
  ASSERT_EQ(left.size(), 1u);
  const fs::path leftover = left.front().removal_path;
  EXPECT_TRUE(is_removal_name(leftover)) << leftover;
  ASSERT_TRUE(fs::is_directory(leftover)) << "the part the failed removal left is not where its record says";

  test_support::take_log_lines();
  uninstall::removal::finish_recorded_removals(coordinator_, data_dir());

  EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
  EXPECT_EQ(pending(), std::vector<PendingRemoval>{});
  EXPECT_EQ(test_support::lines_containing(test_support::take_log_lines(),
                                           "INFO Removed an app bundle left by an interrupted uninstall app_id=quennet path=" +
                                               leftover.string())
                .size(),
            1u);
}

// Whatever is at a recorded name other than a folder of this user stays as it is, with a
// WARN; a name that is gone is forgotten without a word.
TEST_F(RecordedRemovals, OnlyAFolderOfThisUserIsRemovedAndAnythingElseStaysWithAWarning) {
  test_support::ensure_log_capture();
  test_support::write_file(outside() / "precious" / "document.txt", "keep");
  struct Case {
    std::string name;
    std::string reason;  // empty: removed
  };
  std::vector<Case> cases{{".Quennet.app.removing-7-0", "it is a symbolic link"},
                          {".Quennet.app.removing-7-1", "it is not a folder"},
                          {".Quennet.app.removing-7-2", "it is not a folder"},
                          {".Quennet.app.removing-7-3", ""}};
  fs::create_directories(apps());
  fs::create_directory_symlink(outside() / "precious", apps() / cases[0].name);
  test_support::write_file(apps() / cases[1].name, "a file");
  ASSERT_EQ(::mkfifo((apps() / cases[2].name).c_str(), 0600), 0);
  make_leftover(apps() / cases[3].name);
  if (::geteuid() == 0) {
    cases.push_back({".Quennet.app.removing-7-4", "it belongs to another user"});
    make_leftover(apps() / cases.back().name);
    give_to_unprivileged(apps() / cases.back().name);
  }
  for (const auto& c : cases) record_removal(c.name);
  record_removal(".Quennet.app.removing-7-5");  // gone already
  test_support::take_log_lines();

  uninstall::removal::finish_recorded_removals(coordinator_, data_dir());

  const auto lines = test_support::take_log_lines();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = apps() / c.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), !c.reason.empty());
    const auto warned = test_support::lines_containing(
        lines, "WARN Left a path recorded by an interrupted uninstall in place app_id=quennet path=" + path.string() +
                   " reason=" + c.reason);
    EXPECT_EQ(warned.size(), c.reason.empty() ? 0u : 1u);
  }
  EXPECT_EQ(test_support::read_file(outside() / "precious" / "document.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(apps() / cases[0].name));
  EXPECT_EQ(test_support::read_file(apps() / cases[1].name), "a file");
  EXPECT_TRUE(fs::is_fifo(apps() / cases[2].name));
  EXPECT_THAT(test_support::lines_containing(lines, ".removing-7-5"), testing::IsEmpty());
  EXPECT_EQ(pending(), std::vector<PendingRemoval>{});
}

// An application held busy in this process, or by another hub process on the same data
// folder, may be in the middle of that very removal: its leftovers wait, records and all.
TEST_F(RecordedRemovals, ABusyApplicationsLeftoversWaitForTheNextStart) {
  make_leftover(apps() / ".Quennet.app.removing-7-0");
  record_removal(".Quennet.app.removing-7-0");
  {
    auto held_here = coordinator_.try_acquire("quennet");
    ASSERT_TRUE(held_here);
    uninstall::removal::finish_recorded_removals(coordinator_, data_dir());
  }
  EXPECT_TRUE(fs::exists(apps() / ".Quennet.app.removing-7-0" / "Contents"));
  {
    auto held_elsewhere = disk::ProcessLock::take(coordinator::busy_mark_file(state_folder(), "quennet"), false, false);
    ASSERT_TRUE(held_elsewhere);
    uninstall::removal::finish_recorded_removals(coordinator_, data_dir());
  }
  EXPECT_TRUE(fs::exists(apps() / ".Quennet.app.removing-7-0" / "Contents"));
  EXPECT_EQ(pending().size(), 1u);

  uninstall::removal::finish_recorded_removals(coordinator_, data_dir());
  EXPECT_FALSE(fs::exists(apps() / ".Quennet.app.removing-7-0"));
  EXPECT_EQ(pending(), std::vector<PendingRemoval>{});
}

// Removals inside a bundle's removal name wait until the test lets them go; the first says so.
class HeldRemoval : public disk::System {
 public:
  int unlink_at(int folder, const char* name, int flags) override {
    if (path_of(folder).find(".removing-") != std::string::npos) {
      if (!held_.exchange(true)) held_promise_.set_value();
      release_.wait();
    }
    return System::unlink_at(folder, name, flags);
  }
  // Whether a removal began within the limit.
  bool held_within(std::chrono::seconds limit) { return held_future_.wait_for(limit) == std::future_status::ready; }
  void release() { release_promise_.set_value(); }

 private:
  std::atomic<bool> held_{false};
  std::promise<void> held_promise_;
  std::future<void> held_future_ = held_promise_.get_future();
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
};

// While a leftover is being removed, an uninstall of its application is answered as busy, from
// this process's coordinator and from another's (another hub process on the data folder).
TEST_F(RecordedRemovals, WhileALeftoverIsRemovedItsApplicationIsBusy) {
  make_leftover(apps() / ".Quennet.app.removing-7-0");
  record_removal(".Quennet.app.removing-7-0");
  record((apps() / "Quennet.app").string());
  HeldRemoval calls;
  disk::ScopedSystem seam(calls);
  std::thread finishing([&] { uninstall::removal::finish_recorded_removals(coordinator_, data_dir()); });
  const bool held = calls.held_within(60s);
  coordinator::InstallCoordinator another_hubs;
  const auto here = uninstall::uninstall_app_exclusively(coordinator_, "quennet", data_dir());
  const auto there = uninstall::uninstall_app_exclusively(another_hubs, "quennet", data_dir());
  calls.release();
  finishing.join();
  ASSERT_TRUE(held) << "the removal of the leftover never began";
  EXPECT_EQ(text_of(here), "operation already in progress");
  EXPECT_EQ(text_of(there), "operation already in progress");
  EXPECT_FALSE(fs::exists(apps() / ".Quennet.app.removing-7-0"));
  EXPECT_TRUE(has_record());
}

}  // namespace
