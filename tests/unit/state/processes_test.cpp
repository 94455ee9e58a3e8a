// Two hub processes on one data folder: every record that either reports saved is on disk
// afterwards, and a lock left by a process that was killed holds nobody up. The second
// process is a real one (fork), with its own in-process locks, as a second hub would have.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/journal.hpp"
#include "state/persistence.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace persistence = tervalune_solmere_hub::state::persistence;
namespace journal = tervalune_solmere_hub::state::journal;
namespace schema = tervalune_solmere_hub::state::schema;

constexpr int kWritesPerProcess = 60;

// A pipe the children wait on, so that both start writing at the same moment.
class StartingGun {
 public:
  StartingGun() { EXPECT_EQ(::pipe(fds_.data()), 0); }
  ~StartingGun() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // In a child: blocks until fire() (the parent closes its end).
  void wait() {
    ::close(fds_[1]);
    fds_[1] = -1;
    char byte;
    while (::read(fds_[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  void fire() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  std::array<int, 2> fds_{-1, -1};
};

// Forks a process that waits for the gun, runs `job` and ends with 0 when every call of it
// succeeded.
pid_t start_writer(StartingGun& gun, const std::function<bool(int)>& write_one) {
  const pid_t child = ::fork();
  if (child == 0) {
    gun.wait();
    int failures = 0;
    for (int i = 0; i < kWritesPerProcess; ++i)
      if (!write_one(i)) ++failures;
    ::_exit(failures == 0 ? 0 : 1);
  }
  return child;
}

int exit_code_of(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

schema::AppInstallEntry entry_named(const std::string& app_id) {
  schema::AppInstallEntry entry;
  entry.app_id = app_id;
  entry.install_path = "/Applications/Tervalune/" + app_id + ".app";
  entry.installed_version = "1.0.0";
  entry.schema_version = 2;
  return entry;
}

schema::PendingInstallOperation operation_numbered(int process, int i) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = static_cast<std::uint8_t>(process);
  bytes[1] = static_cast<std::uint8_t>(i);
  schema::PendingInstallOperation op;
  op.operation_id = schema::Uuid::from_random_bytes(bytes);
  op.app_id = "app-" + std::to_string(process);
  op.action = schema::InstallAction::Install;
  op.remote_version = "2.0.0";
  op.installer_kind = schema::InstallerKind::MacApp;
  op.artifact_url = "https://example.invalid/a.tar.gz";
  op.started_at = "2024-05-01T10:00:00Z";
  op.phase = schema::PendingInstallPhase::DownloadedAndVerified;
  return op;
}

std::string record_name(int process, int i) { return "p" + std::to_string(process) + "-" + std::to_string(i); }

TEST(TwoHubProcesses, LoseNoRecordEitherReportedSaved) {
  struct Case {
    const char* name;
    std::function<bool(const persistence::DataDir&, int process, int i)> write_one;
    std::function<std::set<std::string>(const persistence::DataDir&)> saved;
  };
  const std::vector<Case> cases = {
      {"install records (apps.json)",
       [](const persistence::DataDir& data, int process, int i) {
         return persistence::write_install_state_atomically(entry_named(record_name(process, i)), data).has_value();
       },
       [](const persistence::DataDir& data) {
         std::set<std::string> ids;
         for (const auto& entry : persistence::load_install_state(data).value_or(schema::AppConfig{}).apps)
           ids.insert(entry.app_id);
         return ids;
       }},
      {"chosen install paths (apps.json)",
       [](const persistence::DataDir& data, int process, int i) {
         return persistence::set_install_path(record_name(process, i), "/opt/x.app", data).has_value();
       },
       [](const persistence::DataDir& data) {
         std::set<std::string> ids;
         for (const auto& entry : persistence::load_install_state(data).value_or(schema::AppConfig{}).apps)
           ids.insert(entry.app_id);
         return ids;
       }},
      {"journal entries (operations.json)",
       [](const persistence::DataDir& data, int process, int i) {
         return journal::record(operation_numbered(process, i), data).has_value();
       },
       [](const persistence::DataDir& data) {
         std::set<std::string> ids;
         for (const auto& op : journal::load_pending(data)) ids.insert(op.operation_id.to_string());
         return ids;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool folder_exists : {true, false}) {
      SCOPED_TRACE(folder_exists ? "state folder made before" : "state folder made by the writers");
      state_test::TempFolder temp;
      const persistence::DataDir data = temp.path();
      if (folder_exists) fs::create_directories(*persistence::config_dir(data));
      StartingGun gun;
      std::vector<pid_t> writers;
      for (int process = 1; process <= 2; ++process) {
        writers.push_back(start_writer(gun, [&, process](int i) { return c.write_one(data, process, i); }));
      }
      gun.fire();
      for (pid_t writer : writers) EXPECT_EQ(exit_code_of(writer), 0) << "a write reported a failure";

      const auto saved = c.saved(data);
      EXPECT_EQ(saved.size(), static_cast<std::size_t>(2 * kWritesPerProcess)) << "records were lost";
    }
  }
}

TEST(TwoHubProcesses, LockOfAKilledProcessHoldsNobodyUp) {
  state_test::TempFolder temp;
  const persistence::DataDir data = temp.path();
  const fs::path apps = *persistence::config_dir(data) / "apps.json";
  fs::create_directories(apps.parent_path());

  std::array<int, 2> held{};
  ASSERT_EQ(::pipe(held.data()), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = persistence::lock_state_file(apps);
    const char byte = lock.across_processes() ? 'y' : 'n';
    (void)!::write(held[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(held[1]);
  char answer = 0;
  ASSERT_EQ(::read(held[0], &answer, 1), 1);
  ::close(held[0]);
  ASSERT_EQ(answer, 'y') << "the other process could not lock across processes";

  auto probe = disk::StateLock::deferred(apps);
  EXPECT_FALSE(probe.try_lock()) << "the lock of the other process does not keep this one out";

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  EXPECT_EQ(exit_code_of(holder), -1);
  EXPECT_TRUE(fs::exists(disk::lock_file_for(apps))) << "the killed process left no lock file to test with";
  EXPECT_TRUE(probe.try_lock()) << "the lock of a killed process still holds";
  probe.unlock();
  auto written = persistence::write_install_state_atomically(entry_named("after"), data);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
}

// A hub that starts while another is installing: its recovery judges the journal's entries
// (a catalogue fetch, tree removals) without holding the journal's lock, so the other hub's
// journal write goes through at once, and the entry it wrote stays when recovery saves.
TEST(TwoHubProcesses, AJournalEntryRecordedWhileRecoveryJudgesIsWrittenAtOnceAndStays) {
  state_test::TempFolder temp;
  const persistence::DataDir data = temp.path();
  const auto crashed = operation_numbered(1, 0);
  const auto recorded_meanwhile = operation_numbered(2, 0);
  ASSERT_TRUE(journal::record(crashed, data).has_value());

  // The other hub records its entry while this one looks the crashed entry's application up.
  bool written_while_judging = false;
  journal::RecoveryServices services;
  services.find_app = [&](std::string_view) -> std::optional<tervalune_solmere_hub::manifest::AppEntry> {
    const pid_t other_hub = ::fork();
    if (other_hub == 0) ::_exit(journal::record(recorded_meanwhile, data).has_value() ? 0 : 1);
    // A writer kept waiting by a lock does not end while this waits: it is killed after a
    // generous while instead.
    int status = 0;
    bool ended = false;
    for (int waited_ms = 0; waited_ms < 20'000 && !ended; waited_ms += 10) {
      ended = ::waitpid(other_hub, &status, WNOHANG) == other_hub;
      if (!ended) ::usleep(10'000);
    }
    if (ended) {
      written_while_judging = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } else {
      ::kill(other_hub, SIGKILL);
      (void)exit_code_of(other_hub);
    }
    return std::nullopt;
  };
  services.detect_installed = [](const tervalune_solmere_hub::manifest::AppEntry&) {
    return std::optional<journal::ObservedCopy>{};
  };

  auto decisions = journal::recover_on_startup(services, data);
  ASSERT_TRUE(decisions.has_value()) << decisions.error().to_string();
  EXPECT_TRUE(written_while_judging) << "the other hub's journal write waited for the judging";
  ASSERT_EQ(decisions->size(), 1u);
  EXPECT_EQ(journal::debug_string(decisions->front()), "Interrupted(" + crashed.operation_id.to_string() + ")");
  EXPECT_EQ(journal::load_pending(data), std::vector{recorded_meanwhile});
}

}  // namespace
