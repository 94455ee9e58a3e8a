// The demo a newcomer runs: vendor-standin as its own process, and the real hub window
// pointed at it through the environment the program hands out. A sample application is
// installed, started (its program notes the start in the user's data folder and opens a
// window), updated to the release published on SIGUSR1, and started again.
//
// The demo as scripts/demo.sh runs it keeps its folder from one run to the next: the
// stand-in keeps its authority, signing key and releases there, and publish-update goes
// through the script itself. The whole road is clicked in the window: install, launch,
// publish, close, open again, see the update offered, update, launch the new version.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver_fixture.hpp"
#include "files.hpp"
#include "hub_fixture.hpp"
#include "process.hpp"
#include "vendor_standin/minisign.hpp"
#include "webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using testing::HasSubstr;
using testing::Not;

std::map<std::string, std::string> parse_environment(const std::string& text) {
  std::map<std::string, std::string> environment;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (const auto equals = line.find('='); equals != std::string::npos)
      environment[line.substr(0, equals)] = line.substr(equals + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return environment;
}

class Demo : public test_support::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    standin_ = std::make_unique<test_support::Process>(test_support::Process::Options{
        .argv = {VENDOR_STANDIN, "--env-file", env_file().string()},
        .env_set = {{"TMPDIR", standin_temp_.path().string()}},
        .env_unset = {},
        .stdout_path = standin_output(),
        .stderr_path = standin_dir_.path() / "stderr"});
    ASSERT_TRUE(eventually([&] { return fs::exists(env_file()); }, 30s))
        << "vendor-standin wrote no environment: " << test_support::read_file(standin_dir_.path() / "stderr");
    environment_ = parse_environment(test_support::read_file(env_file()));
  }

  // Stopped as the demo stops it: what it made for the run in its temporary folder goes too.
  void TearDown() override {
    if (!standin_) return;
    if (!standin_->wait_for(0ms)) {
      ASSERT_EQ(::kill(standin_->pid(), SIGTERM), 0);
      EXPECT_EQ(standin_->wait_for(10s), 0);
    }
    EXPECT_TRUE(fs::is_empty(standin_temp_.path()));
  }

  fs::path env_file() const { return standin_dir_.path() / "env"; }
  fs::path standin_output() const { return standin_dir_.path() / "stdout"; }
  fs::path launch_log() const { return data_dir() / "Tervalune Demo" / "launches.log"; }
  std::string launches() const { return fs::exists(launch_log()) ? test_support::read_file(launch_log()) : ""; }
  bool standin_said(const std::string& line) const {
    return test_support::read_file(standin_output()).find(line + "\n") != std::string::npos;
  }
  // The windows of this test's X server, as xwininfo lists them.
  std::string windows() const {
    return test_support::capture({"xwininfo", "-root", "-tree"}, {{"DISPLAY", xvfb_->display()}}).value_or("");
  }

  static nlohmann::json install_args(const std::string& app) {
    return {{"appId", app}, {"progressChannel", "__CHANNEL__:900"}};
  }

  test_support::TempDir standin_dir_;
  test_support::TempDir standin_temp_;
  std::unique_ptr<test_support::Process> standin_;
  std::map<std::string, std::string> environment_;
};

