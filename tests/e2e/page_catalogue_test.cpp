// The page in the real window, driven through WebKitWebDriver: the start-up's calls as the
// vendor's servers see them, the cards drawn from the hub's answers, the settings drawer and
// the background choice, and the feedback form against a loopback stand-in of the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <host/host.hpp>

#include "driver_fixture.hpp"
#include "hub_fixture.hpp"
#include "loopback_servers.hpp"
#include "sample_bundle.hpp"
#include "webdriver.hpp"

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::WebDriverSession;
using testing::HasSubstr;

namespace {

std::string platform_key() {
  const auto target = host::build_target();
  return std::string(target.release_os) + "-" + std::string(target.arch);
}

// The vendor's servers: the remote catalogue and each application's release document, with
// a count of the requests for each path. The release documents of `failing` answer 500.
class VendorStandIn {
 public:
  explicit VendorStandIn(std::set<std::string> failing = {"lumaro"}) : failing_(std::move(failing)) {
    server_.server().Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        ++requests_[request.path];
      }
      if (request.path == "/catalogue.json") {
        response.set_content(catalogue(), "application/json");
      } else if (request.path.ends_with("/latest.json") &&
                 failing_.contains(request.path.substr(1, request.path.find('/', 1) - 1))) {
        response.status = 500;
      } else if (request.path.ends_with("/latest.json")) {
        response.set_content(R"({"version":"1.2.0","notes":"n","pub_date":"2026-01-31T08:05:09Z","platforms":{")" +
                                 platform_key() +
                                 R"(":{"url":"https://localhost/a.tar.gz","signature":"c2lnbmF0dXJl"}}})",
                             "application/json");
      } else {
        response.status = 404;
      }
    });
    server_.start();
  }

  std::string catalogue_url() const { return server_.url("/catalogue.json"); }

  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requests_[path];
  }

 private:
  std::string app(const std::string& id, const std::string& name, const std::string& extra, bool coming_soon = false,
                  bool early_access = false) const {
    return R"({"id":")" + id + R"(","display_name":")" + name + R"(","description":")" + name +
           R"( from the stand-in.","updater_pubkey":"a2V5","coming_soon":)" + (coming_soon ? "true" : "false") +
           R"(,"early_access":)" + (early_access ? "true" : "false") + "," + extra +
           R"(,"detection":{"macos":"Tervalune )" + name + R"("}})";
  }
  std::string release(const std::string& id) const { return R"("updater_latest_json_url":")" + server_.url("/" + id + "/latest.json") + "\""; }

  std::string catalogue() const {
    return R"({"apps":[)" + app("quennet", "Quennet", release("quennet") + R"(,"icon":"/icons/quennet.svg")") + "," +
           app("brassel", "Brassel", release("brassel") + R"(,"icon":"/icons/brassel.svg")", false, true) + "," +
           app("lumaro", "Lumaro", release("lumaro") + R"(,"icon":"/icons/lumaro.svg")") + "," +
           app("tessina", "Tessina", release("tessina") + R"(,"icon":"/icons/tessina.png")", true) + "," +
           app("vrk", "Vrk", R"("icon":"/icons/vrk.png")") + "]}";
  }

  std::set<std::string> failing_;
  test_support::TlsTestServer server_;
  std::mutex mutex_;
  std::map<std::string, int> requests_;
};

class Page : public test_support::DriverTest {
 protected:
  std::unique_ptr<WebDriverSession> start_page(std::set<std::string> failing = {"lumaro"}) {
    vendor_ = std::make_unique<VendorStandIn>(std::move(failing));
    // Quennet 1.0.0 is installed where the detection looks for it.
    test_support::write_sample_bundle(home_.path() / "Applications", {.name = "Quennet"});
    auto hub = start(test_support::hub_executable(), {}, "warn",
                     {{"TRVN_HUB_MANIFEST_URL", vendor_->catalogue_url()},
                      {"SSL_CERT_FILE", test_support::trusted_test_certificate().certificate.string()}});
    return hub;
  }

