// The end-to-end harness itself: an X server start that fails says why without waiting out
// its limit, and nothing a test starts outlives it, also when the test process dies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "webdriver.hpp"
#include "xvfb.hpp"

using namespace std::chrono_literals;
using test_support::eventually;
using testing::HasSubstr;

namespace {

// The parent from /proc/<pid>/stat (the field after the state); 0 once the process is gone.
int parent_of(int pid) {
  const std::string stat = test_support::proc_file(pid, "stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 4 >= stat.size() ? 0 : std::atoi(stat.c_str() + close + 4);
}

// Ended: no longer listed, or a zombie that only waits for its parent to collect it.
bool ended(int pid) {
  const std::string stat = test_support::proc_file(pid, "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

std::vector<int> numbers_in(const std::string& text) {
  std::vector<int> numbers;
  std::istringstream in(text);
  for (int n; in >> n;) numbers.push_back(n);
  return numbers;
}

// Puts a folder with a stand-in for program `name` first on PATH for as long as the value
// lives.
class FakeProgramOnPath {
 public:
  FakeProgramOnPath(const std::string& name, const std::string& script)
      : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const auto program = dir_.path() / name;
    test_support::write_file(program, "#!/bin/sh\n" + script + "\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.path().string() + ":" + saved_).c_str(), 1);
  }
  ~FakeProgramOnPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  test_support::TempDir dir_;
  std::string saved_;
};

// The fake server is called as: Xvfb -displayfd <fd> ...
struct FailedStart {
  const char* what;
  std::string script;
  std::vector<std::string> expected;  // pieces of the error text
};

class XvfbStartFailure : public testing::TestWithParam<FailedStart> {};

TEST_P(XvfbStartFailure, IsReportedWithTheServersOwnOutput) {
  const auto& c = GetParam();
  FakeProgramOnPath fake("Xvfb", c.script);
  auto started = test_support::Xvfb::start();
  ASSERT_FALSE(started) << c.what << ": started on " << (*started)->display();
  for (const auto& piece : c.expected) EXPECT_THAT(started.error(), HasSubstr(piece)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, XvfbStartFailure,
    testing::Values(
        // The pipe reaches its end when the server exits, so this does not wait for the limit.
        FailedStart{"exits before choosing a display",
                    "echo 'no screens found' >&2; exit 3",
                    {"Xvfb exited (status 3) before reporting its display", "no screens found"}},
        FailedStart{"exits after reporting a display",
                    "eval \"echo 54321 >&$2\"; echo 'fatal after choosing' >&2; exit 4",
                    {"Xvfb exited (status 4) after reporting display :54321", "fatal after choosing"}},
        FailedStart{"reports something that is not a display number",
                    "eval \"echo ':0' >&$2\"; exec sleep 300",
                    {"reported a display number that is not one: \":0\""}}));

TEST(XvfbStart, ServersStartedTogetherGetDisplaysOfTheirOwnThatAnswerClients) {
  std::vector<std::unique_ptr<test_support::Xvfb>> servers;
  for (int i = 0; i < 3; ++i) {
    auto started = test_support::Xvfb::start();
    ASSERT_TRUE(started) << started.error();
    servers.push_back(std::move(*started));
  }
  std::set<std::string> displays;
  for (const auto& server : servers) {
    displays.insert(server->display());
    auto geometry = test_support::capture({"xdotool", "getdisplaygeometry"}, {{"DISPLAY", server->display()}});
    EXPECT_EQ(geometry, std::optional<std::string>("1280 1024\n")) << server->display();
  }
  EXPECT_EQ(displays.size(), servers.size());
}

TEST(ProcessCleanup, EndingAProcessEndsWhatItStartedAlsoInAGroupOfItsOwn) {
  test_support::TempDir dir;
  const auto out = dir.path() / "pids";
  std::vector<int> pids;
  {
    test_support::Process shell({{"sh", "-c", "sleep 300 & echo $!; setsid sleep 301 & echo $!; wait"}, {}, {}, out, {}});
    ASSERT_TRUE(eventually([&] { return numbers_in(test_support::read_file(out)).size() == 2; }, 20s))
        << test_support::read_file(out);
    pids = numbers_in(test_support::read_file(out));
    pids.push_back(shell.pid());
    for (int pid : pids) ASSERT_FALSE(ended(pid)) << pid;
  }
  for (int pid : pids) EXPECT_TRUE(eventually([&] { return ended(pid); }, 10s)) << pid << " outlived its test";
}

TEST(ProcessCleanup, AChildDiesWithTheProcessThatStartedIt) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t test_process = ::fork();
  ASSERT_GE(test_process, 0);
  if (test_process == 0) {
    // Stands for a test process that crashes: no destructor runs. The child writes nowhere,
    // so that if it survives it cannot keep the test runner waiting on its output.
    test_support::Process child({{"sleep", "300"}, {}, {}, "/dev/null", "/dev/null"});
    int pid = child.pid();
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(report[1]);
  int child = 0;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ::waitpid(test_process, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return ended(child); }, 10s)) << child << " outlived the process that started it";
  if (!ended(child) && parent_of(child) != 0) ::kill(child, SIGKILL);  // this test's own grandchild
}

TEST(WebDriverCleanup, EndingASessionEndsTheDriverTheProgramAndWhatTheProgramStarted) {
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error();
  test_support::TempDir home;
  std::vector<int> pids;
  {
    test_support::WebDriverSession session({(*xvfb)->display(), PROBE_APP, {}, {{"HOME", home.path().string()}},
                                            home.path() / "driver.out"});
    ASSERT_TRUE(session.ok()) << session.failure();
    auto program = session.browser_pid();
    ASSERT_TRUE(program) << "the program is not among the driver's children";
    pids = test_support::descendants_of(*program);
    pids.push_back(*program);
    pids.push_back(parent_of(*program));  // the driver
    EXPECT_GT(pids.size(), 1u) << "the program's own helper processes were not found";
  }
  for (int pid : pids) EXPECT_TRUE(eventually([&] { return ended(pid); }, 10s)) << pid << " outlived the session";
}

// The real driver, as found on PATH before a stand-in is put first.
std::string real_webdriver() {
  auto found = test_support::capture({"sh", "-c", "command -v WebKitWebDriver"});
  return found ? found->substr(0, found->find('\n')) : std::string();
}

// A driver that cannot listen on the port it was given (another driver took it in the
// meantime) exits; the session starts a driver again on another port.
TEST(WebDriverPort, ADriverThatCouldNotListenIsStartedAgainOnAnotherPort) {
  const std::string driver = real_webdriver();
  ASSERT_FALSE(driver.empty());
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error();
  test_support::TempDir home;
  const auto tries = home.path() / "tries";
  // The first start fails as a driver does on a port in use; later ones are the real driver.
  FakeProgramOnPath fake("WebKitWebDriver", "echo \"$1\" >> '" + tries.string() +
                                                "'\n[ \"$(wc -l < '" + tries.string() +
                                                "')\" -gt 1 ] || exit 1\nexec '" + driver + "' \"$@\"");
  test_support::WebDriverSession session({(*xvfb)->display(), PROBE_APP, {}, {{"HOME", home.path().string()}},
                                          home.path() / "driver.out"});
  ASSERT_TRUE(session.ok()) << session.failure();
  EXPECT_TRUE(session.browser_pid()) << "the program is not the started driver's child";
  const auto ports = numbers_in(std::regex_replace(test_support::read_file(tries), std::regex("--port="), ""));
  ASSERT_EQ(ports.size(), 2u) << test_support::read_file(tries);
  EXPECT_NE(ports[0], ports[1]);
}

// Another process answering on the port handed to the driver (here a second driver, started
// by the first on its port) is never taken for the driver: no session is made in it.
TEST(WebDriverPort, AnotherProcessListeningOnThePortIsNotTakenForTheDriver) {
  const std::string driver = real_webdriver();
  ASSERT_FALSE(driver.empty());
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error();
  test_support::TempDir home;
  FakeProgramOnPath fake("WebKitWebDriver", "'" + driver + "' \"$@\" &\nwait");
  test_support::WebDriverSession session({(*xvfb)->display(), PROBE_APP, {}, {{"HOME", home.path().string()}},
                                          home.path() / "driver.out"});
  EXPECT_FALSE(session.ok()) << "a session was made in a driver the session did not start";
  EXPECT_THAT(session.failure(), HasSubstr("was taken by another process than WebKitWebDriver"));
}

// Every test program gets a temporary folder of its own (tests/support/private_tmpdir.cpp).
// This one also leaves a read-only tree there, as a program killed in the middle of its work
// leaves its working folder, for the test below to see it removed.
TEST(PrivateTemporaryFolder, IsTheProgramsOwnAndHandedToWhatItStarts) {
  const char* given = std::getenv("TMPDIR");
  ASSERT_NE(given, nullptr);
  const std::filesystem::path folder = given;
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  EXPECT_THAT(folder.filename().string(), testing::StartsWith("e2e_harness_test-"));
  EXPECT_EQ(std::filesystem::temp_directory_path(), folder);
  test_support::TempDir inside;
  EXPECT_EQ(inside.path().parent_path(), folder);
  EXPECT_EQ(test_support::capture({"sh", "-c", "echo \"$TMPDIR\""}), folder.string() + "\n");

  const auto left = folder / "left" / "read-only";
  test_support::write_file(left / "file", "work");
  std::filesystem::permissions(left, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  std::filesystem::permissions(left.parent_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
}

TEST(PrivateTemporaryFolder, GoesWithEverythingInItAfterTheProgramsLastTest) {
  test_support::TempDir base, output;
  const auto program = std::filesystem::read_symlink("/proc/self/exe");
  test_support::Process run({{program.string(), "--gtest_filter=PrivateTemporaryFolder.IsTheProgramsOwnAndHandedToWhatItStarts"},
                             {{"TMPDIR", base.path().string()}},
                             {},
                             output.path() / "out",
                             output.path() / "err"});
  EXPECT_EQ(run.wait_for(60s), std::optional<int>(0))
      << test_support::read_file(output.path() / "out") << test_support::read_file(output.path() / "err");
  EXPECT_THAT(test_support::read_file(output.path() / "out"), HasSubstr("[       OK ] PrivateTemporaryFolder."));
  EXPECT_EQ(test_support::tree_snapshot(base.path()), (std::map<std::string, std::string>{}));
}

}  // namespace
