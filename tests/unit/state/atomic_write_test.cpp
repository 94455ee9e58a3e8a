// The generic file helpers: temporary names, the flushed write, the atomic replacement and
// what each failure leaves behind, and the per-file lock.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/persistence.hpp"
#include "state/schema.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace persistence = tervalune_solmere_hub::state::persistence;
namespace schema = tervalune_solmere_hub::state::schema;
using state_test::folder_names;
using state_test::read_file;
using state_test::TempFolder;
using state_test::write_file;

// Computed once, so the expected names match what temporary_path_for gives inside this same
// process.
const std::string kPid = std::to_string(::getpid());

// Builds a config with `records` entries numbered from zero. For example, 2 gives app-0 with
// version 1.0.0 and app-1 with version 1.0.1. The size grows with the count, so 50 records are far
// past the 64-byte limit used below, while 1 to 4 records are small documents.
schema::AppConfig sample_document(std::size_t records) {
  schema::AppConfig config;
  for (std::size_t i = 0; i < records; ++i) {
    schema::AppInstallEntry entry;
    entry.app_id = "app-" + std::to_string(i);
    entry.install_path = "/Applications/Tervalune/App " + std::to_string(i) + ".app";
    entry.installed_version = "1.0." + std::to_string(i);
    config.apps.push_back(entry);
  }
  return config;
}

// Lowers the largest file this process may write for the life of the object; a write past it
// fails with EFBIG (root included) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit is lowered, so no write in between can kill the process.
  // Only the soft limit rlim_cur changes. The hard limit stays as it was, so the destructor can
  // raise the soft limit back.
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // The limit is restored before the old handler returns, so the default SIGXFSZ action is never
  // in force while the lowered limit still applies.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  sighandler_t previous_handler_ = SIG_DFL;
};

// The temporary name is the target's file name plus ".tmp-" and the pid, in the target's own
// folder. When the last part is empty, as after a trailing slash, or is "..", "state" takes the
// file name's place. For "/d/..", the file lands in "/d".
TEST(TemporaryPathTest, NamedAfterTheTargetAndTheProcessInTheSameFolder) {
  EXPECT_EQ(persistence::temporary_path_for("/d/config/apps.json"), fs::path("/d/config/apps.json.tmp-" + kPid));
  EXPECT_EQ(persistence::temporary_path_for("/d/operations.json"), fs::path("/d/operations.json.tmp-" + kPid));
  EXPECT_EQ(persistence::temporary_path_for("relative.json"), fs::path("relative.json.tmp-" + kPid));
  // No usable file name: "state" stands in.
  EXPECT_EQ(persistence::temporary_path_for("/d/\xff\xfe.json"), fs::path("/d/state.tmp-" + kPid));
  EXPECT_EQ(persistence::temporary_path_for("/d/config/"), fs::path("/d/config/state.tmp-" + kPid));
  EXPECT_EQ(persistence::temporary_path_for("/d/.."), fs::path("/d/state.tmp-" + kPid));
}

// A 6-byte write over a 1000-byte file leaves exactly 6 bytes. Writing "" still opens and
// truncates the file rather than being skipped.
TEST(WriteAndSyncTest, WritesExactlyTheBytesAndTruncates) {
  TempFolder temp;
  const auto file = temp.path() / "f";
  write_file(file, std::string(1000, 'x'));
  ASSERT_TRUE(persistence::write_and_sync(file, "short\n").has_value());
  EXPECT_EQ(read_file(file), "short\n");
  ASSERT_TRUE(persistence::write_and_sync(file, "").has_value());
  EXPECT_EQ(read_file(file), "");
}

// Errors read "io error: <system text> (os error N)". Here N is 21 for EISDIR and 2 for ENOENT.
// Unlike atomic_write_json, this call does not create a missing parent folder.
TEST(WriteAndSyncTest, FailuresAreIoErrors) {
  TempFolder temp;
  auto into_folder = persistence::write_and_sync(temp.path(), "x");
  ASSERT_FALSE(into_folder.has_value());
  EXPECT_EQ(into_folder.error().to_string(), "io error: Is a directory (os error 21)");
  auto missing_parent = persistence::write_and_sync(temp.path() / "no" / "f", "x");
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_EQ(missing_parent.error().to_string(), "io error: No such file or directory (os error 2)");
}

