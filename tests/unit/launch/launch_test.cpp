// Launching from the install record, with real bundles and programs started detached.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files.hpp"
#include "log_capture.hpp"
#include "operations/launch/launch.hpp"
#include "sample_bundle.hpp"
#include "state/persistence.hpp"

namespace {

namespace fs = std::filesystem;
namespace persistence = tervalune_solmere_hub::state::persistence;
using namespace std::chrono_literals;
using tervalune_solmere_hub::state::schema::AppInstallEntry;
using tervalune_solmere_hub::state::schema::InstalledIdentity;
namespace launch = tervalune_solmere_hub::operations::launch;

std::optional<std::string> wait_for_file(const fs::path& path, std::chrono::milliseconds limit = 10s) {
  // The helper polls every 10 ms until the file exists, then returns its content, or nullopt once
  // the limit (10 s by default) passes. The file is read as soon as it appears, so writers rename
  // it into place to avoid a half-written read.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(path)) return test_support::read_file(path);
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session.
struct ProcessFacts {
  char state = '?';
  pid_t parent = 0, group = 0, session = 0;
};
// The command name in parentheses may itself hold blanks or ')', so parsing starts after the last
// ')'; close + 2 skips that parenthesis and the blank after it. If the process is gone, the stream
// reads nothing, rfind fails, and nullopt is returned.
std::optional<ProcessFacts> facts_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  ProcessFacts facts;
  rest >> facts.state >> facts.parent >> facts.group >> facts.session;
  return facts;
}

// Where each descriptor of a process points.
std::vector<std::string> descriptors_of(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code error;
  // Each entry reads "<fd> <target>". Passing an error code stops a vanished process from
  // throwing: the iterator simply yields nothing.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    targets.push_back(entry.path().filename().string() + " " + fs::read_symlink(entry.path(), error).string());
  }
  return targets;
}

// The name of the program a process runs; empty once it has gone.
std::string program_of(pid_t pid) {
  std::error_code error;
  // For a process that has gone, read_symlink fails and returns an empty path, so the name is
  // empty.
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename().string();
}

// Where in the kernel a sleeping process waits (/proc/<pid>/wchan), e.g. "hrtimer_nanosleep".
std::string kernel_wait_of(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  // An unreadable file gives an empty string, which contains no wait channel name.
  return std::string((std::istreambuf_iterator<char>(wchan)), std::istreambuf_iterator<char>());
}

// Polls `condition` until it holds or `limit` passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is checked before any sleep, so one that already holds returns at once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// True when this process has no child at all, so none can be a zombie.
bool has_no_children() {
  int status = 0;
  // waitpid with -1 and WNOHANG gives -1 with ECHILD only when no child exists. A running child
  // gives 0, and a zombie child is reaped and gives its pid; both make this false. A zombie found
  // here is consumed by the check.
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

class Launch : public ::testing::Test {
 protected:
  // Writes an install entry for app "quennet" through the atomic store write. An ASSERT inside
  // this void helper ends only the helper, not the test that called it.
  void record(const std::string& install_path, std::optional<InstalledIdentity> identity = std::nullopt) {
    AppInstallEntry entry;
    entry.app_id = "quennet";
    entry.install_path = install_path;
    entry.install_identity = std::move(identity);
    ASSERT_TRUE(persistence::write_install_state_atomically(entry, data_dir()));
  }
  // All state lives under the fixture's temporary root: "data" holds the state store, and "apps"
  // holds the bundles and programs.
  persistence::DataDir data_dir() const { return root_.path() / "data"; }
  fs::path apps() const { return root_.path() / "apps"; }

  test_support::TempFolder root_;
};

TEST_F(Launch, StartsTheBundlesProgramDetachedWithNothingInherited) {
  // The program records its process id, then becomes a sleeper this test inspects and ends.
  test_support::SampleBundle sample;
  // dir climbs from Contents/MacOS to the folder holding the bundle. The pid goes to a temporary
  // file that is then renamed, so wait_for_file never reads a partial number. The two echoes write
  // to stdout and stderr, which must go to /dev/null. exec keeps the same pid for sleep.
  sample.script = "dir=$(cd \"$(dirname \"$0\")/../../..\" && pwd)\necho $$ > \"$dir/pid.tmp\"\n"
                  "mv \"$dir/pid.tmp\" \"$dir/pid\"\necho noise\necho noise >&2\nexec sleep 30\n";
  const fs::path bundle = test_support::write_sample_bundle(apps(), sample);
  record(bundle.string());
  // A descriptor this process holds without close-on-exec: the program must not get it.
  const fs::path leak = root_.path() / "leak";
  test_support::write_file(leak, "x");
  // open without O_CLOEXEC leaves the descriptor inheritable across exec, so it would reach the
  // program unless launch closes it.
  const int leaked_fd = ::open(leak.c_str(), O_RDONLY);
  ASSERT_GE(leaked_fd, 0);

  // The launch happens while the descriptor is still open; it is closed only afterwards.
  ASSERT_TRUE(launch::launch_app("quennet", data_dir()));
  ::close(leaked_fd);
  // Right after launch_app returns, this process must have no child: the intermediate process is
  // already reaped, and the program belongs to another parent.
  EXPECT_TRUE(has_no_children()) << "the intermediate process was not reaped";

  auto pid_text = wait_for_file(apps() / "pid");
  ASSERT_TRUE(pid_text) << "the program did not run";
  // std::stoi stops at the newline echo wrote after the number.
  const pid_t pid = std::stoi(*pid_text);
  // Until its exec of sleep the shell holds its script open, and sleep's own start-up opens
  // libraries and locale files for a moment: the descriptors are looked at once sleep sleeps.
  ASSERT_TRUE(eventually([&] { return program_of(pid) == "sleep" && kernel_wait_of(pid).contains("nanosleep"); }))
      << "the program never went to sleep (waiting in " << kernel_wait_of(pid) << ")";
  auto facts = facts_of(pid);
  ASSERT_TRUE(facts);
  EXPECT_NE(facts->parent, ::getpid());
  // A session and process group equal to the program's own pid mean it leads a new session,
  // detached from this test's terminal and group.
  EXPECT_EQ(facts->session, pid) << "not in a session of its own";
  EXPECT_EQ(facts->group, pid);
  const auto descriptors = descriptors_of(pid);
  // The standard streams on /dev/null and nothing else: not the leaked file, not the pipe
  // that reported the start.
  EXPECT_THAT(descriptors, ::testing::UnorderedElementsAre("0 /dev/null", "1 /dev/null", "2 /dev/null"));

  // Once ended it is gone, or a zombie left for its own parent, never for this process.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    auto ended = facts_of(pid);
    return !ended || ended->state == 'Z';
  })) << "the program outlived SIGKILL";
  // If the process is still listed, it is a zombie, and its parent must be some other process, so
  // this test never has to reap it.
  if (auto ended = facts_of(pid)) {
    EXPECT_NE(ended->parent, ::getpid()) << "the program ended as this process's zombie";
  }
}

