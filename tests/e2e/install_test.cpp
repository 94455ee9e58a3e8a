// Installing from the real window against the vendor stand-in: a fresh install and an update
// land on disk and in apps.json; a copy newer than, or as new as, the vendor's latest release
// ends the request before anything is downloaded; a release that moved to another kind of
// installer is refused without costing the working copy; tampered artifacts and hostile
// archives are refused and leave the previous install as it was; and a second request for an
// application whose install is still running is refused at once. Each request's progress
// messages are checked one by one, as the window received them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive_fixtures.hpp"
#include "driver_fixture.hpp"
#include "files.hpp"
#include "hub_fixture.hpp"
#include "process.hpp"
#include "sample_bundle.hpp"
#include "vendor_driver_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::WebDriverSession;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

// What one install request gave the window: every message of its progress channel as JSON
// text, in arrival order, then kEnd when the channel was closed; and the command's answer.
struct ChannelRun {
  std::vector<std::string> events;
  std::string answer;
};

constexpr const char* kEnd = "<channel closed>";
constexpr const char* kDownloadPieces = "<download pieces>";

std::string message(const std::string& state) { return R"({"state":")" + state + R"("})"; }

std::string planning(const std::string& action) {
  return R"({"state":"planning","payload":{"action":")" + action + R"("}})";
}

std::string completed(const std::string& action, const std::string& outcome) {
  return R"({"state":"completed","payload":{"action":")" + action + R"(","outcome":")" + outcome + R"("}})";
}

std::string failed(const std::string& stage, const std::string& code, const std::string& text, bool retryable) {
  return R"({"state":"failed","payload":{"stage":")" + stage + R"(","code":")" + code + R"(","message":")" + text +
         R"(","retryable":)" + (retryable ? "true" : "false") + "}}";
}

std::string rejection(const std::string& stage, const std::string& code, const std::string& text, bool retryable) {
  return R"({"ok":false,"error":{"code":")" + code + R"(","diagnosticsPath":null,"message":")" + text +
         R"(","retryable":)" + (retryable ? "true" : "false") + R"(,"stage":")" + stage + R"("}})";
}

// The messages up to and including the first download message, which every downloading road
// shares.
std::vector<std::string> up_to_download(const std::string& action) {
  return {message("resolvingRelease"), message("reconcilingLocalState"), planning(action),
          R"({"state":"downloading","payload":{"downloaded":0,"total":null}})"};
}

std::vector<std::string> operator+(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The events with the download's pieces (the `downloading` messages after the first) folded
// into one kDownloadPieces, once they are checked: the artifact's length announced in each,
// the count rising, the last one counting every byte. No pieces, no kDownloadPieces.
std::vector<std::string> with_pieces_folded(const std::vector<std::string>& events, std::size_t artifact_size) {
  std::vector<std::string> folded;
  bool in_download = false;
  bool had_pieces = false;
  std::uint64_t counted = 0;
  const auto end_download = [&] {
    if (had_pieces) {
      EXPECT_EQ(counted, artifact_size) << "the last piece does not count the whole artifact";
    }
    in_download = had_pieces = false;
    counted = 0;
  };
  for (const std::string& event : events) {
    const auto parsed = nlohmann::json::parse(event, nullptr, false);
    if (!parsed.is_object() || parsed.value("state", "") != "downloading") {
      if (in_download) end_download();
      folded.push_back(event);
    } else if (!in_download) {
      in_download = true;
      folded.push_back(event);
    } else {
      const auto& payload = parsed["payload"];
      EXPECT_EQ(payload["total"], artifact_size) << event;
      EXPECT_GT(payload["downloaded"].get<std::uint64_t>(), counted) << event;
      counted = payload["downloaded"].get<std::uint64_t>();
      if (!had_pieces) folded.push_back(kDownloadPieces);
      had_pieces = true;
    }
  }
  if (in_download) end_download();
  return folded;
}

// The paths below `root` whose file name is `name`.
std::vector<std::string> found_below(const fs::path& root, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == name) found.push_back(entry.path().string());
  }
  return found;
}

class InstallFromThePage : public test_support::VendorDriverTest {
 protected:
  void SetUp() override {
    VendorDriverTest::SetUp();
    fs::create_directories(scratch());
  }