TEST_F(Demo, TheStandInHandsOutTheHubsEnvironmentAndItsCatalogueNamesTheThreeApplications) {
  ASSERT_EQ(environment_.size(), 2u) << test_support::read_file(env_file());
  EXPECT_THAT(environment_["TRVN_HUB_MANIFEST_URL"], testing::MatchesRegex("https://localhost:[0-9]+/catalogue\\.json"));
  EXPECT_TRUE(fs::is_regular_file(environment_["SSL_CERT_FILE"]));
  for (const std::string app : {"quennet", "brassel", "lumaro"}) EXPECT_TRUE(standin_said("published " + app + " 1.0.0")) << app;

  auto hub = start(test_support::hub_executable(), {}, "info", environment_);
  ASSERT_TRUE(hub->ok()) << hub->failure();
  const auto apps = nlohmann::json::parse(hub->invoke("get_apps"));
  ASSERT_TRUE(apps["ok"].get<bool>()) << apps.dump();
  std::string names;
  for (const auto& app : apps["value"]) names += app["id"].get<std::string>() + "=" + app["display_name"].get<std::string>() + " ";
  EXPECT_EQ(names, "quennet=Quennet brassel=Brassel lumaro=Lumaro ");
  // The catalogue is the stand-in's: its release documents are on loopback.
  EXPECT_THAT(hub->invoke("fetch_app_channel_info", {{"appId", "lumaro"}}),
              HasSubstr(R"("version":"1.0.0","download_url":"https://localhost:)"));
}

TEST_F(Demo, InstallsLaunchesUpdatesAndLaunchesTheUpdate) {
  auto hub = start(test_support::hub_executable(), {}, "info", environment_);
  ASSERT_TRUE(hub->ok()) << hub->failure();

  EXPECT_THAT(hub->invoke("install_or_update", install_args("quennet")),
              HasSubstr(R"("app_id":"quennet","version":"1.0.0","action":"install","outcome":"completed")"));
  const fs::path bundle = home_.path() / "Applications" / "Tervalune" / "Quennet.app";
  EXPECT_TRUE(fs::is_regular_file(bundle / "Contents" / "MacOS" / "quennet"));

  EXPECT_EQ(hub->invoke("launch_app", {{"appId", "quennet"}}), R"({"ok":true,"value":null})");
  ASSERT_TRUE(eventually([&] { return launches().find("Quennet 1.0.0 started") != std::string::npos; }, 20s))
      << launches() << test_support::read_file(driver_output());
  // Its window: xmessage, named by its class.
  EXPECT_TRUE(eventually([&] { return windows().find("\"Xmessage\"") != std::string::npos; }, 10s)) << windows();

  ASSERT_EQ(::kill(standin_->pid(), SIGUSR1), 0);
  ASSERT_TRUE(eventually([&] { return standin_said("published lumaro 1.1.0"); }, 30s))
      << test_support::read_file(standin_output());
  EXPECT_THAT(hub->invoke("get_app_status", {{"appId", "quennet"}}), HasSubstr(R"("pending_action":"update")"));
  EXPECT_THAT(hub->invoke("install_or_update", install_args("quennet")),
              HasSubstr(R"("version":"1.1.0","action":"update","outcome":"completed")"));
  EXPECT_THAT(test_support::read_file(bundle / "Contents" / "Info.plist"), HasSubstr("<string>1.1.0</string>"));

  EXPECT_EQ(hub->invoke("launch_app", {{"appId", "quennet"}}), R"({"ok":true,"value":null})");
  EXPECT_TRUE(eventually([&] { return launches().find("Quennet 1.1.0 started") != std::string::npos; }, 20s))
      << launches();
}

TEST_F(Demo, TheStandInStopsOnInterruptAndRemovesItsAuthority) {
  const fs::path authority = environment_["SSL_CERT_FILE"];
  ASSERT_TRUE(fs::exists(authority));
  ASSERT_EQ(::kill(standin_->pid(), SIGINT), 0);
  EXPECT_EQ(standin_->wait_for(10s), 0);
  EXPECT_FALSE(fs::exists(authority.parent_path()));
}

// ---- the demo kept from run to run ----

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// The permission bits of a file or folder.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class KeptDemo : public test_support::DriverTest {
 protected:
  void TearDown() override {
    page_.reset();
    stop_standin();
  }

  fs::path vendor_dir() const { return demo_.path() / "vendor"; }
  fs::path env_file() const { return demo_.path() / "vendor.env"; }
  fs::path standin_output() const { return demo_.path() / ("vendor-standin-" + std::to_string(runs_) + ".log"); }
  fs::path launch_log() const { return data_dir() / "Tervalune Demo" / "launches.log"; }
  std::string launches() const { return fs::exists(launch_log()) ? test_support::read_file(launch_log()) : ""; }
  std::string standin_said() const { return test_support::read_file(standin_output()); }

  // One run's stand-in, started as the script starts it, with a temporary folder of its own
  // that must stay empty: the demo keeps everything in its folder.
  void start_standin() {
    ++runs_;
    fs::remove(env_file());
    standin_ = std::make_unique<test_support::Process>(test_support::Process::Options{
        .argv = {VENDOR_STANDIN, "--state-dir", vendor_dir().string(), "--env-file", env_file().string()},
        .env_set = {{"TMPDIR", standin_temp_.path().string()}},
        .env_unset = {},
        .stdout_path = standin_output(),
        .stderr_path = standin_output().string() + ".err"});
    ASSERT_TRUE(eventually([&] { return fs::exists(env_file()); }, 30s))
        << "vendor-standin wrote no environment: " << test_support::read_file(standin_output().string() + ".err");
    environment_ = parse_environment(test_support::read_file(env_file()));
  }

  // The run ends as the script ends it when the window closes.
  void stop_standin() {
    if (!standin_) return;
    ASSERT_EQ(::kill(standin_->pid(), SIGTERM), 0);
    EXPECT_EQ(standin_->wait_for(10s), 0);
    standin_.reset();
  }

  // scripts/demo.sh with the given arguments, on this test's demo folder and the tests' build.
  Finished run_script(const std::vector<std::string>& args) {
    std::vector<std::string> argv{DEMO_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path out = demo_.path() / "script.out";
    const fs::path err = demo_.path() / "script.err";
    test_support::Process script({.argv = argv,
                                  .env_set = {{"HUB_BUILD_DIR", HUB_BUILD_DIR}, {"HUB_DEMO_DIR", demo_.path().string()}},
                                  .env_unset = {},
                                  .stdout_path = out,
                                  .stderr_path = err});
    const auto status = script.wait_for(60s);
    return {status.value_or(-1), test_support::read_file(out), test_support::read_file(err)};
  }

  // The stand-in's answer at `path`, fetched by curl trusting only the demo's authority.
  std::optional<std::string> fetch(const std::string& path) {
    std::string url = environment_["TRVN_HUB_MANIFEST_URL"];
    url.replace(url.find("/catalogue.json"), std::string::npos, path);
    const fs::path out = demo_.path() / "fetched";
    const fs::path err = demo_.path() / "fetch.err";
    test_support::Process curl(
        {.argv = {"curl", "-sSf", "--cacert", environment_["SSL_CERT_FILE"], "-o", out.string(), url},
         .env_set = {},
         .env_unset = {"SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"},
         .stdout_path = {},
         .stderr_path = err});
    if (curl.wait_for(30s) != 0) {
      ADD_FAILURE() << "curl " << url << ": " << test_support::read_file(err);
      return std::nullopt;
    }
    std::string body = test_support::read_file(out);
    fs::remove(out);
    return body;
  }

  nlohmann::json catalogue_entry(const std::string& app) {
    const auto catalogue = fetch("/catalogue.json");
    if (!catalogue) return nullptr;
    const auto parsed = nlohmann::json::parse(*catalogue);
    for (const auto& entry : parsed["apps"])
      if (entry["id"] == app) return entry;
    return nullptr;
  }

  // The window opened on the demo's home folder, with every card's status shown.
  void open_window() {
    page_ = start(test_support::hub_executable(), {}, "info", environment_);
    ASSERT_TRUE(page_->ok()) << page_->failure();
    ASSERT_TRUE(page_statuses_loaded(*page_)) << test_support::read_file(driver_output());
  }

  std::string card_text(const std::string& app) {
    auto card = page_->find_element(R"([data-testid="app-card"][data-app-id=")" + app + R"("])");
    return card ? page_->text(*card) : std::string();
  }
  bool card_installed(const std::string& app) {
    auto value = page_->execute(R"(
        const card = document.querySelector(`[data-testid="app-card"][data-app-id="${arguments[0]}"]`);
        return card ? card.dataset.installed : null;)",
                                nlohmann::json::array({app}));
    return value.is_string() && value.get<std::string>() == "true";
  }
  std::string dialog_text() {
    auto dialog = page_->find_element(R"([role="dialog"])");
    return dialog ? page_->text(*dialog) : std::string();
  }
  bool dialog_shows(const std::string& text) {
    return eventually([&] { return dialog_text().find(text) != std::string::npos; }, 60s);
  }
  bool open_dialog_with(const std::string& button) {
    return page_->click_when_ready(button) &&
           eventually([&] { return page_->find_element(R"([role="dialog"])").has_value(); }, 10s);
  }
  bool close_dialog() {
    return page_->click_when_ready(R"(button[aria-label="Close app details"])") &&
           eventually([&] { return !page_->find_element(R"([role="dialog"])").has_value(); }, 10s);
  }

  // Once every transition and finite animation has ended (the background's endless pan aside)
  // and two frames have been drawn, the picture shows the page as it is.
  void save_screenshot(const std::string& name) {
    EXPECT_TRUE(eventually(
        [&] {
          const auto still = page_->execute(R"(return document.getAnimations().every(
              a => a.effect?.getTiming().iterations === Infinity || a.playState !== 'running');)");
          return still.is_boolean() && still.get<bool>();
        },
        10s));
    page_->execute_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    fs::create_directories(HUB_ARTIFACTS_DIR);
    std::ofstream(std::string(HUB_ARTIFACTS_DIR) + "/" + name, std::ios::binary) << page_->screenshot_png();
  }

  test_support::TempDir demo_;
  test_support::TempDir standin_temp_;
  int runs_ = 0;
  std::unique_ptr<test_support::Process> standin_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<test_support::WebDriverSession> page_;
};

