// The hub's own update from the real window, against the loopback vendor stand-in: the test
// build of the hub (its update endpoint and key from the environment) runs from a copy in a
// temporary folder; the vendor publishes the next build (the same hub with a higher package
// version) packed as a .tar.gz. The page checks, downloads and installs it and restarts; the
// same process then runs the new build, which answers with its version. A tampered artifact leaves
// the copy byte for byte as it was, and so does a download that only trickles in, while one that
// keeps moving is installed however long it takes. The same runs are then driven as the user
// does them, from the settings drawer of the page, and so is a check against an update server
// that cannot be reached.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "driver_fixture.hpp"
#include "files.hpp"
#include "loopback_servers.hpp"
#include "process.hpp"
#include "vendor_standin/artifact.hpp"
#include "vendor_standin/vendor.hpp"
#include "webdriver.hpp"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::read_file;
using test_support::WebDriverSession;
using testing::HasSubstr;
using testing::Not;
using vendor_standin::Vendor;

std::string resolved(const nlohmann::json& value) { return R"({"ok":true,"value":)" + value.dump() + "}"; }
std::string rejected(const std::string& error) { return R"({"ok":false,"error":)" + nlohmann::json(error).dump() + "}"; }

class SelfUpdate : public test_support::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    auto started = Vendor::start();
    ASSERT_TRUE(started) << started.error();
    vendor_ = std::move(*started);
    fs::copy_file(TEST_HUB, hub_);
    ::chmod(hub_.c_str(), 0750);
    original_ = read_file(hub_);
  }

  // `endpoint`: where the hub looks for its own update; the vendor's release document by default.
  std::unique_ptr<test_support::WebDriverSession> start_hub(std::optional<std::string> endpoint = std::nullopt) {
    auto env = vendor_->environment();
    env["TRVN_TEST_HUB_UPDATE_ENDPOINT"] = endpoint.value_or(vendor_->url(Vendor::kHubReleasePath));
    env["TRVN_TEST_HUB_UPDATE_PUBKEY"] = vendor_->signing_key().public_key_base64();
    return start(hub_.string(), {}, "info", env);
  }

  // The next build, packed as the vendor publishes the hub for Linux.
  vendor_standin::Published publish_next_build(std::optional<std::string> notes = std::nullopt) {
    auto archive = vendor_standin::archive_file(TEST_HUB_NEXT, "tervalune-solmere-hub");
    EXPECT_TRUE(archive) << archive.error();
    auto published = vendor_->publish_hub({.version = "0.6.0",
                                           .artifact = vendor_standin::RawBytes{archive.value_or("")},
                                           .artifact_name = "tervalune-solmere-hub.tar.gz",
                                           .notes = std::move(notes)});
    EXPECT_TRUE(published) << published.error();
    return published.value_or(vendor_standin::Published{});
  }

  // Runs download_and_install_update with a progress channel and returns the page's reply.
  // The page's channel receiver is its own (and frozen), so the messages on a channel it did
  // not make are dropped there; their exact sequence is checked by the command's unit tests,
  // and here the hub's log shows the run's steps.
  std::string download_and_install(test_support::WebDriverSession& session) {
    return session.invoke("plugin:app-utilities|download_and_install_update", {{"progressChannel", "__CHANNEL__:77"}});
  }

  // The lines of the hub's log that hold `text`.
  std::vector<std::string> hub_log_lines(const std::string& text) const {
    std::vector<std::string> lines;
    std::istringstream log(read_file(driver_output()));
    for (std::string line; std::getline(log, line);) {
      if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // The end of the hub's (and the driver's) output, for a failure's message.
  std::string driver_log_tail() const {
    const std::string log = read_file(driver_output());
    return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
  }

  std::unique_ptr<Vendor> vendor_;
  test_support::TempDir install_;
  fs::path hub_ = install_.path() / "tervalune-solmere-hub";
  std::string original_;
};

TEST_F(SelfUpdate, CheckForUpdateAnswersNullForTheRunningVersionAndDescribesANewerOne) {
  auto session = start_hub();
  ASSERT_TRUE(session->ok()) << session->failure();
  ASSERT_TRUE(vendor_->publish_hub({.version = "0.5.2", .artifact = vendor_standin::RawBytes{"unused"}}));
  EXPECT_EQ(session->invoke("plugin:app-utilities|check_for_update"), resolved(nullptr));

  publish_next_build("The next build.");
  EXPECT_EQ(session->invoke("plugin:app-utilities|check_for_update"),
            R"({"ok":true,"value":{"version":"0.6.0","notes":"The next build.","pubDate":"2026-01-15 12:00:00.0 +00:00:00"}})");
  // Checking downloads nothing. (The page asks too: for the catalogue and, from its settings,
  // whether the hub has an update.)
  for (const auto& request : vendor_->requests()) EXPECT_FALSE(request.path.ends_with(".tar.gz")) << request.path;
  EXPECT_EQ(read_file(hub_), original_);
}

TEST_F(SelfUpdate, TheNextBuildIsInstalledOverTheRunningHubAndAnswersAfterTheRestart) {
  auto session = start_hub();
  ASSERT_TRUE(session->ok()) << session->failure();
  EXPECT_EQ(session->invoke("plugin:app-utilities|get_app_version"), resolved("0.5.2"));
  // Found by its executable, which the installation is about to unlink.
  const auto pid = session->browser_pid();
  ASSERT_TRUE(pid);
  const auto published = publish_next_build();

  EXPECT_EQ(download_and_install(*session), resolved("success")) << driver_log_tail();
  for (const std::string step : {"Starting update process", "Update available: 0.6.0", "Update download finished",
                                 "Update downloaded and installed successfully"}) {
    EXPECT_THAT(hub_log_lines(step), testing::SizeIs(1)) << step;
  }
  EXPECT_EQ(vendor_->request_count(published.artifact_path), 1u);
  // The next build is in place, with the mode of the file it replaced; the hub still runs.
  EXPECT_TRUE(read_file(hub_) == read_file(TEST_HUB_NEXT)) << "the installed file is not the next build";
  EXPECT_EQ(fs::status(hub_).permissions(), fs::perms(0750));
  EXPECT_EQ(session->invoke("plugin:app-utilities|get_app_version"), resolved("0.5.2"));

  session->execute_async(R"(
    window.webkit.messageHandlers.invoke.postMessage({cmd: 'plugin:app-utilities|restart_app', args: {}});
    setTimeout(() => done('sent'), 100);)");
  // The same process now runs the file at the executable's path.
  ASSERT_TRUE(test_support::eventually([&] { return test_support::executable_of(*pid) == hub_; }, 30s))
      << read_file(driver_output());

  // The restarted run began; the same process runs the new build.
  EXPECT_TRUE(test_support::eventually([&] { return hub_log_lines("Starting Tervalune Solmere Hub").size() == 2; }, 30s))
      << driver_log_tail();
  session.reset();

  // The file now at the executable's path is the next build, and from the real window it
  // answers with its own version and knows of no newer release.
  auto next = start_hub();
  ASSERT_TRUE(next->ok()) << next->failure();
  EXPECT_EQ(next->invoke("plugin:app-utilities|get_app_version"), resolved("0.6.0"));
  EXPECT_EQ(next->invoke("plugin:app-utilities|check_for_update"), resolved(nullptr));
}

TEST_F(SelfUpdate, ATamperedArtifactIsRefusedAndTheHubIsLeftByteForByte) {
  auto session = start_hub();
  ASSERT_TRUE(session->ok()) << session->failure();
  const auto published = publish_next_build();
  std::string tampered = published.artifact;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x20);
  vendor_->set_response(published.artifact_path, {.body = tampered});

  EXPECT_EQ(download_and_install(*session), rejected("the signature does not verify: the bytes are not the ones signed"))
      << driver_log_tail();
  // The whole download arrived before the check refused it.
  EXPECT_THAT(hub_log_lines("Update download finished"), testing::SizeIs(1));
  EXPECT_THAT(hub_log_lines("installed successfully"), testing::IsEmpty());
  EXPECT_TRUE(read_file(hub_) == original_) << "the hub's file changed";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(install_.path())) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, testing::ElementsAre("tervalune-solmere-hub"));
  EXPECT_EQ(session->invoke("plugin:app-utilities|get_app_version"), resolved("0.5.2"));
}