  // The hub against the vendor, with its temporary folder (where it stages and unpacks
  // artifacts) inside the test's home.
  std::unique_ptr<WebDriverSession> start_hub() {
    auto environment = vendor_->environment();
    environment["TMPDIR"] = scratch().string();
    return start(test_support::hub_executable(), {}, "info", environment);
  }

  // The page's own channel receiver hands messages only to channels the page made itself, so
  // the test moves to a document of the same origin that runs none of the page's script (the
  // logo, shown as an image) and puts a receiver of its own in that place. Commands and channel
  // messages take the same road there as from the page. The page's start-up status calls are
  // let finish first, so that none of them is still repairing apps.json meanwhile.
  bool leave_for_bare_page(WebDriverSession& hub) {
    return page_statuses_loaded(hub) && hub.navigate("app://localhost/logo.png") &&
           hub.set_script_timeout(std::chrono::minutes(3));
  }

  // Asks for an install or update of Quennet with a channel of the test's own and waits for the answer.
  static ChannelRun install_with_progress(WebDriverSession& hub) {
    const auto reply = hub.execute_async(R"(
      const [id, closed] = arguments;
      const events = [];
      window.__solmereIpc = {
        deliver: (to, message) => { if (to === id) events.push(JSON.stringify(message)); },
        end: (to) => { if (to === id) events.push(closed); },
      };
      window.webkit.messageHandlers.invoke
        .postMessage(JSON.stringify({cmd: 'install_or_update', args: {appId: 'quennet', progressChannel: '__CHANNEL__:' + id}}))
        .then(answer => done(JSON.stringify({answer, events})), failure => done(JSON.stringify({answer: String(failure), events})));)",
                                         nlohmann::json::array({4001, kEnd}));
    if (!reply.contains("value") || !reply["value"].is_string()) return {{}, reply.dump()};
    const auto run = nlohmann::json::parse(reply["value"].get<std::string>());
    return {run["events"].get<std::vector<std::string>>(), run["answer"].get<std::string>()};
  }

  // Installs release 1.2.0 from the page; false (and a failed check) when that did not work.
  bool install_first_release(WebDriverSession& hub) {
    const ChannelRun run = install_with_progress(hub);
    EXPECT_THAT(run.answer, HasSubstr(R"("version":"1.2.0","action":"install","outcome":"completed")"));
    if (!fs::is_directory(bundle()) || !fs::exists(apps_file())) return false;
    const auto records = nlohmann::json::parse(test_support::read_file(apps_file()))["apps"];
    return records.size() == 1 && records[0]["installed_version"] == "1.2.0" &&
           records[0]["install_path"] == bundle().string();
  }

  // The hub on the bare page with release 1.2.0 installed from it, and what that left on disk.
  struct InstalledHub {
    std::unique_ptr<WebDriverSession> hub;
    std::map<std::string, std::string> bundle_tree;
    std::string records;
  };
  void start_with_first_install(InstalledHub& out) {
    out.hub = start_hub();
    ASSERT_TRUE(out.hub->ok()) << out.hub->failure();
    ASSERT_TRUE(leave_for_bare_page(*out.hub));
    ASSERT_TRUE(install_first_release(*out.hub));
    out.bundle_tree = test_support::tree_snapshot(bundle());
    out.records = test_support::read_file(apps_file());
  }

  fs::path bundle() const { return home_.path() / "Applications" / "Tervalune" / "Quennet.app"; }
  fs::path apps_file() const { return data_dir() / "Tervalune" / "Tervalune Solmere Hub" / "config" / "apps.json"; }
  fs::path scratch() const { return home_.path() / "tmp"; }

  // The hub's own working folders left in its temporary folder.
  std::vector<std::string> install_folders_left() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(scratch())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("tervalune-hub-install-")) left.push_back(name);
    }
    return left;
  }

  std::string answer_to(const vendor_standin::Published& published, const std::string& version,
                        const std::string& action, const std::string& outcome) const {
    return R"({"ok":true,"value":{"app_id":"quennet","version":")" + version + R"(","action":")" + action +
           R"(","outcome":")" + outcome + R"(","installer_kind":"macapp","artifact_url":")" +
           vendor_->url(published.artifact_path) + R"(","installed":true}})";
  }
};