TEST_F(KeptDemo, InstallLaunchPublishReopenUpdateAndLaunchTheUpdateInTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start_standin());
  ASSERT_NO_FATAL_FAILURE(open_window());

  // Install from the card's download button and the dialog's Install.
  ASSERT_TRUE(open_dialog_with(R"(button[aria-label="Download Quennet"])"));
  ASSERT_TRUE(dialog_shows("1.0.0")) << dialog_text();
  ASSERT_TRUE(page_->click_when_ready(R"([role="dialog"] button)", "Install", 30s)) << dialog_text();
  ASSERT_TRUE(eventually([&] { return card_installed("quennet"); }, 60s)) << test_support::read_file(driver_output());
  EXPECT_TRUE(dialog_shows("1.0.0 · Up to date")) << dialog_text();
  ASSERT_TRUE(close_dialog());

  // Launch with a click on the card.
  ASSERT_TRUE(page_->click_when_ready(R"([data-testid="app-card"][data-app-id="quennet"])"));
  ASSERT_TRUE(eventually([&] { return launches().find("Quennet 1.0.0 started") != std::string::npos; }, 20s))
      << launches() << test_support::read_file(driver_output());

  // Publish the next release from another terminal while the window is open.
  const Finished published = run_script({"publish-update"});
  ASSERT_EQ(published.status, 0) << published.out << published.err;
  EXPECT_THAT(published.out, HasSubstr("Published Quennet, Brassel and Lumaro 1.1.0."));
  EXPECT_THAT(published.out, HasSubstr("Close it and start"));
  EXPECT_THAT(standin_said(), HasSubstr("published quennet 1.1.0\n"));

  // Close the window (the script's run ends with it), and start the demo again.
  page_.reset();
  ASSERT_NO_FATAL_FAILURE(stop_standin());
  ASSERT_NO_FATAL_FAILURE(start_standin());
  EXPECT_THAT(standin_said(), HasSubstr("published quennet 1.0.0\npublished brassel 1.0.0\npublished lumaro 1.0.0\n"
                                        "published quennet 1.1.0\n"));
  ASSERT_NO_FATAL_FAILURE(open_window());

  // The card of what the first run installed offers the update.
  ASSERT_TRUE(card_installed("quennet")) << card_text("quennet");
  ASSERT_TRUE(eventually([&] { return card_text("quennet").find("Update") != std::string::npos; }, 60s))
      << card_text("quennet");
  EXPECT_THAT(card_text("brassel"), Not(HasSubstr("Update")));
  save_screenshot("demo-update-offered-card.png");
  ASSERT_TRUE(open_dialog_with(R"(button[aria-label="Details of Quennet"])"));
  ASSERT_TRUE(dialog_shows("Update available")) << dialog_text();
  EXPECT_THAT(dialog_text(), HasSubstr("v1.0.0"));
  save_screenshot("demo-update-offered.png");

  ASSERT_TRUE(page_->click_when_ready(R"([role="dialog"] button)", "Update", 30s)) << dialog_text();
  EXPECT_TRUE(dialog_shows("1.1.0 · Up to date")) << dialog_text() << test_support::read_file(driver_output());
  EXPECT_TRUE(eventually([&] { return dialog_text().find("Update available") == std::string::npos; }, 30s))
      << dialog_text();
  ASSERT_TRUE(close_dialog());
  EXPECT_TRUE(eventually([&] { return card_text("quennet").find("Update") == std::string::npos; }, 30s))
      << card_text("quennet");

  // Launch the new version, from the card's open button.
  ASSERT_TRUE(page_->click_when_ready(R"(button[aria-label="Open Quennet"])"));
  EXPECT_TRUE(eventually([&] { return launches().find("Quennet 1.1.0 started") != std::string::npos; }, 20s))
      << launches();
}

