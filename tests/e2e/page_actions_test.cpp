// The details dialog's actions clicked in the real window against the vendor stand-in: an
// install whose progress the dialog shows, an update, an uninstall declined and then
// confirmed, a locate cancelled and then chosen, and an install that fails with its banners.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver_fixture.hpp"
#include "files.hpp"
#include "hub_fixture.hpp"
#include "sample_bundle.hpp"
#include "vendor_driver_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::eventually;
using test_support::WebDriverSession;
using testing::HasSubstr;
using testing::Not;

class PageActions : public test_support::VendorDriverTest {
 protected:
  // The hub against the vendor, with the page's start-up status calls answered.
  void start_page() {
    page_ = start(test_support::hub_executable(), {}, "debug", vendor_->environment());
    ASSERT_TRUE(page_->ok()) << page_->failure();
    ASSERT_TRUE(page_statuses_loaded(*page_)) << hub_output();
  }

  std::string hub_output() const { return test_support::read_file(driver_output()); }
  fs::path bundle() const { return home_.path() / "Applications" / "Tervalune" / "Quennet.app"; }
  fs::path apps_json() const { return data_dir() / "Tervalune" / "Tervalune Solmere Hub" / "config" / "apps.json"; }

  json quennet_records() const {
    json found = json::array();
    if (!fs::exists(apps_json())) return found;
    const json state = json::parse(test_support::read_file(apps_json()));
    for (const auto& record : state["apps"])
      if (record["app_id"] == "quennet") found.push_back(record);
    return found;
  }

  std::string card_installed() {
    auto value = page_->execute(
        R"(const card = document.querySelector('[data-testid="app-card"][data-app-id="quennet"]');
           return card ? card.dataset.installed : null;)");
    return value.is_string() ? value.get<std::string>() : "";
  }

  bool card_becomes(const std::string& installed) {
    return eventually([&] { return card_installed() == installed; }, 60s);
  }

  // Opens the dialog from the card's download button (not installed) or menu button.
  bool open_details() {
    const std::string button = card_installed() == "true" ? "Details of Quennet" : "Download Quennet";
    return page_->click_role_when_ready("button", button) &&
           eventually([&] { return page_->find_by_role("dialog", "Quennet").has_value(); }, 10s);
  }

  std::string dialog_text() {
    auto dialog = page_->find_element(R"([role="dialog"])");
    return dialog ? page_->text(*dialog) : std::string();
  }

  bool dialog_shows(const std::string& text, std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return dialog_text().find(text) != std::string::npos; }, limit);
  }

  // The dialog's footer button showing exactly `label`, clicked once it takes the click.
  bool click_dialog_button(const std::string& label) {
    return page_->click_role_when_ready("button", label, 30s, R"([role="dialog"])");
  }

  std::string banner(const std::string& test_id) {
    auto found = page_->find_element(R"([data-testid=")" + test_id + R"("])");
    return found ? page_->text(*found) : std::string();
  }

  // Waits out the fades and the next paint first: a picture taken at once can show the page
  // as it was before the last change.
  void save_screenshot(const std::string& name) {
    std::this_thread::sleep_for(700ms);
    fs::create_directories(HUB_ARTIFACTS_DIR);
    std::ofstream(std::string(HUB_ARTIFACTS_DIR) + "/" + name, std::ios::binary) << page_->screenshot_png();
  }

  std::unique_ptr<WebDriverSession> page_;
};