TEST_F(InstallFromThePage, InstallsThenUpdatesAndRecordsEachRelease) {
  const auto first = publish("1.2.0");
  auto hub = start_hub();
  ASSERT_TRUE(hub->ok()) << hub->failure();
  ASSERT_TRUE(leave_for_bare_page(*hub));

  const ChannelRun install = install_with_progress(*hub);
  EXPECT_EQ(install.answer, answer_to(first, "1.2.0", "install", "completed"));
  const std::vector<std::string> after_download = {
      kDownloadPieces,
      message("downloadVerified"),
      message("inspectingArtifact"),
      message("waitingForInstallerSlot"),
      message("waitingForElevation"),
      message("installing"),
      message("installerExited"),
      message("verifyingInstallation"),
  };
  EXPECT_THAT(with_pieces_folded(install.events, first.artifact.size()),
              ElementsAreArray(up_to_download("install") + after_download +
                               std::vector<std::string>{completed("install", "completed"), kEnd}));
  EXPECT_TRUE(fs::is_regular_file(bundle() / "Contents" / "MacOS" / "quennet"));
  auto records = nlohmann::json::parse(test_support::read_file(apps_file()))["apps"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["install_path"], bundle().string());
  EXPECT_EQ(records[0]["installed_version"], "1.2.0");
  EXPECT_EQ(records[0]["artifact_url"], vendor_->url(first.artifact_path));
  EXPECT_THAT(hub->invoke("get_app_status", {{"appId", "quennet"}}), HasSubstr(R"("pending_action":"alreadyCurrent")"));

  const auto second = publish("1.3.0");
  const ChannelRun update = install_with_progress(*hub);
  EXPECT_EQ(update.answer, answer_to(second, "1.3.0", "update", "completed"));
  EXPECT_THAT(with_pieces_folded(update.events, second.artifact.size()),
              ElementsAreArray(up_to_download("update") + after_download +
                               std::vector<std::string>{completed("update", "completed"), kEnd}));
  EXPECT_THAT(test_support::read_file(bundle() / "Contents" / "Info.plist"), HasSubstr("<string>1.3.0</string>"));
  records = nlohmann::json::parse(test_support::read_file(apps_file()))["apps"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["installed_version"], "1.3.0");
  EXPECT_EQ(records[0]["artifact_url"], vendor_->url(second.artifact_path));
  EXPECT_THAT(install_folders_left(), testing::IsEmpty());
}

// The vendor's latest release is older than the installed copy (it was withdrawn), or the same
// one: the request says so and ends before downloading anything, and nothing changes on disk.
TEST_F(InstallFromThePage, ACopyNewerThanOrAsNewAsTheLatestReleaseEndsBeforeTheDownload) {
  publish("1.2.0");
  InstalledHub start;
  ASSERT_NO_FATAL_FAILURE(start_with_first_install(start));
  WebDriverSession& hub = *start.hub;
  const auto& installed = start.bundle_tree;
  const std::string& records = start.records;

  struct Case {
    const char* latest;
    const char* action;
    const char* outcome;
  };
  for (const Case& c : {Case{"1.1.0", "downgradeRequired", "completed"}, Case{"1.2.0", "alreadyCurrent", "alreadyCurrent"}}) {
    SCOPED_TRACE(c.latest);
    const auto latest = publish(c.latest);
    // 1.2.0 is where the first install downloaded its artifact from.
    const std::size_t downloads = vendor_->request_count(latest.artifact_path);
    const ChannelRun run = install_with_progress(hub);
    EXPECT_EQ(run.answer, answer_to(latest, c.latest, c.action, c.outcome));
    EXPECT_THAT(run.events, ElementsAreArray({message("resolvingRelease"), message("reconcilingLocalState"),
                                              planning(c.action), completed(c.action, c.outcome), std::string(kEnd)}));
    EXPECT_EQ(vendor_->request_count(latest.artifact_path), downloads);
    EXPECT_EQ(test_support::tree_snapshot(bundle()), installed);
    EXPECT_EQ(test_support::read_file(apps_file()), records);
  }
}