TEST_F(KeptDemo, KeysMadeAtRunTimeAreKeptPrivateInTheDemoFolderOnlyAndServeTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(start_standin());
  const fs::path secret = vendor_dir() / "minisign.key";
  const fs::path authority = vendor_dir() / "authority";
  EXPECT_EQ(mode_of(vendor_dir()), 0700u);
  for (const fs::path& key : {secret, authority / "ca-key.pem", authority / "localhost-key.pem"})
    EXPECT_EQ(mode_of(key), 0600u) << key;
  EXPECT_EQ(fs::path(environment_["SSL_CERT_FILE"]), authority / "ca.pem");

  // The served key is the kept one: the catalogue names its public half, and minisign itself
  // signs with the kept file what that public key accepts.
  const std::string public_key = test_support::read_file(vendor_dir() / "minisign.pub");
  const auto entry = catalogue_entry("quennet");
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["updater_pubkey"], vendor_standin::base64(public_key));
  test_support::TempDir work;
  test_support::write_file(work.path() / "data", "signed with the kept key");
  const std::string data = (work.path() / "data").string();
  const std::string signature = (work.path() / "sig").string();
  ASSERT_TRUE(test_support::capture({"minisign", "-S", "-s", secret.string(), "-m", data, "-x", signature}));
  EXPECT_TRUE(test_support::capture(
      {"minisign", "-V", "-q", "-p", (vendor_dir() / "minisign.pub").string(), "-m", data, "-x", signature}));

  // Nothing outside the demo's folder, and no other file in it, holds the secret key.
  const std::string secret_file = test_support::read_file(secret);
  const std::string secret_line = secret_file.substr(secret_file.find('\n') + 1);
  ASSERT_GT(secret_line.size(), 100u);
  EXPECT_TRUE(fs::is_empty(standin_temp_.path()));
  for (const auto& file : fs::recursive_directory_iterator(demo_.path())) {
    if (!file.is_regular_file() || file.path() == secret) continue;
    EXPECT_THAT(test_support::read_file(file.path()), Not(HasSubstr(secret_line.substr(0, 60)))) << file.path();
  }

  // A second stand-in on the same folder is refused while the first serves it.
  const fs::path second_err = demo_.path() / "second.err";
  test_support::Process second({.argv = {VENDOR_STANDIN, "--state-dir", vendor_dir().string()},
                                .env_set = {{"TMPDIR", standin_temp_.path().string()}},
                                .env_unset = {},
                                .stdout_path = demo_.path() / "second.out",
                                .stderr_path = second_err});
  EXPECT_EQ(second.wait_for(30s), 1);
  EXPECT_THAT(test_support::read_file(second_err),
              HasSubstr("another vendor-standin serves " + vendor_dir().string() + " (process " +
                        std::to_string(standin_->pid()) + ")"));

  // The next run serves with the same key and authority.
  const std::string secret_text = test_support::read_file(secret);
  const std::string ca = test_support::read_file(authority / "ca.pem");
  ASSERT_NO_FATAL_FAILURE(stop_standin());
  EXPECT_TRUE(fs::is_empty(standin_temp_.path()));
  ASSERT_NO_FATAL_FAILURE(start_standin());
  EXPECT_EQ(test_support::read_file(secret), secret_text);
  EXPECT_EQ(test_support::read_file(authority / "ca.pem"), ca);
  EXPECT_EQ(catalogue_entry("quennet")["updater_pubkey"], vendor_standin::base64(public_key));
  EXPECT_EQ(mode_of(secret), 0600u);
}