// ---- a slow link, with the hub's own limits ----

// The hub's build is tens of megabytes, which on a slow link take minutes to arrive: a download
// that keeps moving is installed however long it takes; one that arrives at less than 1 KB a
// second for half a minute fails with a text, and the hub is left as it was.
TEST_F(SelfUpdate, ADownloadLongerThanHalfAMinuteThatKeepsMovingIsInstalled) {
  auto session = start_hub();
  ASSERT_TRUE(session->ok()) << session->failure();
  const auto published = publish_next_build();
  // Forty pieces, one a second: 39 s at the least, never more than a second without a byte.
  const std::size_t piece = published.artifact.size() / 40 + 1;
  ASSERT_GE(piece, 4096u) << "each second's piece must be well above the floor of 1 KB a second";
  vendor_->set_response(published.artifact_path,
                        {.body = published.artifact, .delivery = vendor_standin::Drip{.piece_bytes = piece, .interval = 1s}});
  ASSERT_TRUE(session->set_script_timeout(170s));

  EXPECT_EQ(download_and_install(*session), resolved("success")) << driver_log_tail();
  EXPECT_THAT(hub_log_lines("Update downloaded and installed successfully"), testing::SizeIs(1));
  EXPECT_TRUE(read_file(hub_) == read_file(TEST_HUB_NEXT)) << "the installed file is not the next build";
}