// A missing file is an I/O error. An empty file is not read as an empty list but fails as a JSON
// error. Bytes that are not UTF-8 are reported with I/O error text, not JSON text. Whitespace
// before and after the document is accepted.
TEST(LoadJsonFileTest, ReadsParsesAndHasNoBlankRule) {
  TempFolder temp;
  const auto file = temp.path() / "ops.json";
  auto missing = persistence::load_json_file<std::vector<std::string>>(file);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "io error: No such file or directory (os error 2)");

  write_file(file, "");
  auto empty = persistence::load_json_file<std::vector<std::string>>(file);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), persistence::Error::Kind::Json);

  write_file(file, "[\"a\", \"\xff\"]");
  auto not_utf8 = persistence::load_json_file<std::vector<std::string>>(file);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().to_string(), "io error: stream did not contain valid UTF-8");

  write_file(file, " [\"a\", \"b\"]\n");
  auto parsed = persistence::load_json_file<std::vector<std::string>>(file);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed.value(), (std::vector<std::string>{"a", "b"}));
}

// Three missing folder levels are created, and afterwards only doc.json remains, so the temporary
// file was renamed into place. The second write has a different type. An empty vector comes out as
// the compact "[]", unlike the indented output for a non-empty one.
TEST(AtomicWriteTest, CreatesMissingFoldersAndLeavesOnlyTheTarget) {
  TempFolder temp;
  const auto target = temp.path() / "a" / "b" / "c" / "doc.json";
  const auto config = sample_document(2);
  ASSERT_TRUE(persistence::atomic_write_json(target, config).has_value());
  EXPECT_EQ(read_file(target), schema::to_pretty_json(config).value());
  EXPECT_EQ(folder_names(target.parent_path()), std::vector<std::string>{"doc.json"});
  // Replacing an existing file.
  ASSERT_TRUE(persistence::atomic_write_json(target, std::vector<std::string>{}).has_value());
  EXPECT_EQ(read_file(target), "[]");
}

// The blockers show that the config folder is "Tervalune/Tervalune Solmere Hub/config" under the
// data folder. A file at that exact path gives EEXIST (17). A file at the first part gives ENOTDIR
// (20). In both cases the blocking file's contents must survive.
TEST(AtomicWriteTest, ParentThatCannotBeCreatedFailsWithTheOperatingSystemText) {
  struct Case {
    const char* name;
    fs::path blocker;  // a plain file put where a folder is needed
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"file at the parent", "Tervalune/Tervalune Solmere Hub/config", "io error: File exists (os error 17)"},
      {"file at an ancestor", "Tervalune", "io error: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    write_file(temp.path() / c.blocker, "in the way");
    const persistence::DataDir data_dir = temp.path();
    auto saved = persistence::save_install_state(sample_document(1), data_dir);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().to_string(), c.expected);
    EXPECT_EQ(read_file(temp.path() / c.blocker), "in the way");
  }
}

// The first save runs with no limit. Only the 50-record save runs under the 64-byte limit, which
// the inner braces end before the checks. Its write fails with EFBIG (27). The old apps.json must
// be unchanged, no temporary file may remain, and loading it gives back the 3-record document.
TEST(AtomicWriteTest, FailedWriteKeepsThePreviousFileAndRemovesTheTemporaryOne) {
  TempFolder temp;
  const persistence::DataDir data_dir = temp.path();
  const auto previous = sample_document(3);
  ASSERT_TRUE(persistence::save_install_state(previous, data_dir).has_value());
  const auto folder = *persistence::config_dir(data_dir);
  const auto before = read_file(folder / "apps.json");

  persistence::Result<void> saved;
  {
    FileSizeLimit limit(64);
    saved = persistence::save_install_state(sample_document(50), data_dir);
  }

  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().to_string(), "io error: File too large (os error 27)");
  EXPECT_EQ(read_file(folder / "apps.json"), before);
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"apps.json"});
  auto loaded = persistence::load_install_state(data_dir);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded.value(), previous);
}