TEST_F(KeptDemo, AnUpdatePublishedBetweenRunsIsServedBesideTheEarlierReleases) {
  const Finished too_early = run_script({"publish-update"});
  EXPECT_EQ(too_early.status, 1);
  EXPECT_THAT(too_early.err, HasSubstr("The demo has not run yet"));

  ASSERT_NO_FATAL_FAILURE(start_standin());
  ASSERT_NO_FATAL_FAILURE(stop_standin());
  const Finished published = run_script({"publish-update"});
  ASSERT_EQ(published.status, 0) << published.out << published.err;
  EXPECT_THAT(published.out, HasSubstr("Published Quennet, Brassel and Lumaro 1.1.0."));
  EXPECT_THAT(published.out, HasSubstr("the card of each installed application shows \"Update\""));
  EXPECT_TRUE(fs::is_empty(standin_temp_.path()));

  ASSERT_NO_FATAL_FAILURE(start_standin());
  const auto latest = fetch("/software/quennet/updater/latest.json");
  ASSERT_TRUE(latest);
  EXPECT_EQ(nlohmann::json::parse(*latest)["version"], "1.1.0");
  // The first release is still served, byte for byte as it was stored.
  const auto first = fetch("/software/quennet/releases/1.0.0/Tervalune%20Quennet.app.tar.gz");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, test_support::read_file(vendor_dir() / "releases" / "1.0.0" / "quennet.app.tar.gz"));
}

}  // namespace