TEST_F(SelfUpdate, ADownloadThatTricklesInAByteASecondFailsAfterHalfAMinuteAndLeavesTheHub) {
  auto session = start_hub();
  ASSERT_TRUE(session->ok()) << session->failure();
  const auto published = publish_next_build();
  // A byte a second: never more than a second without one, yet the whole would take weeks.
  vendor_->set_response(published.artifact_path,
                        {.body = published.artifact, .delivery = vendor_standin::Drip{.piece_bytes = 1, .interval = 1s}});
  ASSERT_TRUE(session->set_script_timeout(170s));

  EXPECT_EQ(download_and_install(*session),
            rejected("error sending request for url (" + vendor_->url(published.artifact_path) +
                     "): Operation too slow. Less than 1024 bytes/sec transferred the last 30 seconds"))
      << driver_log_tail();
  EXPECT_THAT(hub_log_lines("Update download finished"), testing::IsEmpty());
  EXPECT_TRUE(read_file(hub_) == original_) << "the hub's file changed";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(install_.path())) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, testing::ElementsAre("tervalune-solmere-hub"));
}

// ---- the same, as the user does it in the settings drawer ----

// A port on 127.0.0.1 whose every connection is reset as soon as it is taken, as by a host
// that turns the hub away, and counted, so that a test knows when a request has been turned away.
class TurningAway {
 public:
  TurningAway() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_, 16) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { turn_away_until_stopped(); });
  }
  ~TurningAway() { stop(); }
  TurningAway(const TurningAway&) = delete;
  TurningAway& operator=(const TurningAway&) = delete;

  int port() const { return port_; }
  int turned_away() const { return turned_away_; }
  // Closes the port: later connections are refused, or taken by whoever binds it next.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }

 private:
  void turn_away_until_stopped() {
    while (!stopping_) {
      pollfd waiting{socket_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      const linger reset{1, 0};  // closing then sends a reset, not an orderly end
      ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(connection);
      ++turned_away_;
    }
  }

  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> turned_away_{0};
  std::thread thread_;
};