  // The catalogue's cards as the page draws them: id → installed flag.
  static std::map<std::string, std::string> cards(WebDriverSession& page) {
    auto found = page.execute(R"(return [...document.querySelectorAll('[data-testid="app-card"]')]
                                   .map(card => [card.dataset.appId, card.dataset.installed]);)");
    std::map<std::string, std::string> result;
    if (!found.is_array()) return result;
    for (const auto& pair : found) result[pair[0].get<std::string>()] = pair[1].get<std::string>();
    return result;
  }

  static bool cards_settled(WebDriverSession& page) {
    auto drawn = cards(page);
    return drawn.size() == 5 && drawn["quennet"] == "true";
  }

  // Waits out the fades and the next paint first: a picture taken at once can show the page
  // as it was before the last change.
  static void save_screenshot(WebDriverSession& page, const std::string& name) {
    std::this_thread::sleep_for(700ms);
    std::filesystem::create_directories(HUB_ARTIFACTS_DIR);
    std::ofstream(std::string(HUB_ARTIFACTS_DIR) + "/" + name, std::ios::binary) << page.screenshot_png();
  }

  static std::string card_text(WebDriverSession& page, const std::string& id) {
    auto card = page.find_element(R"([data-testid="app-card"][data-app-id=")" + id + R"("])");
    return card ? page.text(*card) : std::string();
  }

  // The hub logs one line for each failed fetch_app_channel_info call, naming the release
  // document; the status command resolves releases too, but logs them differently.
  int failed_lookups(const std::string& id) {
    const std::string log = test_support::read_file(driver_output());
    const std::string url = "/" + id + "/latest.json";
    int count = 0;
    std::size_t at = 0;
    while ((at = log.find("failed to fetch app channel info", at)) != std::string::npos) {
      const std::size_t end = log.find('\n', at);
      if (log.substr(at, end - at).find(url) != std::string::npos) ++count;
      at = end;
    }
    return count;
  }

  std::unique_ptr<VendorStandIn> vendor_;
};

TEST_F(Page, StartUpLooksUpEachEligibleLatestReleaseOncePerPageLoad) {
  // Every release document fails, so that each lookup leaves its own line in the log.
  auto page = start_page({"quennet", "brassel", "lumaro", "tessina"});
  ASSERT_TRUE(page->ok()) << page->failure();
  ASSERT_TRUE(eventually([&] { return cards_settled(*page); }, 30s))
      << cards(*page).size() << " cards; the hub wrote:\n" << test_support::read_file(driver_output());
  ASSERT_TRUE(eventually([&] { return failed_lookups("quennet") + failed_lookups("brassel") + failed_lookups("lumaro") >= 3; }, 20s))
      << test_support::read_file(driver_output());
  std::this_thread::sleep_for(2s);  // nothing more may follow
  for (const char* id : {"quennet", "brassel", "lumaro"}) EXPECT_EQ(failed_lookups(id), 1) << id;
  EXPECT_EQ(failed_lookups("tessina"), 0);  // coming soon
  EXPECT_EQ(vendor_->requests("/catalogue.json"), 1);

  auto drawn = cards(*page);
  EXPECT_EQ(drawn, (std::map<std::string, std::string>{
                       {"brassel", "false"}, {"lumaro", "false"}, {"quennet", "true"}, {"tessina", "false"}, {"vrk", "false"}}));
  EXPECT_TRUE(page->find_element(R"([data-app-id="quennet"] button[aria-label="Open Quennet"])"));
  EXPECT_TRUE(page->find_element(R"([data-app-id="brassel"] button[aria-label="Download Brassel"])"));
  EXPECT_THAT(card_text(*page, "brassel"), HasSubstr("Early Access"));
  EXPECT_THAT(card_text(*page, "tessina"), HasSubstr("Coming Soon!"));
  EXPECT_FALSE(page->find_element(R"([data-app-id="tessina"] button)"));
  EXPECT_THAT(card_text(*page, "quennet"), testing::Not(HasSubstr("Update")));  // its lookup failed

  // A new page load looks everything up once more, and only once.
  ASSERT_TRUE(page->refresh());
  ASSERT_TRUE(eventually([&] { return cards_settled(*page); }, 30s));
  ASSERT_TRUE(eventually([&] { return failed_lookups("quennet") + failed_lookups("brassel") + failed_lookups("lumaro") >= 6; }, 20s));
  std::this_thread::sleep_for(2s);
  for (const char* id : {"quennet", "brassel", "lumaro"}) EXPECT_EQ(failed_lookups(id), 2) << id;
  EXPECT_EQ(failed_lookups("tessina"), 0);
}

