// Long names and long error texts in the real window: a display name wider than a card's
// first line, and the error of a release document that cannot be reached, whose URL is longer
// than a line of the details dialog and of the error banners. Nothing may run past its card,
// dialog or banner, no text may lie under a control, and a wrapped URL breaks only after one
// of its separators.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using testing::IsEmpty;

constexpr const char* kUnreachableName = "Quennet Professional Studio Suite Ultimate Edition";
constexpr const char* kInstalledName = "Brassel Enterprise Collaboration Workspace Deluxe";
// Nothing listens on port 1 of the loopback interface: the connection is refused at once, as
// when the network is unreachable, and the error names the whole address. No blank or hyphen
// in it: a line can break inside it only where the page lets it.
constexpr const char* kUnreachableRelease =
    "https://localhost:1/software/quennet/updater/latest.json?channel=stable&target=darwin&arch=x86_64";

// Everything that shows inside the element `arguments[0]`, checked against its box: each text
// line and each element, as far as the elements around it let it show, must lie inside it, and
// no text may lie under a control (a button or a badge) that does not hold it. Gives one line
// per fault, none when all is well.
constexpr const char* kLayoutFaults = R"(
  const root = document.querySelector(arguments[0]);
  if (!root) return ['nothing matches ' + arguments[0]];
  const slack = 0.5;
  const boxOf = (r) => ({l: r.left, t: r.top, r: r.right, b: r.bottom});
  const inside = (a, b) => a.l >= b.l - slack && a.t >= b.t - slack && a.r <= b.r + slack && a.b <= b.b + slack;
  const overlaps = (a, b) => a.l < b.r - slack && b.l < a.r - slack && a.t < b.b - slack && b.t < a.b - slack;
  const round = (b) => [b.l, b.t, b.r, b.b].map(Math.round).join(',');
  const hidden = (element) => {
    for (let e = element; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.display === 'none' || style.visibility === 'hidden' || style.opacity === '0' ||
          style.clip === 'rect(0px, 0px, 0px, 0px)') return true;
      if (e === root) break;
    }
    return false;
  };
  // The part of a box that shows: cut by every element from `from` up to (not including) the
  // root that clips what overflows it. A box the root itself would have to cut is a fault.
  const shown = (box, from) => {
    let b = {...box};
    for (let e = from; e && e !== root; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const c = boxOf(e.getBoundingClientRect());
      b = {l: Math.max(b.l, c.l), t: Math.max(b.t, c.t), r: Math.min(b.r, c.r), b: Math.min(b.b, c.b)};
    }
    return b.r - b.l > slack && b.b - b.t > slack ? b : null;
  };
  const rootBox = boxOf(root.getBoundingClientRect());
  const texts = [], faults = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) {
    const node = walker.currentNode;
    if (node.nodeType === Node.TEXT_NODE) {
      if (!node.data.trim() || hidden(node.parentElement)) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const line of range.getClientRects()) {
        const box = shown(boxOf(line), node.parentElement);
        if (box) texts.push({node, box});
        if (box && !inside(box, rootBox))
          faults.push(`text "${node.data.slice(0, 40)}" at ${round(box)} runs past ${round(rootBox)}`);
      }
    } else if (!hidden(node)) {
      const r = node.getBoundingClientRect();
      if (r.width < 2 || r.height < 2) continue;  // a box kept for assistive technology only
      const box = shown(boxOf(r), node.parentElement);
      if (box && !inside(box, rootBox))
        faults.push(`${node.tagName.toLowerCase()} "${(node.textContent || '').slice(0, 40)}" at ${round(box)} runs past ${round(rootBox)}`);
    }
  }
  const controls = [...root.querySelectorAll('button, [data-slot="badge"]')].filter((c) => !hidden(c));
  for (const {node, box} of texts)
    for (const control of controls)
      if (!control.contains(node) && overlaps(box, boxOf(control.getBoundingClientRect())))
        faults.push(`text "${node.data.slice(0, 40)}" lies under "${control.getAttribute('aria-label') || control.textContent}"`);
  return faults;)";