// An update server that is not there yet: its port turns every connection away until start(),
// and then answers the hub's release document with `document`.
class LateUpdateServer {
 public:
  explicit LateUpdateServer(std::string document)
      : server_(test_support::trusted_test_certificate().certificate.c_str(),
                test_support::trusted_test_certificate().private_key.c_str()) {
    server_.Get(std::string(Vendor::kHubReleasePath),
                [this, document](const httplib::Request&, httplib::Response& response) {
                  ++requests_;
                  response.set_content(document, "application/json");
                });
  }
  ~LateUpdateServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(before_.port()) + std::string(Vendor::kHubReleasePath);
  }
  // The connections turned away before start().
  int turned_away() const { return before_.turned_away(); }
  bool start() {
    before_.stop();
    if (!server_.bind_to_port("127.0.0.1", before_.port())) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return eventually([&] { return server_.is_running(); }, 30s);
  }
  int requests() const { return requests_; }

 private:
  TurningAway before_;
  httplib::SSLServer server_;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

class PageSelfUpdate : public SelfUpdate {
 protected:
  // The hub with its page up: the header's buttons are there to click.
  void start_page(std::optional<std::string> endpoint = std::nullopt) {
    page_ = start_hub(std::move(endpoint));
    ASSERT_TRUE(page_->ok()) << page_->failure();
    ASSERT_TRUE(eventually([&] { return page_->find_element("header button").has_value(); }, 60s)) << driver_log_tail();
  }

  void open_settings() {
    ASSERT_TRUE(page_->click_when_ready("header button", "Settings"));
    ASSERT_TRUE(eventually([&] { return page_->find_element(kAppInfo).has_value(); }, 10s));
  }

  void close_settings() {
    ASSERT_TRUE(page_->click_when_ready(R"(button[aria-label="Close settings"])"));
    ASSERT_TRUE(eventually([&] { return !page_->find_element(kAppInfo).has_value(); }, 10s));
  }

  // The "App Info" section as it is rendered.
  std::string app_info() {
    auto info = page_->find_element(kAppInfo);
    return info ? page_->text(*info) : std::string();
  }

  bool app_info_shows(const std::string& text, std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return app_info().find(text) != std::string::npos; }, limit);
  }

  // The section's button reading exactly `label`, if there is one.
  std::optional<std::string> app_info_button(const std::string& label) {
    return page_->find_element_with_text(std::string(kAppInfo) + " button", label);
  }

  // "Update now" is there and can be clicked again.
  bool update_offered_again() {
    return eventually(
        [&] {
          auto again = app_info_button("Update now");
          return again && !page_->attribute(*again, "disabled").has_value();
        },
        30s);
  }

  // The download row's text exactly as the page wrote it (the rendered text may fold its
  // no-break space into a plain one), and the value of the bar under it, read at one moment;
  // both empty while there is no such row.
  struct DownloadRow {
    std::string text;
    std::string bar;
  };
  DownloadRow download_row() {
    const auto row = page_->execute(R"(
      const rows = [...document.querySelectorAll('[data-testid="app-info"] span')]
        .filter(span => span.textContent.startsWith('Downloading update:'));
      if (rows.length !== 1) return ['', ''];
      const bar = rows[0].parentElement.querySelector('[role="progressbar"]');
      return [rows[0].textContent, bar ? bar.getAttribute('aria-valuenow') ?? '' : ''];)");
    if (!row.is_array() || row.size() != 2 || !row[0].is_string() || !row[1].is_string()) return {};
    return {row[0].get<std::string>(), row[1].get<std::string>()};
  }
  std::string progress_row() { return download_row().text; }

  // The percentage in the download row, when its text is exactly as the page shows it.
  static std::optional<int> percentage_in(const std::string& row) {
    static const std::regex kRow("Downloading update: \xC2\xA0([0-9]{1,3})%");
    std::smatch match;
    if (!std::regex_match(row, match, kRow)) return std::nullopt;
    return std::stoi(match[1]);
  }
  std::optional<int> shown_percentage() { return percentage_in(progress_row()); }

  // Waits out the drawer's slide and the next paint: a picture taken at once can show the
  // page as it was before the last change.
  void save_screenshot(const std::string& name) {
    std::this_thread::sleep_for(700ms);
    fs::create_directories(HUB_ARTIFACTS_DIR);
    std::ofstream(std::string(HUB_ARTIFACTS_DIR) + "/" + name, std::ios::binary) << page_->screenshot_png();
  }

  // The next build's artifact, dripped in pieces so that the download takes seconds and its
  // progress can be seen moving.
  vendor_standin::Published publish_next_build_slowly() {
    const auto published = publish_next_build();
    const std::size_t piece = std::max<std::size_t>(1, published.artifact.size() / 25);
    vendor_->set_response(published.artifact_path,
                          {.body = published.artifact, .delivery = vendor_standin::Drip{.piece_bytes = piece, .interval = 300ms}});
    return published;
  }

  static constexpr const char* kAppInfo = R"([data-testid="app-info"])";
  static constexpr const char* kLatest = "You\u2019re on the latest version.";
  static constexpr const char* kCheckFailed = "Couldn\u2019t check for updates.";
  std::unique_ptr<WebDriverSession> page_;
};