TEST_F(Launch, StartsARecordedProgramFileDirectlyAndBundlesWithCapitalExtensions) {
  const fs::path program = apps() / "quennet-bin";
  // A plain program file is run directly rather than as a bundle, so it needs its execute bits,
  // set by the chmod below.
  test_support::write_file(program, "#!/bin/sh\necho $$ > \"" + (apps() / "program.ran").string() + "\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  record(program.string());
  ASSERT_TRUE(launch::launch_app("quennet", data_dir()));
  EXPECT_TRUE(wait_for_file(apps() / "program.ran"));

  test_support::SampleBundle capitals;
  capitals.name = "Brassel";
  capitals.executable = "brassel";
  const fs::path bundle = test_support::write_sample_bundle(apps(), capitals);
  const fs::path renamed = apps() / "Brassel.APP";
  // After the rename the extension is ".APP", and launch must still treat the folder as a bundle
  // and find its executable; the test then waits for the marker file named after that executable.
  fs::rename(bundle, renamed);
  record(renamed.string());
  ASSERT_TRUE(launch::launch_app("quennet", data_dir()));
  EXPECT_TRUE(wait_for_file(apps() / "brassel.ran"));
  // Neither launch may leave a child of this process behind.
  EXPECT_TRUE(has_no_children());
}

TEST_F(Launch, RefusesWhatCannotBeLaunchedWithAClearText) {
  fs::create_directories(apps() / "Plain");
  const fs::path valid_bundle = test_support::write_sample_bundle(apps(), {});

  test_support::SampleBundle escaping;
  escaping.name = "Escaping";
  // A CFBundleExecutable with "../" parts would point outside Contents/MacOS. It must be refused,
  // and the check after the loop confirms nothing was created outside.
  escaping.executable = "../../../outside";
  const fs::path escaping_bundle = apps() / "Escaping.app";
  // Only Info.plist is written for this bundle, so the executable it names does not exist.
  test_support::write_file(escaping_bundle / "Contents" / "Info.plist", test_support::sample_info_plist(escaping));

  test_support::SampleBundle no_program;
  no_program.name = "NoProgram";
  const fs::path no_program_bundle = apps() / "NoProgram.app";
  test_support::write_file(no_program_bundle / "Contents" / "Info.plist", test_support::sample_info_plist(no_program));

  test_support::SampleBundle unreadable;
  unreadable.name = "Unreadable";
  const fs::path unreadable_bundle = test_support::write_sample_bundle(apps(), unreadable);
  // Mode 0644 removes the execute bits, so starting the program fails with EACCES, error 13.
  ASSERT_EQ(::chmod((unreadable_bundle / "Contents" / "MacOS" / "quennet").c_str(), 0644), 0);

  const fs::path no_plist_bundle = apps() / "NoPlist.app";
  fs::create_directories(no_plist_bundle / "Contents" / "MacOS");
  const fs::path not_a_plist_bundle = apps() / "Garbled.app";
  test_support::write_file(not_a_plist_bundle / "Contents" / "Info.plist", "not a property list");

  struct Case {
    // With no path, no record is written at all, which gives the "no install entry" case.
    std::optional<std::string> install_path;  // nothing: no record
    std::optional<InstalledIdentity> identity;
    std::string error;
  };
  // A path of blanks counts as empty even with a recorded identity, so the identity does not
  // rescue it. Operating-system failures keep the "<message> (os error N)" form: 2 for a missing
  // file, 13 for a denied one.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "no install entry found for app"},
      {" \t ", InstalledIdentity{InstalledIdentity::MacApp{"com.tervalune.quennet", valid_bundle}}, "install path is empty"},
      {"", std::nullopt, "install path is empty"},
      {(apps() / "Missing.app").string(), std::nullopt, "selected path does not exist"},
      {(apps() / "Plain").string(), std::nullopt, "select the application's .app bundle or executable"},
      {"Quennet.app", std::nullopt, "install path is not absolute: \"Quennet.app\""},
      {valid_bundle.string() + std::string("\0/x.app", 7), std::nullopt,
       "install path contains a NUL byte: \"" + valid_bundle.string() + "\\0/x.app\""},
      {escaping_bundle.string(), std::nullopt,
       "CFBundleExecutable of " + (escaping_bundle / "Contents" / "Info.plist").string() +
           " is not a file name in Contents/MacOS"},
      {no_program_bundle.string(), std::nullopt, "No such file or directory (os error 2)"},
      {unreadable_bundle.string(), std::nullopt, "Permission denied (os error 13)"},
      {no_plist_bundle.string(), std::nullopt,
       "cannot read " + (no_plist_bundle / "Contents" / "Info.plist").string() + ": No such file or directory (os error 2)"},
      {not_a_plist_bundle.string(), std::nullopt,
       (not_a_plist_bundle / "Contents" / "Info.plist").string() + " is not a property list dictionary"},
  };
  for (const auto& c : cases) {
    // The record is cleared before each case, so one case's entry never carries into the next.
    ASSERT_TRUE(persistence::clear_install_record("quennet", data_dir()));
    if (c.install_path) record(*c.install_path, c.identity);
    auto launched = launch::launch_app("quennet", data_dir());
    ASSERT_FALSE(launched) << c.error;
    EXPECT_EQ(launched.error(), c.error);
  }
  // The escaping executable never ran, or it would have created this file.
  EXPECT_FALSE(fs::exists(root_.path() / "outside"));
  EXPECT_TRUE(has_no_children());
}