// The line breaks inside the element `arguments[0]`'s text as a reader sees them: for each, the
// character that ends a line and the one that starts the next.
constexpr const char* kLineBreaks = R"(
  const root = document.querySelector(arguments[0]);
  if (!root) return null;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let text = '', lastTop = null;
  const breaks = [];
  while (walker.nextNode()) {
    const node = walker.currentNode;
    for (let i = 0; i < node.length; ++i) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      // A character that starts a line may also report an empty box at the end of the line
      // before: its own box is the last one with a width.
      const r = [...range.getClientRects()].filter((box) => box.width > 0).pop();
      if (!r) {  // a blank that ends a line takes no room there
        text += node.data[i];
        continue;
      }
      if (lastTop !== null && r.top > lastTop + r.height / 2) breaks.push(text.slice(-1) + node.data[i]);
      lastTop = r.top;
      text += node.data[i];
    }
  }
  return {text, breaks};)";

class PageLongTexts : public test_support::VendorDriverTest {
 protected:
  void SetUp() override {
    VendorDriverTest::SetUp();
    if (HasFatalFailure()) return;
    // Brassel: installed at 1.0.0 with 1.2.0 out, so its card shows the update badge and both
    // of its buttons, the widest set a card has.
    const test_support::SampleBundle brassel{
        .name = "Brassel", .bundle_id = "com.tervalune.brassel", .executable = "brassel"};
    auto release = test_support::sample_release(artifacts_.path(), "brassel", brassel, "1.2.0");
    release.display_name = kInstalledName;
    const auto published = test_support::publish_release(*vendor_, release);
    test_support::write_sample_bundle(home_.path() / "Applications", brassel);
    // Quennet: not installed, so its card shows the download button, and its release document
    // lies where nothing answers.
    const std::string key = vendor_->signing_key().public_key_base64();
    const json catalogue = {
        {"apps",
         {app("quennet", kUnreachableName, kUnreachableRelease, key, "/icons/quennet.svg", false),
          app("brassel", kInstalledName, vendor_->url(published.release_path), key, "/icons/brassel.svg", true)}}};
    vendor_->set_response(vendor_standin::Vendor::kCataloguePath,
                          {.body = catalogue.dump(), .content_type = "application/json"});
  }

  static json app(const std::string& id, const std::string& name, const std::string& release, const std::string& key,
                  const std::string& icon, bool early_access) {
    std::string bundle = name.substr(0, name.find(' '));
    return {{"id", id},
            {"display_name", name},
            {"description", bundle + " from the stand-in, with a name longer than its card."},
            {"updater_latest_json_url", release},
            {"updater_pubkey", key},
            {"icon", icon},
            {"coming_soon", false},
            {"early_access", early_access},
            {"detection", {{"macos", bundle}}}};
  }

  void start_page() {
    page_ = start(test_support::hub_executable(), {}, "warn", vendor_->environment());
    ASSERT_TRUE(page_->ok()) << page_->failure();
    ASSERT_TRUE(page_statuses_loaded(*page_)) << test_support::read_file(driver_output());
  }

  json layout_faults(const std::string& css) { return page_->execute(kLayoutFaults, json::array({css})); }
  json line_breaks(const std::string& css) { return page_->execute(kLineBreaks, json::array({css})); }

  // Whether nothing on the page is on its way anywhere (the dialog zooms in): only the
  // endless animations may still run.
  bool still() {
    return page_->execute(R"(return document.getAnimations().every((a) => a.playState !== 'running' ||
                                     a.effect.getTiming().iterations === Infinity);)") == true;
  }

  // Marks the details dialog's paragraph that says the latest version could not be checked,
  // so that it can be named by a selector; false while there is none.
  bool mark_lookup_failure() {
    return page_->execute(R"(const p = [...document.querySelectorAll('[role="dialog"] p')]
                                 .find((p) => p.textContent.startsWith('Failed to check latest version: '));
                             if (p) p.dataset.probe = 'lookup-failure';
                             return !!p;)") == true;
  }

  // Waits out the fades and the next paint first: a picture taken at once can show the page
  // as it was before the last change.
  void save_screenshot(const std::string& name) {
    std::this_thread::sleep_for(700ms);
    fs::create_directories(HUB_ARTIFACTS_DIR);
    std::ofstream(std::string(HUB_ARTIFACTS_DIR) + "/" + name, std::ios::binary) << page_->screenshot_png();
  }

  // Every break of a wrapped text lies at a blank or after one of an address's separators.
  static void expect_breaks_only_at_separators(const json& found) {
    ASSERT_TRUE(found.is_object()) << found;
    for (const auto& at : found["breaks"]) {
      const std::string pair = at.get<std::string>();
      EXPECT_NE(std::string(" /.?&").find(pair.front()), std::string::npos)
          << "a line ends with \"" << pair.front() << "\" before \"" << pair.substr(1) << "\" in: " << found["text"];
    }
  }

  std::unique_ptr<WebDriverSession> page_;
};