TEST_F(PageSelfUpdate, TheRunningVersionIsTheLatestAndNothingIsOffered) {
  ASSERT_TRUE(vendor_->publish_hub({.version = "0.5.2", .artifact = vendor_standin::RawBytes{"unused"}}));
  ASSERT_NO_FATAL_FAILURE(start_page());
  ASSERT_NO_FATAL_FAILURE(open_settings());
  EXPECT_TRUE(app_info_shows("Version: 0.5.2")) << app_info();
  // Both start-up checks (before and after the version is known) have answered.
  ASSERT_TRUE(eventually([&] { return hub_log_lines("No update available").size() == 2; }, 60s)) << driver_log_tail();
  EXPECT_TRUE(app_info_shows(kLatest)) << app_info();
  const std::string info = app_info();
  EXPECT_THAT(info, Not(HasSubstr("Update available")));
  EXPECT_FALSE(app_info_button("Update now"));
  EXPECT_FALSE(app_info_button("Restart app"));
  save_screenshot("page-self-update-latest.png");
  for (const auto& request : vendor_->requests()) EXPECT_FALSE(request.path.ends_with(".tar.gz")) << request.path;
}

TEST_F(PageSelfUpdate, TheUserUpdatesTheHubAndTheRestartRunsTheNextBuild) {
  const auto published = publish_next_build_slowly();
  ASSERT_NO_FATAL_FAILURE(start_page());
  const auto pid = page_->browser_pid();
  ASSERT_TRUE(pid);
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_TRUE(app_info_shows("Update available \u00b7 0.6.0")) << app_info() << driver_log_tail();
  EXPECT_THAT(app_info(), HasSubstr("Version: 0.5.2"));
  EXPECT_THAT(app_info(), Not(HasSubstr(kLatest)));
  EXPECT_FALSE(app_info_button("Restart app"));
  save_screenshot("page-self-update-available.png");

  ASSERT_TRUE(page_->click_when_ready(std::string(kAppInfo) + " button", "Update now"));
  // Part of the artifact has arrived: a percentage strictly between 0 and 100, the bar at the
  // same figure, and the button disabled.
  DownloadRow seen;
  std::optional<int> partway;
  ASSERT_TRUE(eventually(
      [&] {
        seen = download_row();
        partway = percentage_in(seen.text);
        return partway && *partway > 0 && *partway < 100;
      },
      60s))
      << "download row: " << seen.text << "\n" << driver_log_tail();
  EXPECT_EQ(seen.bar, std::to_string(*partway));
  auto updating = app_info_button("Updating\u2026");
  ASSERT_TRUE(updating);
  EXPECT_TRUE(page_->attribute(*updating, "disabled").has_value());
  EXPECT_FALSE(app_info_button("Update now"));
  save_screenshot("page-self-update-downloading.png");

  // The run goes on while the drawer is closed; reopened, it shows the download still moving.
  ASSERT_NO_FATAL_FAILURE(close_settings());
  ASSERT_NO_FATAL_FAILURE(open_settings());
  EXPECT_TRUE(eventually(
      [&] {
        const auto now = shown_percentage();
        return now && *now > *partway;
      },
      60s))
      << "download row: " << progress_row();

  ASSERT_TRUE(eventually([&] { return app_info_button("Restart app").has_value(); }, 120s))
      << app_info() << driver_log_tail();
  const std::string ready = app_info();
  EXPECT_THAT(ready, HasSubstr("Update downloaded. Restart to apply."));
  EXPECT_THAT(ready, HasSubstr("Version: 0.5.2"));
  EXPECT_THAT(ready, Not(HasSubstr("Update failed")));
  EXPECT_EQ(progress_row(), "");
  EXPECT_FALSE(app_info_button("Update now"));
  EXPECT_FALSE(app_info_button("Updating\u2026"));
  save_screenshot("page-self-update-ready.png");

  EXPECT_EQ(vendor_->request_count(published.artifact_path), 1u);
  EXPECT_THAT(hub_log_lines("Update downloaded and installed successfully"), testing::SizeIs(1));
  EXPECT_TRUE(read_file(hub_) == read_file(TEST_HUB_NEXT)) << "the installed file is not the next build";
  EXPECT_EQ(fs::status(hub_).permissions(), fs::perms(0750));

  // The click ends this run of the program, so the driver may not get to answer it.
  const auto restart = app_info_button("Restart app");
  ASSERT_TRUE(restart);
  (void)page_->click(*restart);
  ASSERT_TRUE(eventually([&] { return test_support::executable_of(*pid) == hub_; }, 30s)) << driver_log_tail();
  EXPECT_TRUE(eventually([&] { return hub_log_lines("Starting Tervalune Solmere Hub").size() == 2; }, 30s))
      << driver_log_tail();
  page_.reset();

  // The installed build, started again, shows its own version and knows of no newer one.
  ASSERT_NO_FATAL_FAILURE(start_page());
  ASSERT_NO_FATAL_FAILURE(open_settings());
  EXPECT_TRUE(app_info_shows("Version: 0.6.0")) << app_info();
  ASSERT_TRUE(eventually([&] { return hub_log_lines("No update available").size() == 2; }, 60s)) << driver_log_tail();
  EXPECT_TRUE(app_info_shows(kLatest)) << app_info();
  EXPECT_FALSE(app_info_button("Update now"));
  EXPECT_FALSE(app_info_button("Restart app"));
  save_screenshot("page-self-update-restarted.png");
}