TEST_F(PageActions, InstallShowsItsProgressAndEndsWithAnInstalledCard) {
  const auto published = publish("1.2.0");
  // The artifact arrives in small slow pieces, so the progress stays on screen for seconds.
  const std::size_t piece = std::max<std::size_t>(1, published.artifact.size() / 25);
  vendor_->set_response(published.artifact_path,
                        {.body = published.artifact, .delivery = vendor_standin::Drip{.piece_bytes = piece, .interval = 300ms}});
  start_page();
  ASSERT_EQ(card_installed(), "false");
  ASSERT_TRUE(open_details());
  ASSERT_TRUE(dialog_shows("1.2.0")) << dialog_text();
  EXPECT_THAT(dialog_text(), HasSubstr("Not installed"));
  EXPECT_THAT(dialog_text(), HasSubstr("Installed to a custom location? Use Locate to find it."));

  ASSERT_TRUE(click_dialog_button("Install")) << dialog_text();
  // Part of the artifact has arrived: a percentage strictly between 0 and 100.
  const std::regex partway(R"(Downloading installer\s*([1-9]|[1-9][0-9])%)");
  std::string seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = dialog_text();
        return std::regex_search(seen, partway);
      },
      60s))
      << seen;
  EXPECT_THAT(seen, HasSubstr("Downloading…"));
  EXPECT_TRUE(page_->find_element(R"([role="dialog"] [role="progressbar"])"));
  // While it runs, Locate and the install button are disabled.
  auto locate = page_->find_by_role("button", "Locate", R"([role="dialog"])");
  ASSERT_TRUE(locate);
  EXPECT_TRUE(page_->attribute(*locate, "disabled").has_value());
  save_screenshot("page-actions-install-progress.png");

  ASSERT_TRUE(card_becomes("true")) << hub_output();
  EXPECT_TRUE(dialog_shows("1.2.0 · Up to date")) << dialog_text();
  const std::string settled = dialog_text();
  EXPECT_THAT(settled, HasSubstr("Installed"));
  EXPECT_THAT(settled, HasSubstr("v1.2.0"));
  EXPECT_THAT(settled, Not(HasSubstr("Downloading installer")));
  EXPECT_THAT(settled, Not(HasSubstr("Installed to a custom location?")));
  EXPECT_TRUE(page_->find_element(R"([role="dialog"] button[aria-label="Installed path: )" + bundle().string() + R"("])"));
  EXPECT_TRUE(page_->find_by_role("button", "Uninstall", R"([role="dialog"])"));
  // The path is longer than the dialog is wide: it is cut off, and the dialog stays inside
  // the window.
  EXPECT_EQ(page_->execute(R"(const dialog = document.querySelector('[role="dialog"]');
                              const inside = [dialog, ...dialog.querySelectorAll('*')].every(element => {
                                const box = element.getBoundingClientRect();
                                return box.left >= 0 && box.right <= window.innerWidth;
                              });
                              const path = dialog.querySelector('button[aria-label^="Installed path: "]');
                              return [inside, path.scrollWidth > path.clientWidth];)"),
            json::array({true, true}));
  save_screenshot("page-actions-installed.png");

  const json records = quennet_records();
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0]["install_path"], bundle().string());
  EXPECT_EQ(records[0]["installed_version"], "1.2.0");
  EXPECT_TRUE(fs::is_regular_file(bundle() / "Contents" / "MacOS" / "quennet"));
  EXPECT_FALSE(page_->find_element(R"([data-testid="install-error"])"));
  EXPECT_FALSE(page_->find_element(R"([data-testid="general-error"])"));
}

TEST_F(PageActions, UpdateBringsTheInstalledVersionToTheLatest) {
  publish("1.0.0");
  start_page();
  ASSERT_THAT(page_->invoke("install_or_update", {{"appId", "quennet"}, {"progressChannel", "__CHANNEL__:900"}}),
              HasSubstr(R"("version":"1.0.0","action":"install")"));
  publish("1.2.0");
  // A new page load looks the latest release up again and sees 1.0.0 installed.
  ASSERT_TRUE(page_->refresh());
  ASSERT_TRUE(page_statuses_loaded(*page_));
  ASSERT_TRUE(card_becomes("true"));
  ASSERT_TRUE(eventually(
      [&] {
        auto card = page_->find_element(R"([data-testid="app-card"][data-app-id="quennet"])");
        return card && page_->text(*card).find("Update") != std::string::npos;
      },
      60s));

  ASSERT_TRUE(open_details());
  ASSERT_TRUE(dialog_shows("Update available")) << dialog_text();
  EXPECT_THAT(dialog_text(), HasSubstr("v1.0.0"));
  EXPECT_THAT(dialog_text(), Not(HasSubstr("Up to date")));
  ASSERT_TRUE(click_dialog_button("Update")) << dialog_text();

  EXPECT_TRUE(dialog_shows("v1.2.0")) << dialog_text() << hub_output();
  EXPECT_TRUE(dialog_shows("1.2.0 · Up to date")) << dialog_text();
  EXPECT_TRUE(eventually([&] { return dialog_text().find("Update available") == std::string::npos; }, 30s))
      << dialog_text();
  save_screenshot("page-actions-updated.png");
  const json records = quennet_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["installed_version"], "1.2.0");
  EXPECT_THAT(test_support::read_file(bundle() / "Contents" / "Info.plist"), HasSubstr("<string>1.2.0</string>"));
}

TEST_F(PageActions, UninstallAsksFirstAndOnlyAConfirmedOneRemovesTheApplication) {
  publish("1.2.0");
  start_page();
  ASSERT_THAT(page_->invoke("install_or_update", {{"appId", "quennet"}, {"progressChannel", "__CHANNEL__:900"}}),
              HasSubstr(R"("action":"install")"));
  ASSERT_TRUE(page_->refresh());
  ASSERT_TRUE(page_statuses_loaded(*page_));
  ASSERT_TRUE(card_becomes("true"));
  ASSERT_TRUE(open_details());
  ASSERT_TRUE(dialog_shows("v1.2.0")) << dialog_text();

  const std::string question =
      "Are you sure you want to uninstall Quennet? This will run the system uninstaller on your machine.";
  auto asked = [&] {
    std::optional<std::string> text;
    eventually(
        [&] {
          text = page_->alert_text();
          return text.has_value();
        },
        30s);
    return text;
  };

  ASSERT_TRUE(click_dialog_button("Uninstall"));
  EXPECT_EQ(asked(), question);
  ASSERT_TRUE(page_->dismiss_alert());
  // Declined: for a few seconds of watching, nothing is removed and the card stays installed.
  EXPECT_FALSE(eventually([&] { return !fs::exists(bundle()) || card_installed() != "true"; }, 3s));
  EXPECT_EQ(quennet_records().size(), 1u);
  EXPECT_FALSE(page_->find_element(R"([data-testid="general-error"])"));

  ASSERT_TRUE(click_dialog_button("Uninstall"));
  EXPECT_EQ(asked(), question);
  ASSERT_TRUE(page_->accept_alert());
  ASSERT_TRUE(card_becomes("false")) << hub_output();
  EXPECT_FALSE(fs::exists(bundle()));
  EXPECT_TRUE(quennet_records().empty());
  EXPECT_TRUE(dialog_shows("Not installed")) << dialog_text();
  EXPECT_TRUE(page_->find_by_role("button", "Install", R"([role="dialog"])"));
  EXPECT_FALSE(page_->find_element(R"([data-testid="general-error"])"));
  save_screenshot("page-actions-uninstalled.png");
}