TEST_F(PageLongTexts, ALongNameEndsBeforeTheCardsButtonsAndStaysReachable) {
  start_page();
  ASSERT_TRUE(eventually(
      [&] {
        return page_->find_element(R"([data-app-id="brassel"] [data-slot="badge"][data-variant="primary"])")
            .has_value();
      },
      30s))
      << "Brassel's card shows no update badge";
  ASSERT_TRUE(
      eventually([&] { return page_->execute("return [...document.images].every(i => i.complete);") == true; }, 10s));
  save_screenshot("page-long-name-cards.png");

  for (const char* id : {"quennet", "brassel"}) {
    const std::string card = std::string(R"([data-testid="app-card"][data-app-id=")") + id + R"("])";
    EXPECT_THAT(layout_faults(card), IsEmpty()) << id;
  }
  // The whole name stays at hand where the card cuts it short.
  for (const auto& [id, name] : {std::pair{"quennet", kUnreachableName}, std::pair{"brassel", kInstalledName}}) {
    EXPECT_EQ(
        page_->execute(
            R"(return document.querySelector(`[data-app-id="${arguments[0]}"] [title="${arguments[1]}"]`)?.textContent ?? null;)",
            json::array({id, name})),
        name)
        << id;
  }
}

TEST_F(PageLongTexts, AnUnreachableReleaseStaysInsideTheDialogAndTheBanners) {
  start_page();
  ASSERT_TRUE(page_->click_role_when_ready("button", std::string("Download ") + kUnreachableName));
  const std::string dialog = R"([role="dialog"])";
  const std::string failure = R"([role="dialog"] [data-probe="lookup-failure"])";
  ASSERT_TRUE(eventually([&] { return mark_lookup_failure() && still(); }, 30s))
      << page_->execute("return document.querySelector('[role=\"dialog\"]')?.textContent ?? null;");
  const json error = line_breaks(failure);
  ASSERT_TRUE(error.is_object()) << error;
  ASSERT_THAT(error["text"].get<std::string>(), HasSubstr(kUnreachableRelease));
  save_screenshot("page-long-error-dialog.png");

  EXPECT_THAT(layout_faults(dialog), IsEmpty());
  // The dialog itself within the window.
  EXPECT_EQ(page_->execute(R"(const r = document.querySelector('[role="dialog"]').getBoundingClientRect();
                              return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;)"),
            true);
  ASSERT_FALSE(error["breaks"].empty()) << "the error takes one line: " << error;
  expect_breaks_only_at_separators(error);

  // The install fails on the same address: both banners show it.
  ASSERT_TRUE(page_->click_role_when_ready("button", "Install", 30s, dialog));
  const std::string general = R"([data-testid="general-error"])", install = R"([data-testid="install-error"])";
  ASSERT_TRUE(eventually(
      [&] { return page_->find_element(general).has_value() && page_->find_element(install).has_value(); }, 30s));
  // The general banner clears itself after ten seconds: everything about it is read at once,
  // under the dialog, and the picture taken once the dialog is closed.
  const json general_breaks = line_breaks(general);
  const json general_faults = layout_faults(general), install_faults = layout_faults(install);
  const json install_breaks = line_breaks(install);
  ASSERT_TRUE(page_->click_role_when_ready("button", "Close app details"));
  ASSERT_TRUE(eventually([&] { return !page_->find_element(dialog).has_value(); }, 10s));
  save_screenshot("page-long-error-banners.png");

  ASSERT_TRUE(general_breaks.is_object()) << general_breaks;
  EXPECT_THAT(general_breaks["text"].get<std::string>(), HasSubstr(kUnreachableRelease));
  ASSERT_FALSE(general_breaks["breaks"].empty()) << general_breaks;
  expect_breaks_only_at_separators(general_breaks);
  expect_breaks_only_at_separators(install_breaks);
  EXPECT_THAT(general_faults, IsEmpty());
  EXPECT_THAT(install_faults, IsEmpty());
  for (const auto& banner : {general, install}) {
    EXPECT_EQ(page_->execute(R"(const r = document.querySelector(arguments[0]).getBoundingClientRect();
                                return r.left >= 0 && r.right <= innerWidth;)",
                             json::array({banner})),
              true)
        << banner;
  }
}

}  // namespace