TEST_F(PageSelfUpdate, ATamperedArtifactShowsTheFailureAndOffersTheUpdateAgain) {
  const auto published = publish_next_build();
  std::string tampered = published.artifact;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x20);
  vendor_->set_response(published.artifact_path, {.body = tampered});
  ASSERT_NO_FATAL_FAILURE(start_page());
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_TRUE(app_info_shows("Update available \u00b7 0.6.0")) << app_info() << driver_log_tail();
  ASSERT_TRUE(page_->click_when_ready(std::string(kAppInfo) + " button", "Update now"));

  ASSERT_TRUE(app_info_shows("Update failed: the signature does not verify: the bytes are not the ones signed"))
      << app_info() << driver_log_tail();
  EXPECT_TRUE(update_offered_again()) << app_info();
  EXPECT_EQ(progress_row(), "");
  EXPECT_FALSE(app_info_button("Restart app"));
  EXPECT_THAT(app_info(), Not(HasSubstr("Update downloaded.")));
  save_screenshot("page-self-update-failed.png");

  EXPECT_THAT(hub_log_lines("Update download finished"), testing::SizeIs(1));
  EXPECT_TRUE(read_file(hub_) == original_) << "the hub's file changed";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(install_.path())) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, testing::ElementsAre("tervalune-solmere-hub"));
}