using PageLocate = PageActions;

TEST_F(PageLocate, CancelledChangesNothingAndAChosenBundleMakesTheCardInstalled) {
  publish("1.2.0");
  start_page();
  ASSERT_TRUE(open_details());
  ASSERT_TRUE(dialog_shows("1.2.0")) << dialog_text();

  ASSERT_TRUE(click_dialog_button("Locate"));
  ASSERT_TRUE(desktop().focus_window("Select Quennet")) << hub_output();
  desktop().run({"key", "Escape"});
  ASSERT_TRUE(desktop().window_gone("Select Quennet", 30s));
  EXPECT_TRUE(eventually([&] { return hub_output().find("Install path picker cancelled app_id=quennet") != std::string::npos; }, 30s));
  EXPECT_EQ(card_installed(), "false");
  EXPECT_TRUE(quennet_records().empty());
  EXPECT_FALSE(page_->find_element(R"([data-testid="general-error"])"));

  // A bundle in a folder of the user's own.
  test_support::SampleBundle sample;
  const fs::path custom = test_support::write_sample_bundle(home_.path() / "Tools", sample);
  ASSERT_TRUE(click_dialog_button("Locate"));
  const auto dialog = desktop().focus_window("Select Quennet");
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(desktop().choose_path(*dialog, custom)) << hub_output();
  ASSERT_TRUE(desktop().window_gone("Select Quennet", 30s));

  ASSERT_TRUE(card_becomes("true")) << hub_output();
  EXPECT_TRUE(eventually(
      [&] { return page_->find_element(R"([role="dialog"] button[aria-label="Installed path: )" + custom.string() + R"("])").has_value(); },
      30s))
      << dialog_text();
  EXPECT_THAT(dialog_text(), Not(HasSubstr("Installed to a custom location?")));
  EXPECT_TRUE(page_->find_by_role("button", "Uninstall", R"([role="dialog"])"));
  save_screenshot("page-actions-located.png");
  const json records = quennet_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["install_path"], custom.string());
  EXPECT_TRUE(fs::exists(custom / "Contents" / "Info.plist"));
}

TEST_F(PageActions, AFailedInstallShowsItsMessageInBothBanners) {
  const auto published = publish("1.2.0");
  // One changed byte in the middle of the artifact: its signature no longer holds.
  std::string tampered = published.artifact;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x5a);
  vendor_->set_response(published.artifact_path, {.body = tampered});
  start_page();
  ASSERT_TRUE(open_details());
  ASSERT_TRUE(dialog_shows("1.2.0")) << dialog_text();
  ASSERT_TRUE(click_dialog_button("Install"));

  ASSERT_TRUE(eventually([&] { return !banner("install-error").empty(); }, 60s)) << hub_output();
  const std::string install_banner = banner("install-error");
  EXPECT_THAT(install_banner, HasSubstr("Error: artifact signature verification failed"));
  // A download that fails has no installer log to point to.
  EXPECT_THAT(install_banner, Not(HasSubstr("Diagnostics log: ")));
  EXPECT_EQ(banner("general-error"), "Error: artifact signature verification failed");
  // The dialog is back at rest: nothing downloading, the install button again.
  EXPECT_TRUE(eventually([&] { return dialog_text().find("Downloading installer") == std::string::npos; }, 30s));
  auto install = page_->find_by_role("button", "Install", R"([role="dialog"])");
  EXPECT_TRUE(install);
  EXPECT_EQ(card_installed(), "false");
  EXPECT_FALSE(fs::exists(bundle()));
  EXPECT_TRUE(quennet_records().empty());

  // The dialog is closed to see the banners and take the picture.
  ASSERT_TRUE(page_->click_role_when_ready("button", "Close app details"));
  ASSERT_TRUE(eventually([&] { return !page_->find_element(R"([role="dialog"])"); }, 10s));
  save_screenshot("page-actions-install-failed.png");
  ASSERT_TRUE(page_->click_role_when_ready("button", "Dismiss install error"));
  EXPECT_TRUE(eventually([&] { return !page_->find_element(R"([data-testid="install-error"])"); }, 10s));
  // The general banner goes by itself after ten seconds.
  EXPECT_TRUE(eventually([&] { return !page_->find_element(R"([data-testid="general-error"])"); }, 30s));
}

}  // namespace