// A folder at the temporary name makes the open fail with EISDIR before any rename. The target
// keeps its bytes.
TEST(AtomicWriteTest, TemporaryNameTakenByAFolderFailsBeforeTouchingTheTarget) {
  TempFolder temp;
  const persistence::DataDir data_dir = temp.path();
  ASSERT_TRUE(persistence::save_install_state(sample_document(1), data_dir).has_value());
  const auto folder = *persistence::config_dir(data_dir);
  const auto before = read_file(folder / "apps.json");
  fs::create_directories(folder / ("apps.json.tmp-" + kPid));

  auto saved = persistence::save_install_state(sample_document(4), data_dir);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().to_string(), "io error: Is a directory (os error 21)");
  EXPECT_EQ(read_file(folder / "apps.json"), before);
}

// Renaming a file onto a non-empty folder fails. Only the error kind and the "io error: " prefix
// are checked, not the system text. The temporary file must be gone, and the folder's contents
// must be intact.
TEST(AtomicWriteTest, FailedRenameRemovesTheTemporaryFile) {
  TempFolder temp;
  const auto target = temp.path() / "doc.json";
  write_file(target / "occupied", "x");  // the target is a folder that is not empty

  auto written = persistence::atomic_write_json(target, std::vector<std::string>{"a"});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), persistence::Error::Kind::Io);
  EXPECT_EQ(written.error().to_string().rfind("io error: ", 0), 0u);
  EXPECT_FALSE(fs::exists(temp.path() / ("doc.json.tmp-" + kPid))) << "the temporary file is left behind";
  EXPECT_EQ(folder_names(temp.path()), std::vector<std::string>{"doc.json"});
  EXPECT_EQ(read_file(target / "occupied"), "x");
}

// Sets the file-creation mask for the life of the object.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, and that mask is kept for the destructor.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// The 07777 mask drops the file-type bits but keeps the setuid, setgid and sticky bits, so any
// stray special bit would also fail a comparison.
mode_t permission_bits(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// An existing target keeps its mode whatever the mask is. For example, 0666 under mask 022 stays
// 0666, and 0400 can still be replaced because a rename needs only folder write permission. A
// leftover temporary file at 0666 does not pass its mode on. A new file gets 0666 with the mask
// removed: 022 gives 0644 and 077 gives 0600.
TEST(AtomicWriteTest, ReplacementKeepsThePermissionsOfTheTarget) {
  struct Case {
    const char* name;
    std::optional<mode_t> target_mode;     // none: the target does not exist yet
    std::optional<mode_t> leftover_mode;   // a temporary file left by an earlier failed rename
    mode_t mask;
    mode_t expected;
  };
  const std::vector<Case> cases = {
      {"private target", 0600, std::nullopt, 022, 0600},
      {"group-readable target", 0640, std::nullopt, 077, 0640},
      {"target wider than the mask allows", 0666, std::nullopt, 022, 0666},
      {"read-only target", 0400, std::nullopt, 022, 0400},
      {"private target over a wide leftover", 0600, 0666, 0, 0600},
      {"new file under mask 022", std::nullopt, std::nullopt, 022, 0644},
      {"new file under mask 077", std::nullopt, std::nullopt, 077, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const auto target = temp.path() / "apps.json";
    if (c.target_mode) {
      write_file(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), *c.target_mode), 0);
    }
    if (c.leftover_mode) {
      const auto leftover = persistence::temporary_path_for(target);
      write_file(leftover, "leftover from an earlier run");
      ASSERT_EQ(::chmod(leftover.c_str(), *c.leftover_mode), 0);
    }
    // The mask is set after the setup files are written, so it affects only what atomic_write_json
    // creates. It is restored at the end of each pass.
    ScopedUmask mask(c.mask);

    auto written = persistence::atomic_write_json(target, std::vector<std::string>{"new"});
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(read_file(target), "[\n  \"new\"\n]");
    EXPECT_EQ(permission_bits(target), c.expected);
    EXPECT_EQ(folder_names(temp.path()), std::vector<std::string>{"apps.json"});
  }
}

