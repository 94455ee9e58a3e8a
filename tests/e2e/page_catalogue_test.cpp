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
           R"(,"early_access":)" + (early_access ? "true" : "false") + (extra.empty() ? "" : "," + extra) +
           R"(,"detection":{"macos":"Tervalune )" + name + R"("}})";
  }
  std::string release(const std::string& id) const { return R"("updater_latest_json_url":")" + server_.url("/" + id + "/latest.json") + "\""; }

  std::string catalogue() const {
    return R"({"apps":[)" + app("quennet", "Quennet", release("quennet") + R"(,"icon":"/icons/quennet.svg")") + "," +
           app("brassel", "Brassel", release("brassel") + R"(,"icon":"/icons/brassel.svg")", false, true) + "," +
           app("lumaro", "Lumaro", release("lumaro") + R"(,"icon":"/icons/lumaro.svg")") + "," +
           app("tessina", "Tessina", release("tessina") + R"(,"icon":"/icons/tessina.png")", true) + "," +
           app("vrk", "Vrk", R"("icon":"/icons/vrk.png")") + "," + app("orsel", "Orsel", "") + "]}";
  }

  std::set<std::string> failing_;
  test_support::TlsTestServer server_;
  std::mutex mutex_;
  std::map<std::string, int> requests_;
};