TEST_F(PageSelfUpdate, AnUpdateWithdrawnBeforeTheClickInstallsNothingAndOffersNoRestart) {
  const auto published = publish_next_build();
  ASSERT_NO_FATAL_FAILURE(start_page());
  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_TRUE(app_info_shows("Update available \u00b7 0.6.0")) << app_info() << driver_log_tail();
  // Both start-up checks have answered, so neither sees the release withdrawn.
  ASSERT_TRUE(eventually([&] { return hub_log_lines("Update available: 0.6.0").size() == 2; }, 60s)) << driver_log_tail();
  // The vendor takes the release back: the run's own check finds the running version.
  ASSERT_TRUE(vendor_->publish_hub({.version = "0.5.2", .artifact = vendor_standin::RawBytes{"unused"}}));
  ASSERT_TRUE(page_->click_when_ready(std::string(kAppInfo) + " button", "Update now"));

  ASSERT_TRUE(eventually([&] { return hub_log_lines("No update available").size() == 1; }, 60s)) << driver_log_tail();
  EXPECT_TRUE(update_offered_again()) << app_info();
  EXPECT_FALSE(app_info_button("Restart app"));
  const std::string info = app_info();
  EXPECT_THAT(info, Not(HasSubstr("Update downloaded.")));
  EXPECT_THAT(info, Not(HasSubstr("Update failed")));
  EXPECT_EQ(progress_row(), "");
  save_screenshot("page-self-update-withdrawn.png");
  EXPECT_EQ(vendor_->request_count(published.artifact_path), 0u);
  EXPECT_TRUE(read_file(hub_) == original_) << "the hub's file changed";
}

// The hub's update server cannot be reached: the section says the check failed, never that the
// hub is the latest, and the drawer's next opening checks again.
TEST_F(PageSelfUpdate, AnUnreachableUpdateServerIsAFailedCheckAndTheNextOpeningChecksAgain) {
  LateUpdateServer update_server(publish_next_build().release_document);
  ASSERT_NO_FATAL_FAILURE(start_page(update_server.url()));
  ASSERT_NO_FATAL_FAILURE(open_settings());
  EXPECT_TRUE(app_info_shows("Version: 0.5.2")) << app_info();
  ASSERT_TRUE(app_info_shows(kCheckFailed)) << app_info() << driver_log_tail();
  EXPECT_THAT(app_info(), Not(HasSubstr(kLatest)));
  EXPECT_FALSE(app_info_button("Update now"));
  save_screenshot("page-self-update-check-failed.png");
  // Both start-up checks have been made, and so has a third when both had failed before the
  // drawer opened; every check made has been turned away, so none can reach the server that
  // starts next.
  ASSERT_TRUE(eventually(
      [&] {
        const int turned_away = update_server.turned_away();
        return turned_away >= 2 && static_cast<std::size_t>(turned_away) == hub_log_lines("Checking for updates").size();
      },
      60s))
      << update_server.turned_away() << "\n" << driver_log_tail();
  ASSERT_NO_FATAL_FAILURE(close_settings());

  ASSERT_TRUE(update_server.start());
  const std::size_t checks = hub_log_lines("Checking for updates").size();
  ASSERT_NO_FATAL_FAILURE(open_settings());
  EXPECT_TRUE(app_info_shows("Update available \u00b7 0.6.0")) << app_info() << driver_log_tail();
  EXPECT_THAT(app_info(), Not(HasSubstr(kCheckFailed)));
  EXPECT_TRUE(app_info_button("Update now"));
  EXPECT_EQ(hub_log_lines("Checking for updates").size(), checks + 1);
  EXPECT_EQ(update_server.requests(), 1);
  save_screenshot("page-self-update-checked-again.png");
}

}  // namespace