TEST_F(Page, CardsShowTheStatesOfTheHubsAnswers) {
  auto page = start_page();
  ASSERT_TRUE(page->ok()) << page->failure();
  ASSERT_TRUE(eventually([&] { return cards_settled(*page); }, 30s))
      << cards(*page).size() << " cards; the hub wrote:\n" << test_support::read_file(driver_output());
  // Quennet 1.0.0 is installed and 1.2.0 is out.
  EXPECT_TRUE(eventually([&] { return card_text(*page, "quennet").find("Update") != std::string::npos; }, 20s))
      << card_text(*page, "quennet");
  EXPECT_THAT(card_text(*page, "brassel"), testing::Not(HasSubstr("Update")));
  // Wait for the tab state and the images before the picture is taken.
  EXPECT_TRUE(eventually([&] { return page->execute("return [...document.images].every(i => i.complete);") == true; }, 10s));
  auto installed_tab = page->find_element_with_text("header button", "Installed");
  ASSERT_TRUE(installed_tab);
  EXPECT_EQ(page->attribute(*installed_tab, "disabled"), std::nullopt);
  save_screenshot(*page, "page-catalogue.png");

  ASSERT_TRUE(page->click(*installed_tab));
  EXPECT_TRUE(eventually([&] { return cards(*page).size() == 1; }, 10s));
  // The choice is stored by an effect after the grid has changed, not with it.
  const auto stored_choice = [&] { return page->execute(R"(return localStorage.getItem("showOnlyInstalledApps");)"); };
  EXPECT_TRUE(eventually([&] { return stored_choice() == "true"; }, 10s)) << stored_choice();
  save_screenshot(*page, "page-installed-tab.png");
}

TEST_F(Page, DetailsDialogShowsWhatTheHubKnows) {
  auto page = start_page();
  ASSERT_TRUE(page->ok()) << page->failure();
  ASSERT_TRUE(eventually([&] { return cards_settled(*page); }, 30s));

  // Lumaro's release lookup failed: its dialog says so.
  auto download = page->find_element(R"(button[aria-label="Download Lumaro"])");
  ASSERT_TRUE(download);
  ASSERT_TRUE(page->click(*download));
  std::string dialog_text;
  EXPECT_TRUE(eventually(
      [&] {
        auto dialog = page->find_element(R"([role="dialog"])");
        dialog_text = dialog ? page->text(*dialog) : "";
        return dialog_text.find("Failed to check latest version: ") != std::string::npos;
      },
      20s))
      << dialog_text;
  EXPECT_THAT(dialog_text, HasSubstr("Installed to a custom location? Use Locate to find it."));
  save_screenshot(*page, "page-details-lookup-failed.png");
  ASSERT_TRUE(page->click_when_ready(R"(button[aria-label="Close app details"])"));
  ASSERT_TRUE(eventually([&] { return !page->find_element(R"([role="dialog"])"); }, 10s));

  // Quennet is installed at 1.0.0 and 1.2.0 is out.
  auto menu = page->find_element(R"(button[aria-label="Details of Quennet"])");
  ASSERT_TRUE(menu);
  ASSERT_TRUE(page->click(*menu));
  EXPECT_TRUE(eventually(
      [&] {
        auto dialog = page->find_element(R"([role="dialog"])");
        dialog_text = dialog ? page->text(*dialog) : "";
        return dialog_text.find("1.2.0") != std::string::npos;
      },
      20s))
      << dialog_text;
  EXPECT_THAT(dialog_text, HasSubstr("Update available"));
  EXPECT_THAT(dialog_text, HasSubstr("v1.0.0"));
  EXPECT_TRUE(page->find_element(R"([role="dialog"] button[aria-label^="Installed path: "])"));
  save_screenshot(*page, "page-details-installed.png");
}