class Page : public test_support::DriverTest {
 protected:
  // `home` is the user's home folder the hub sees (the test's own by default).
  std::unique_ptr<WebDriverSession> start_page(std::set<std::string> failing = {"lumaro"},
                                               std::map<std::string, std::string> env = {},
                                               std::optional<std::filesystem::path> home = std::nullopt) {
    vendor_ = std::make_unique<VendorStandIn>(std::move(failing));
    // Quennet 1.0.0 is installed where the detection looks for it.
    const std::filesystem::path user_home = home.value_or(home_.path());
    test_support::write_sample_bundle(user_home / "Applications", {.name = "Quennet"});
    env["TRVN_HUB_MANIFEST_URL"] = vendor_->catalogue_url();
    env["SSL_CERT_FILE"] = test_support::trusted_test_certificate().certificate.string();
    if (home) env["HOME"] = home->string();
    return start(test_support::hub_executable(), {}, "warn", env);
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
    return drawn.size() == 6 && drawn["quennet"] == "true";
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
                       {"brassel", "false"}, {"lumaro", "false"}, {"orsel", "false"}, {"quennet", "true"},
                       {"tessina", "false"}, {"vrk", "false"}}));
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
  auto installed_tab = page->find_by_role("button", "Installed");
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
  auto download = page->find_by_role("button", "Download Lumaro");
  ASSERT_TRUE(download);
  ASSERT_TRUE(page->click(*download));
  std::string dialog_text;
  EXPECT_TRUE(eventually(
      [&] {
        auto dialog = page->find_by_role("dialog", "Lumaro");
        dialog_text = dialog ? page->text(*dialog) : "";
        return dialog_text.find("Failed to check latest version: ") != std::string::npos;
      },
      20s))
      << dialog_text;
  EXPECT_THAT(dialog_text, HasSubstr("Installed to a custom location? Use Locate to find it."));
  save_screenshot(*page, "page-details-lookup-failed.png");
  ASSERT_TRUE(page->click_role_when_ready("button", "Close app details"));
  ASSERT_TRUE(eventually([&] { return !page->find_element(R"([role="dialog"])"); }, 10s));

  // Quennet is installed at 1.0.0 and 1.2.0 is out.
  auto menu = page->find_by_role("button", "Details of Quennet");
  ASSERT_TRUE(menu);
  ASSERT_TRUE(page->click(*menu));
  EXPECT_TRUE(eventually(
      [&] {
        auto dialog = page->find_by_role("dialog", "Quennet");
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
  // It pans in the active window only: the window opens without the focus here (no window manager).
  ASSERT_TRUE(desktop().focus_window("Tervalune Solmere Hub"));
  auto image_transform = [&] {
    return page->execute(R"(return document.querySelector('[data-testid="app-background-image"]').style.transform;)");
  };
  const auto first_transform = image_transform();
  EXPECT_TRUE(eventually([&] { return image_transform() != first_transform; }, 20s)) << first_transform;

  auto open_settings = [&] {
    auto settings = page->find_by_role("button", "Settings");
    return settings && page->click(*settings) &&
           eventually([&] { return page->find_by_role("dialog", "Settings").has_value(); }, 10s);
  };
  ASSERT_TRUE(open_settings());
  auto info = page->find_by_role("dialog", "Settings");
  EXPECT_TRUE(eventually([&] { return page->text(*info).find("Version: 0.5.2") != std::string::npos; }, 10s))
      << page->text(*info);

  ASSERT_TRUE(page->click_when_ready(R"(button[aria-pressed]:has(img[alt="Background option2"]))"));
  ASSERT_TRUE(page->click_when_ready("#background-animation"));
  EXPECT_TRUE(eventually([&] { return background()[1] == "false"; }, 30s));
  EXPECT_EQ(background(), nlohmann::json::array({"option2", "false", R"({"key":"option2","animated":false})"}));
  EXPECT_EQ(image_transform(), "");

  // Half a report, then the form and the drawer closed.
  ASSERT_TRUE(page->click_role_when_ready("button", "Report bug/feature"));
  ASSERT_TRUE(eventually([&] { return page->find_element("#title").has_value(); }, 10s));
  ASSERT_TRUE(page->type_when_ready("#title", "Half a thought"));
  auto typed_title = [&] { return page->execute("return document.querySelector('#title')?.value ?? null;"); };
  // Typing is checked on its own so that a keystroke lost by the driver is not taken for a lost draft.
  ASSERT_TRUE(eventually([&] { return typed_title() == "Half a thought"; }, 30s)) << typed_title();
  save_screenshot(*page, "page-feedback-form.png");
  ASSERT_TRUE(page->click_role_when_ready("button", "Dismiss", 30s, R"([role="dialog"])"));
  ASSERT_TRUE(eventually([&] { return !page->find_element("#title").has_value(); }, 10s));
  save_screenshot(*page, "page-settings.png");
  ASSERT_TRUE(page->click_role_when_ready("button", "Close settings"));
  ASSERT_TRUE(eventually([&] { return !page->find_by_role("dialog", "Settings").has_value(); }, 10s));

  ASSERT_TRUE(open_settings());
  EXPECT_EQ(page->attribute(*page->find_element(R"(button[aria-pressed="true"] img)"), "alt"), "Background option2");
  ASSERT_TRUE(page->click_role_when_ready("button", "Report bug/feature"));
  ASSERT_TRUE(eventually([&] { return page->find_element("#title").has_value(); }, 10s));
  EXPECT_EQ(typed_title(), "Half a thought");

  // A new page load restores the background choice.
  ASSERT_TRUE(page->refresh());
  ASSERT_TRUE(eventually([&] { return cards_settled(*page); }, 30s));
  EXPECT_EQ(background(), nlohmann::json::array({"option2", "false", R"({"key":"option2","animated":false})"}));
  save_screenshot(*page, "page-second-background.png");
}

// The drawer closes when let go far from its place, and while it slides in it stands far from
// it: a click on one of its controls then must still be a click. The slide is held with the
// drawer half out (as a loaded machine draws it) so that the click lands while it comes in.
TEST_F(Page, AClickInTheDrawerWhileItSlidesInKeepsItOpen) {
  auto page = start_page();
  ASSERT_TRUE(page->ok()) << page->failure();
  ASSERT_TRUE(eventually([&] { return cards_settled(*page); }, 30s));
  page->execute(R"(
    window.__heldAt = null;
    const hold = new MutationObserver(() => {
      const drawer = document.querySelector('[data-vaul-drawer]');
      if (!drawer) return;
      hold.disconnect();
      const slides = drawer.getAnimations();
      const offset = () => new DOMMatrix(getComputedStyle(drawer).transform).m41;
      const holdAt = (time) => slides.forEach((slide) => { slide.pause(); slide.currentTime = time; });
      // The slide eases out: find the moment it stands half its width out.
      let early = 0, late = Math.max(0, ...slides.map((slide) => slide.effect.getTiming().duration));
      for (let step = 0; step < 20; ++step) {
        const middle = (early + late) / 2;
        holdAt(middle);
        if (offset() > drawer.offsetWidth / 2) early = middle; else late = middle;
      }
      holdAt(early);
      window.__heldAt = [slides.length, offset(), drawer.offsetWidth];
    });
    hold.observe(document.body, {subtree: true, childList: true});)");
  auto settings = page->find_by_role("button", "Settings");
  ASSERT_TRUE(settings && page->click(*settings));
  nlohmann::json held;
  ASSERT_TRUE(eventually([&] { return (held = page->execute("return window.__heldAt;")).is_array(); }, 10s));
  ASSERT_GE(held[0].get<int>(), 1) << held;
  // Held over a quarter of its width out: a release there reads as a drag far enough to close.
  ASSERT_GT(held[1].get<double>(), held[2].get<double>() / 4) << held;

  auto report = page->find_by_role("button", "Report bug/feature");
  ASSERT_TRUE(report);
  ASSERT_TRUE(page->click(*report));
  page->execute("document.querySelector('[data-vaul-drawer]')?.getAnimations().forEach((slide) => slide.play());");

  EXPECT_TRUE(eventually([&] { return page->find_element("#title").has_value(); }, 10s));
  std::this_thread::sleep_for(1s);  // a closing drawer would be gone by now, and its form with it
  EXPECT_TRUE(page->find_element(R"([data-vaul-drawer][data-state="open"])").has_value());
  EXPECT_TRUE(page->find_element("#title").has_value());
}

TEST_F(Page, TheDrawerDraggedTowardsItsEdgeCloses) {
  auto page = start_page();
  ASSERT_TRUE(page->ok()) << page->failure();
  ASSERT_TRUE(eventually([&] { return cards_settled(*page); }, 30s));
  ASSERT_TRUE(page->click_role_when_ready("button", "Settings"));
  ASSERT_TRUE(eventually([&] { return page->find_by_role("dialog", "Settings").has_value(); }, 10s));
  // Once it stands in its place: a drag during the slide would start from wherever it is.
  ASSERT_TRUE(eventually(
      [&] {
        return page->execute(R"(const drawer = document.querySelector('[data-vaul-drawer]');
                                return drawer.getAnimations().length === 0 &&
                                       new DOMMatrix(getComputedStyle(drawer).transform).m41 === 0;)") == true;
      },
      10s));
  auto title = page->find_element("[data-vaul-drawer] [data-slot=drawer-title]");
  ASSERT_TRUE(title);
  ASSERT_TRUE(page->drag_by(*title, 150, 0)) << page->failure();
  EXPECT_TRUE(eventually([&] { return !page->find_by_role("dialog", "Settings").has_value(); }, 10s));
}

TEST_F(Page, EveryCardsTextStartsAtOneEdgeWithOrWithoutIcon) {
  auto page = start_page();
  ASSERT_TRUE(page->ok()) << page->failure();
  ASSERT_TRUE(eventually([&] { return cards_settled(*page); }, 30s));
  EXPECT_TRUE(eventually([&] { return page->execute("return [...document.images].every(i => i.complete);") == true; }, 10s));
  // SVG icons with their twins, PNG icons, and Orsel without any.
  const nlohmann::json names = {{"quennet", "Quennet"}, {"brassel", "Brassel"}, {"lumaro", "Lumaro"},
                                {"tessina", "Tessina"}, {"vrk", "Vrk"},         {"orsel", "Orsel"}};
  // Where each card's title and description start, from the card's left edge.
  const auto edges = page->execute(R"(
    const leftOf = (card, text) => {
      const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
      while (walker.nextNode()) {
        if (walker.currentNode.data !== text) continue;
        const range = document.createRange();
        range.selectNodeContents(walker.currentNode);
        return Math.round(range.getBoundingClientRect().left - card.getBoundingClientRect().left);
      }
      return null;
    };
    return Object.fromEntries([...document.querySelectorAll('[data-testid="app-card"]')].map((card) => {
      const name = arguments[0][card.dataset.appId];
      return [card.dataset.appId, [leftOf(card, name), leftOf(card, name + " from the stand-in.")]];
    }));)",
                                     nlohmann::json::array({names}));
  ASSERT_TRUE(edges.is_object() && edges.size() == names.size()) << edges;
  const auto& reference = edges["quennet"];
  ASSERT_TRUE(reference[0].is_number() && reference[1].is_number()) << edges;
  EXPECT_EQ(reference[0], reference[1]) << edges;
  for (const auto& [id, edge] : edges.items()) EXPECT_EQ(edge, reference) << id << ": " << edges;
  // The last cards, Orsel's among them, in the picture.
  page->execute("window.scrollTo(0, document.body.scrollHeight);");
  save_screenshot(*page, "page-card-text-edge.png");
}

TEST_F(Page, InstallPathTooltipBreaksOnlyAtSeparatorsAndCoversNoCaption) {
  // A home folder deep enough for the path to take more than one line of the tooltip, with
  // blanks and hyphens in it, at which it must not break either.
  const auto home = home_.path() / "Shared Workstation Accounts" / "tervalune-solmere-hub-tester";
  auto page = start_page({"lumaro"}, {}, home);
  ASSERT_TRUE(page->ok()) << page->failure();
  ASSERT_TRUE(eventually([&] { return cards_settled(*page); }, 30s));
  auto menu = page->find_by_role("button", "Details of Quennet");
  ASSERT_TRUE(menu);
  ASSERT_TRUE(page->click(*menu));
  ASSERT_TRUE(eventually([&] { return page->find_element_with_text(R"([role="dialog"] div)", "LATEST").has_value(); }, 20s));
  auto path_button = page->find_element(R"([role="dialog"] button[aria-label^="Installed path: "])");
  ASSERT_TRUE(path_button);
  const std::string path = page->attribute(*path_button, "aria-label").value_or("").substr(std::string("Installed path: ").size());
  ASSERT_THAT(path, HasSubstr("Shared Workstation Accounts"));
  ASSERT_TRUE(page->hover(*path_button));

  // The tooltip once placed: its box, the boxes of the two captions, its text as shown, and
  // the two characters on either side of each line break.
  nlohmann::json tooltip;
  ASSERT_TRUE(eventually(
      [&] {
        tooltip = page->execute(R"(
          const tip = document.querySelector('[data-slot="tooltip-content"]');
          const wrapper = tip?.closest('[data-radix-popper-content-wrapper]');
          if (!tip || !wrapper || wrapper.style.transform.includes('-200%')) return null;
          const box = (element) => {
            const r = element.getBoundingClientRect();
            return [r.left, r.top, r.right, r.bottom];
          };
          const captions = ['Latest', 'Path'].map((text) => {
            const caption = [...document.querySelectorAll('[role="dialog"] div')].find((d) => d.textContent === text && d.children.length === 0);
            return caption ? box(caption) : null;
          });
          // What a reader of the screen sees, not the copy kept for assistive technology.
          const shown = (node) => {
            const hidden = node.parentElement.closest('[role="tooltip"]');
            return hidden && hidden !== tip ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT;
          };
          const walker = document.createTreeWalker(tip, NodeFilter.SHOW_TEXT, {acceptNode: shown});
          let text = '';
          let lastTop = null;
          const breaks = [];
          while (walker.nextNode()) {
            const node = walker.currentNode;
            for (let i = 0; i < node.length; ++i) {
              const range = document.createRange();
              range.setStart(node, i);
              range.setEnd(node, i + 1);
              // A character that starts a line may also report an empty box at the end of
              // the line before: its own box is the last one with a width.
              const r = [...range.getClientRects()].filter((box) => box.width > 0).pop();
              if (!r) continue;
              if (lastTop !== null && r.top > lastTop + r.height / 2) breaks.push(text.slice(-1) + node.data[i]);
              lastTop = r.top;
              text += node.data[i];
            }
          }
          return {box: box(tip), captions, text, breaks};)");
        return tooltip.is_object();
      },
      10s));
  save_screenshot(*page, "page-details-path-tooltip.png");
  EXPECT_EQ(tooltip["text"], path);
  // The path does take more than one line, and each line ends at a separator.
  ASSERT_FALSE(tooltip["breaks"].empty()) << tooltip;
  for (const auto& at : tooltip["breaks"]) EXPECT_EQ(at.get<std::string>().front(), '/') << tooltip;
  const auto overlap = [](const nlohmann::json& a, const nlohmann::json& b) {
    return a[0].get<double>() < b[2].get<double>() && b[0].get<double>() < a[2].get<double>() &&
           a[1].get<double>() < b[3].get<double>() && b[1].get<double>() < a[3].get<double>();
  };
  for (const auto& caption : tooltip["captions"]) {
    ASSERT_TRUE(caption.is_array()) << tooltip;
    EXPECT_FALSE(overlap(tooltip["box"], caption)) << tooltip;
  }
}

TEST_F(Page, RightClickShowsNoBrowserMenuButTextFieldsKeepTheirs) {
  auto page = start_page();
  ASSERT_TRUE(page->ok()) << page->failure();
  ASSERT_TRUE(eventually([&] { return cards_settled(*page); }, 30s));
  const auto desktop = this->desktop();
  const auto window = desktop.find_window("Tervalune Solmere Hub");
  ASSERT_TRUE(window);
  // The page counts the context-menu events it sees, so that the test knows when a click
  // has been handled.
  page->execute("window.__contextMenus = 0; addEventListener('contextmenu', () => ++window.__contextMenus, true);");
  const auto centre_of = [&](const std::string& css, const std::string& text) -> std::optional<std::pair<int, int>> {
    auto at = page->execute(R"(
      const element = [...document.querySelectorAll(arguments[0])].find((e) => !arguments[1] || e.textContent === arguments[1]);
      if (!element) return null;
      const r = element.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];)",
                            nlohmann::json::array({css, text}));
    if (!at.is_array()) return std::nullopt;
    return std::pair(at[0].get<int>(), at[1].get<int>());
  };
  int clicks = 0;
  // Right-clicks at the element and waits until the page has handled the click. The web view
  // asks for its menu while it handles the click, before it runs any later script, so once a
  // later script has answered, a menu would be up.
  const auto right_click = [&](const std::string& css, const std::string& text = "") {
    auto at = centre_of(css, text);
    const int seen = ++clicks;
    return at && desktop.right_click(*window, at->first, at->second) &&
           eventually([&] { return page->execute("return window.__contextMenus;") == seen; }, 10s);
  };
  // The whole screen: the web view's own pictures leave out the toolkit's menus.
  const auto save_screen = [&](const std::string& name) {
    std::filesystem::create_directories(HUB_ARTIFACTS_DIR);
    EXPECT_TRUE(desktop.save_screen(std::filesystem::path(HUB_ARTIFACTS_DIR) / name));
  };

  ASSERT_TRUE(right_click(R"([data-app-id="brassel"] p)"));
  EXPECT_EQ(desktop.popups(), std::vector<std::string>{});
  save_screen("page-right-click.png");

  ASSERT_TRUE(page->click_role_when_ready("button", "Settings"));
  ASSERT_TRUE(page->click_role_when_ready("button", "Report bug/feature"));
  ASSERT_TRUE(eventually([&] { return page->find_element("#title").has_value(); }, 10s));
  ASSERT_TRUE(right_click(R"([role="dialog"] label)", "Title"));
  EXPECT_EQ(desktop.popups(), std::vector<std::string>{});

  // A text field keeps its editing menu: the same check sees that one.
  ASSERT_TRUE(right_click("#title"));
  // The toolkit opens the menu window on its own time; on a loaded machine that takes a while.
  EXPECT_TRUE(eventually([&] { return !desktop.popups().empty(); }, 30s));
  save_screen("page-right-click-text-field.png");
  desktop.run({"key", "Escape"});
  EXPECT_TRUE(eventually([&] { return desktop.popups().empty(); }, 10s));
}

}  // namespace