// The installed copy is a bundle; the vendor re-issues the same version as a Windows Installer
// package, and the catalogue asks to uninstall the old copy before installing the new kind.
// This edition cannot run such an installer, so the request is refused before the uninstall.
TEST_F(InstallFromThePage, AMigrationTheCatalogueAsksForNeverCostsTheWorkingCopy) {
  auto release = test_support::sample_release(artifacts_.path(), "quennet", {.name = "Quennet"}, "1.2.0");
  release.migration_strategy = tervalune_solmere_hub::manifest::MigrationStrategy::UninstallThenInstall;
  test_support::publish_release(*vendor_, release);
  InstalledHub start;
  ASSERT_NO_FATAL_FAILURE(start_with_first_install(start));
  WebDriverSession& hub = *start.hub;
  const auto& installed = start.bundle_tree;
  const std::string& records = start.records;

  auto moved = test_support::windows_installer_release("quennet", "Quennet", "1.2.0");
  moved.migration_strategy = release.migration_strategy;
  const auto package = test_support::publish_release(*vendor_, moved);
  const ChannelRun run = install_with_progress(hub);
  EXPECT_EQ(run.answer, rejection("inspect", "unsupported_installer", "unsupported installer format", false));
  EXPECT_THAT(with_pieces_folded(run.events, package.artifact.size()),
              ElementsAreArray(up_to_download("migrateInstaller") +
                               std::vector<std::string>{kDownloadPieces, message("downloadVerified"),
                                                        message("inspectingArtifact"),
                                                        failed("inspect", "unsupported_installer",
                                                               "unsupported installer format", false),
                                                        kEnd}));
  EXPECT_EQ(vendor_->request_count(package.artifact_path), 1u);
  EXPECT_EQ(test_support::tree_snapshot(bundle()), installed);
  EXPECT_EQ(test_support::read_file(apps_file()), records);
  EXPECT_THAT(test_support::read_file(driver_output()), Not(HasSubstr("Running uninstall-then-install migration")));
}