// A path holding byte 0xff cannot become JSON text. Serialising fails before any file is opened,
// so apps.json is unchanged and no temporary file appears.
TEST(AtomicWriteTest, SerialisationFailureWritesNothing) {
  TempFolder temp;
  const persistence::DataDir data_dir = temp.path();
  const auto previous = sample_document(1);
  ASSERT_TRUE(persistence::save_install_state(previous, data_dir).has_value());
  const auto folder = *persistence::config_dir(data_dir);
  const auto before = read_file(folder / "apps.json");

  auto broken = previous;
  broken.apps[0].install_identity = schema::InstalledIdentity{schema::InstalledIdentity::AppImage{fs::path("/x/\xff.AppImage")}};
  auto saved = persistence::save_install_state(broken, data_dir);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().to_string(), "json error: path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(folder / "apps.json"), before);
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"apps.json"});
}

// Holds the lock of `file` on a thread of its own until the value goes; the constructor
// returns once the lock is held, so what the test checks next happens while it is.
class LockHeldElsewhere {
 public:
  // The thread takes the lock, reports that through held_, then waits on release_. The constructor
  // blocks on held_, so the lock is certainly held when it returns.
  explicit LockHeldElsewhere(fs::path file)
      : holder_([this, file = std::move(file)] {
          auto lock = persistence::lock_state_file(file);
          held_.set_value();
          release_.get_future().wait();
        }) {
    held_.get_future().wait();
  }
  // release_ must be set before join. The thread is waiting on it, so joining first would never
  // return.
  ~LockHeldElsewhere() {
    release_.set_value();
    holder_.join();
  }

 private:
  // Members start in the order they are declared. Both promises therefore exist before holder_
  // starts the thread that uses them.
  std::promise<void> held_, release_;
  std::thread holder_;
};

// Whether the lock can be taken now, without waiting; it is given back at once.
bool free_now(disk::StateLock& lock) {
  // try_lock does not wait. The lock is given back at once, so the probe can be asked again.
  if (!lock.try_lock()) return false;
  lock.unlock();
  return true;
}

// Nothing creates config or apps.json in this test, so these spellings must match as paths,
// without the file existing. They differ by ".", "..", a missing folder followed by "..", and
// doubled slashes. After each holder goes, the plain spelling must be free again, so releasing
// under one spelling frees them all.
TEST(StateFileLockTest, OneFileUnderTwoSpellingsSharesOneLock) {
  TempFolder temp;
  const auto plain = temp.path() / "config" / "apps.json";
  // The lock under the plain spelling, not held: try_lock on it asks, without waiting,
  // whether a writer elsewhere holds this file under whatever spelling it used.
  auto probe = persistence::lock_state_file(plain);
  probe.unlock();
  const std::vector<fs::path> spellings = {
      plain,
      temp.path() / "config" / "." / "apps.json",
      temp.path() / "config" / ".." / "config" / "apps.json",
      temp.path() / "elsewhere" / ".." / "config" / "apps.json",
      fs::path(temp.path().string() + "//config///apps.json"),
  };
  for (const auto& spelling : spellings) {
    {
      LockHeldElsewhere held(spelling);
      EXPECT_FALSE(free_now(probe)) << spelling << " is held, yet " << plain << " could be locked";
    }
    EXPECT_TRUE(free_now(probe)) << plain << " stays locked after " << spelling << " was released";
  }
}

// The other names are a sibling file, the same name in another folder, and a name that only begins
// with "operations.json". None of them may share the probe's lock.
TEST(StateFileLockTest, DifferentFilesDoNotWaitForEachOther) {
  TempFolder temp;
  auto probe = persistence::lock_state_file(temp.path() / "operations.json");
  probe.unlock();
  for (const auto& other : {temp.path() / "apps.json", temp.path() / "config" / "operations.json",
                            temp.path() / "operations.json.tmp-1"}) {
    LockHeldElsewhere held(other);
    EXPECT_TRUE(free_now(probe)) << "holding " << other << " also locked operations.json";
  }
}

// outer keeps the lock on apps.json for the whole test, on this same thread. The write to that
// file must still finish and leave "[]", rather than waiting on a lock this thread already holds.
TEST(StateFileLockTest, TheHolderMayLockTheSameFileAgain) {
  TempFolder temp;
  auto outer = persistence::lock_state_file(temp.path() / "apps.json");
  ASSERT_TRUE(persistence::atomic_write_json(temp.path() / "apps.json", std::vector<std::string>{}).has_value());
  EXPECT_EQ(read_file(temp.path() / "apps.json"), "[]");
}

}  // namespace