TEST_F(Page, SettingsDrawerKeepsItsStateAcrossCloseAndReopenAndTheBackgroundAcrossReload) {
  auto page = start_page();
  ASSERT_TRUE(page->ok()) << page->failure();
  ASSERT_TRUE(eventually([&] { return cards_settled(*page); }, 30s));
  auto background = [&] {
    return page->execute(R"(const b = document.querySelector('[data-testid="app-background"]');
                            return [b.dataset.background, b.dataset.animated, localStorage.getItem("tervalune-app-background")];)");
  };
  EXPECT_EQ(background(), nlohmann::json::array({"default", "true", R"({"key":"default","animated":true})"}));
  // The image pans on a layer of its own, a device pixel at a time, and stands still once switched off.
  auto image_transform = [&] {
    return page->execute(R"(return document.querySelector('[data-testid="app-background-image"]').style.transform;)");
  };
  const auto first_transform = image_transform();
  EXPECT_TRUE(eventually([&] { return image_transform() != first_transform; }, 20s)) << first_transform;

  auto open_settings = [&] {
    auto settings = page->find_element_with_text("header button", "Settings");
    return settings && page->click(*settings) &&
           eventually([&] { return page->find_element(R"([data-testid="app-info"])").has_value(); }, 10s);
  };
  ASSERT_TRUE(open_settings());
  auto info = page->find_element(R"([data-testid="app-info"])");
  EXPECT_TRUE(eventually([&] { return page->text(*info).find("Version: 0.5.2") != std::string::npos; }, 10s))
      << page->text(*info);

  ASSERT_TRUE(page->click_when_ready(R"(button[aria-pressed]:has(img[alt="Background option2"]))"));
  ASSERT_TRUE(page->click_when_ready("#background-animation"));
  EXPECT_TRUE(eventually([&] { return background()[1] == "false"; }, 5s));
  EXPECT_EQ(background(), nlohmann::json::array({"option2", "false", R"({"key":"option2","animated":false})"}));
  EXPECT_EQ(image_transform(), "");

  // Half a report, then the form and the drawer closed.
  ASSERT_TRUE(page->click_when_ready("button", "Report bug/feature"));
  ASSERT_TRUE(eventually([&] { return page->find_element("#title").has_value(); }, 10s));
  ASSERT_TRUE(page->type_when_ready("#title", "Half a thought"));
  auto typed_title = [&] { return page->execute("return document.querySelector('#title')?.value ?? null;"); };
  // Typing is checked on its own so that a keystroke lost by the driver is not taken for a lost draft.
  ASSERT_TRUE(eventually([&] { return typed_title() == "Half a thought"; }, 5s)) << typed_title();
  save_screenshot(*page, "page-feedback-form.png");
  ASSERT_TRUE(page->click_when_ready(R"([role="dialog"] button)", "Dismiss"));
  ASSERT_TRUE(eventually([&] { return !page->find_element("#title").has_value(); }, 10s));
  save_screenshot(*page, "page-settings.png");
  ASSERT_TRUE(page->click_when_ready(R"(button[aria-label="Close settings"])"));
  ASSERT_TRUE(eventually([&] { return !page->find_element(R"([data-testid="app-info"])").has_value(); }, 10s));

  ASSERT_TRUE(open_settings());
  EXPECT_EQ(page->attribute(*page->find_element(R"(button[aria-pressed="true"] img)"), "alt"), "Background option2");
  ASSERT_TRUE(page->click_when_ready("button", "Report bug/feature"));
  ASSERT_TRUE(eventually([&] { return page->find_element("#title").has_value(); }, 10s));
  EXPECT_EQ(typed_title(), "Half a thought");

  // A new page load restores the background choice.
  ASSERT_TRUE(page->refresh());
  ASSERT_TRUE(eventually([&] { return cards_settled(*page); }, 30s));
  EXPECT_EQ(background(), nlohmann::json::array({"option2", "false", R"({"key":"option2","animated":false})"}));
  save_screenshot(*page, "page-second-background.png");
}

}  // namespace