// Release 1.3.0 arrives broken or hostile while 1.2.0 is installed: each is refused with its
// code, nothing lands outside the hub's temporary folder (which is emptied again), and the
// installed bundle and apps.json stay exactly as they were.
TEST_F(InstallFromThePage, RefusedArtifactsLeaveThePreviousInstallAsItWas) {
  using test_support::file_entry;
  using test_support::folder_entry;
  using test_support::symlink_entry;
  publish("1.2.0");
  InstalledHub start;
  ASSERT_NO_FATAL_FAILURE(start_with_first_install(start));
  WebDriverSession& hub = *start.hub;
  const auto& installed = start.bundle_tree;
  const std::string& records = start.records;

  // The bytes of a hostile archive published as release 1.3.0.
  const auto hostile = [&](const std::vector<test_support::ArchiveMember>& members) {
    const auto bytes = test_support::tar_gz_archive(members);
    return test_support::publish_release(*vendor_, {.id = "quennet",
                                                    .display_name = "Quennet",
                                                    .bundle_name = "Quennet",
                                                    .version = "1.3.0",
                                                    .artifact = vendor_standin::RawBytes{std::string(bytes.begin(), bytes.end())}});
  };
  const std::string bad_signature = failed("download", "invalid_updater_signature", "artifact signature verification failed", false);
  const std::vector<std::string> inspected = {kDownloadPieces, message("downloadVerified"), message("inspectingArtifact")};
  const std::string unsupported = failed("inspect", "unsupported_installer", "unsupported installer format", false);
  // The unpacking folder lies in the temporary folder inside the home folder: two levels up,
  // or a link to the home folder, would put the file straight into the home folder.
  const std::string escaped = "escaped.txt";

  struct Case {
    const char* what;
    std::function<vendor_standin::Published()> publish_release;
    std::vector<std::string> after_download;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"a changed byte",
       [&] {
         auto published = publish("1.3.0");
         published.artifact[published.artifact.size() / 2] ^= 0x01;
         vendor_->set_response(published.artifact_path, {.body = published.artifact});
         return published;
       },
       {kDownloadPieces, bad_signature},
       rejection("download", "invalid_updater_signature", "artifact signature verification failed", false)},
      {"the signature of another file",
       [&] {
         auto published = publish("1.3.0");
         test_support::serve_with_signature(*vendor_, published, vendor_->signing_key().sign("another file"));
         return published;
       },
       {kDownloadPieces, bad_signature},
       rejection("download", "invalid_updater_signature", "artifact signature verification failed", false)},
      {"a signature by another key",
       [&] {
         auto published = publish("1.3.0");
         auto other_key = vendor_standin::SigningKey::generate();
         EXPECT_TRUE(other_key);
         if (other_key) test_support::serve_with_signature(*vendor_, published, other_key->sign(published.artifact));
         return published;
       },
       {kDownloadPieces, bad_signature},
       rejection("download", "invalid_updater_signature", "artifact signature verification failed", false)},
      {"an entry that climbs out",
       [&] { return hostile({folder_entry("Quennet.app/"), file_entry("../../" + escaped, "climbed out")}); },
       inspected + std::vector<std::string>{unsupported},
       rejection("inspect", "unsupported_installer", "unsupported installer format", false)},
      {"a link that leads out",
       [&] {
         return hostile({folder_entry("Quennet.app/"), folder_entry("Quennet.app/Contents/"),
                         symlink_entry("Quennet.app/Contents/Resources", home_.path().string()),
                         file_entry("Quennet.app/Contents/Resources/" + escaped, "through the link")});
       },
       inspected + std::vector<std::string>{unsupported},
       rejection("inspect", "unsupported_installer", "unsupported installer format", false)},
      {"no bundle, only a file named like one",
       [&] { return hostile({file_entry("Quennet.app", "not a folder")}); },
       inspected + std::vector<std::string>{message("waitingForInstallerSlot"), message("waitingForElevation"),
                                            message("installing"),
                                            failed("persist", "state",
                                                   "persistent state failed: no .app bundle found in extracted archive",
                                                   true)},
       rejection("persist", "state", "persistent state failed: no .app bundle found in extracted archive", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto published = c.publish_release();
    const ChannelRun run = install_with_progress(hub);
    EXPECT_EQ(run.answer, c.answer);
    EXPECT_THAT(with_pieces_folded(run.events, published.artifact.size()),
                ElementsAreArray(up_to_download("update") + c.after_download + std::vector<std::string>{kEnd}));
    EXPECT_EQ(test_support::tree_snapshot(bundle()), installed);
    EXPECT_EQ(test_support::read_file(apps_file()), records);
    EXPECT_THAT(found_below(home_.path(), escaped), testing::IsEmpty());
    EXPECT_THAT(install_folders_left(), testing::IsEmpty());
  }
}

TEST_F(InstallFromThePage, ASecondRequestWhileOneRunsIsBusy) {
  const auto published = publish("1.2.0");
  // The first request waits for its artifact until the test lets it go.
  vendor_standin::Response held{.body = published.artifact};
  held.held = true;
  vendor_->set_response(published.artifact_path, held);
  auto hub = start_hub();
  ASSERT_TRUE(hub->ok()) << hub->failure();

  // The page's channel receiver ignores a channel it did not make, so these messages are
  // dropped; the busy answer is what counts here.
  const nlohmann::json args = {{"appId", "quennet"}, {"progressChannel", "__CHANNEL__:900"}};
  auto second = hub->execute_async(R"(
    const post = (args) => window.webkit.messageHandlers.invoke.postMessage({cmd: 'install_or_update', args});
    post(arguments[0]);
    const poll = () => post(arguments[0]).then(r => {
      const reply = JSON.parse(r);
      if (reply.ok === false && reply.error.code === 'operation_already_in_progress') done(r);
      else setTimeout(poll, 50);
    });
    setTimeout(poll, 50);)",
                                   nlohmann::json::array({args}));
  ASSERT_TRUE(vendor_->wait_for_requests(published.artifact_path, 1, 30s));
  ASSERT_TRUE(second.contains("value") && second["value"].is_string()) << second.dump();
  EXPECT_THAT(second["value"].get<std::string>(), HasSubstr(R"("message":"operation already in progress")"));
  vendor_->release(published.artifact_path);
  // The first request goes on to the end once its artifact arrives: its bundle is in place
  // before its record is written.
  EXPECT_TRUE(eventually([&] { return fs::exists(apps_file()); }, 120s));
  EXPECT_TRUE(fs::exists(bundle()));
}

}  // namespace