TEST_F(Launch, AnUnreadableStateFileFailsWithTheStoresText) {
  // Malformed JSON in the store's apps.json makes launch fail with the store's own error text,
  // prefixed "json error: ".
  test_support::write_file(*data_dir() / "Tervalune" / "Tervalune Solmere Hub" / "config" / "apps.json", "{not json");
  auto launched = launch::launch_app("quennet", data_dir());
  ASSERT_FALSE(launched);
  EXPECT_THAT(launched.error(), ::testing::StartsWith("json error: "));
}

TEST_F(Launch, AMissingRecordedPathLogsTheCheckAndTwoErrorEvents) {
  test_support::ensure_log_capture();
  const std::string missing = (apps() / "Missing.app").string();
  record(missing);
  // This take discards the lines logged while recording, so only the launch attempt's lines are
  // counted.
  test_support::take_log_lines();
  ASSERT_FALSE(launch::launch_app("quennet", data_dir()));
  const auto lines = test_support::take_log_lines();
  EXPECT_EQ(test_support::lines_containing(lines, "INFO launch_app{app_id=quennet}: Launching installed application app_id=quennet").size(), 1u);
  EXPECT_EQ(test_support::lines_containing(lines, "Selected install path does not exist path=" + missing).size(), 1u);
  // The error text appears in two events, one from the path check and one from launch_app itself,
  // and no success line follows.
  EXPECT_EQ(test_support::lines_containing(lines, "error=selected path does not exist").size(), 2u);
  EXPECT_TRUE(test_support::lines_containing(lines, "Launch command issued successfully").empty());
}

TEST_F(Launch, LaunchPathReportsATargetThatVanished) {
  // launch_path takes a target directly, with no install record, and reports a missing target with
  // its own text, not the record check's.
  auto launched = launch::launch_path(apps() / "Gone.app");
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "target path does not exist");
}

TEST(DefaultDir, IsTheApplicationsFolderOnlyWhenItExists) {
  test_support::TempFolder folder;
  // default_dir returns the given folder only when it exists as a directory; a missing path or a
  // regular file gives nullopt.
  EXPECT_EQ(launch::macos::default_dir(folder.path()), folder.path());
  EXPECT_EQ(launch::macos::default_dir(folder.path() / "Applications"), std::nullopt);
  test_support::write_file(folder.path() / "file", "x");
  EXPECT_EQ(launch::macos::default_dir(folder.path() / "file"), std::nullopt);
}

}  // namespace
