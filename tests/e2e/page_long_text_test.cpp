// Long names, descriptions and error texts in the real window: a display name wider than a
// card's first line, descriptions longer than a card holds or with a word longer than a line,
// and the error of a release document that cannot be reached, whose URL is longer than a line
// of the details dialog and of the error banners. Nothing may run past its card, dialog or
// banner, no text may lie under a control, and a wrapped URL breaks only after one of its
// separators.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files.hpp"
#include "hub_fixture.hpp"
#include "sample_bundle.hpp"
#include "vendor_driver_fixture.hpp"
#include "x_window.hpp"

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

// The lines of the text `arguments[1]` inside the element `arguments[0]` (held by an element
// whose whole text it is), against the part of it that shows: the text's own element and those
// around it up to the root cut off what overflows them. Each line is whole (it shows entirely),
// cut (it shows in part) or hidden. `room` is the height from the text's top to the root's
// content bottom, and `lineHeight` the text's line height.
constexpr const char* kTextLines = R"(
  const root = document.querySelector(arguments[0]);
  // Not the copy kept for assistive technology, in a box of one pixel.
  const holder = root && [...root.querySelectorAll('*')].find((e) => e.textContent === arguments[1] &&
                                                                   [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE) &&
                                                                   e.getBoundingClientRect().width > 2);
  if (!holder) return null;
  const slack = 0.5;
  let clip = {l: -Infinity, t: -Infinity, r: Infinity, b: Infinity};
  for (let e = holder; e && e !== root; e = e.parentElement) {
    const style = getComputedStyle(e);
    if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
    const c = e.getBoundingClientRect();
    clip = {l: Math.max(clip.l, c.left), t: Math.max(clip.t, c.top), r: Math.min(clip.r, c.right), b: Math.min(clip.b, c.bottom)};
  }
  const range = document.createRange();
  range.selectNodeContents(holder);
  let whole = 0, cut = 0, hidden = 0;
  for (const line of range.getClientRects()) {
    if (line.width === 0 || line.height === 0) continue;
    const shows = line.left < clip.r - slack && line.right > clip.l + slack && line.top < clip.b - slack && line.bottom > clip.t + slack;
    const inside = line.left >= clip.l - slack && line.right <= clip.r + slack && line.top >= clip.t - slack && line.bottom <= clip.b + slack;
    if (inside) ++whole; else if (shows) ++cut; else ++hidden;
  }
  const rootStyle = getComputedStyle(root);
  const contentBottom = root.getBoundingClientRect().bottom - parseFloat(rootStyle.paddingBottom) - parseFloat(rootStyle.borderBottomWidth);
  return {whole, cut, hidden, room: contentBottom - holder.getBoundingClientRect().top,
          lineHeight: parseFloat(getComputedStyle(holder).lineHeight)};)";

// The window against the stand-in's catalogue, and the looks at its texts that every test here
// takes.
class PageTexts : public test_support::VendorDriverTest {
 protected:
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

  bool images_loaded() { return page_->execute("return [...document.images].every(i => i.complete);") == true; }

  // Waits until nothing is on its way and the page has drawn a frame after that: a picture
  // taken at once can show the page as it was before the last change. A page that never stands
  // still is pictured as it stands after the wait's limit.
  void save_screenshot(const std::string& name) {
    (void)eventually([&] { return still(); }, 20s);
    (void)page_->execute_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    fs::create_directories(HUB_ARTIFACTS_DIR);
    std::ofstream(std::string(HUB_ARTIFACTS_DIR) + "/" + name, std::ios::binary) << page_->screenshot_png();
  }

  std::unique_ptr<WebDriverSession> page_;
};

class PageLongTexts : public PageTexts {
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

  // Marks the details dialog's paragraph that says the latest version could not be checked,
  // so that it can be named by a selector; false while there is none.
  bool mark_lookup_failure() {
    return page_->execute(R"(const p = [...document.querySelectorAll('[role="dialog"] p')]
                                 .find((p) => p.textContent.startsWith('Failed to check latest version: '));
                             if (p) p.dataset.probe = 'lookup-failure';
                             return !!p;)") == true;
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
  ASSERT_TRUE(eventually([&] { return images_loaded(); }, 10s));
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

// Descriptions as the vendor may write them. One of about 600 characters, more than a card
// holds under a name of one line or of two, and one with a word of 90 letters, wider than a
// card and the dialog; a short one as the catalogue has them today.
constexpr const char* kLongDescription =
    "Lumaro charts the stars over any place on the globe, hour by hour, and names every one of them that "
    "can be seen with the eye alone or with a small telescope. It follows the planets through the year, "
    "warns of eclipses, meteor showers and bright passes of the space station, and keeps a log of what you "
    "have observed, with notes, sketches and the sky's conditions at the time. Plans for a night out can be "
    "shared with friends, printed as a chart for the field, or sent to a mount that points itself. Everything "
    "works without a network once the catalogues have been fetched, which takes a few minutes.";
constexpr const char* kLongWord = "PneumonoultramicroscopicsilicovolcanoconiosisPneumonoultramicroscopicsilicovolcanoconiosis";
constexpr const char* kTwoLineName = "Tessina Professional Studio Suite Ultimate Edition";
const std::string kLongWordDescription = std::string("Brassel keeps its ") + kLongWord + " in line.";
// About 4,000 characters with long words among them: far more than the window's height holds
// in the details dialog.
const std::string kVeryLongDescription = [] {
  std::string text = "Orvella begins its description here, at the first line of the dialog.";
  for (int part = 1; part <= 21; ++part)
    text += (part == 11 ? std::string(" ") + kLongWord + "." : std::string()) + " Part " + std::to_string(part) +
            " of the guide: the Observatoriumsfernrohrsteuerungsprogramm follows the sky, the "
            "Himmelskoerperbahnberechnungswerkzeug plots each orbit, and the log keeps your notes.";
  return text + " The description ends here, at its very last line.";
}();
constexpr const char* kShortDescription = "A sample application.";

class PageLongDescriptions : public PageTexts {
 protected:
  struct Entry {
    std::string id, name, description, icon;
    bool early_access = false;
  };

  // Lumaro's long description under a name of one line, Tessina's under one of two, Brassel's
  // long word under its name and the early-access badge, and Quennet as the catalogue is today.
  static std::vector<Entry> entries() {
    return {{"quennet", "Quennet", kShortDescription, "/icons/quennet.svg"},
            {"lumaro", "Lumaro", kLongDescription, "/icons/lumaro.svg"},
            {"brassel", "Brassel", kLongWordDescription, "/icons/brassel.svg", true},
            {"tessina", kTwoLineName, kLongDescription, "/icons/tessina.png"},
            {"orvella", "Orvella", kVeryLongDescription, "/icons/quennet.svg"}};
  }

  void SetUp() override {
    PageTexts::SetUp();
    if (HasFatalFailure()) return;
    for (const auto& entry : entries()) {
      const std::string bundle = entry.name.substr(0, entry.name.find(' '));
      auto published = vendor_->publish_app({.id = entry.id,
                                             .display_name = entry.name,
                                             .bundle_name = bundle,
                                             .version = "1.2.0",
                                             .artifact = vendor_standin::RawBytes{"never installed here"},
                                             .description = entry.description,
                                             .early_access = entry.early_access,
                                             .icon = entry.icon});
      ASSERT_TRUE(published) << published.error();
    }
  }

  static std::string card(const std::string& id) { return R"([data-testid="app-card"][data-app-id=")" + id + R"("])"; }

  json text_lines(const std::string& root, const std::string& text) {
    return page_->execute(kTextLines, json::array({root, text}));
  }

  // The background's pan switched off, so that a picture of the window holds still.
  void start_page_still() {
    start_page();
    if (HasFatalFailure()) return;
    page_->execute(R"(localStorage.setItem("tervalune-app-background", '{"key":"default","animated":false}');)");
    ASSERT_TRUE(page_->refresh());
    ASSERT_TRUE(page_statuses_loaded(*page_));
    ASSERT_TRUE(eventually(
        [&] { return page_->execute("return document.querySelector('[data-animated]')?.dataset.animated;") == "false"; },
        10s));
  }

  // The window given the keys (as a user's click would), then the details dialog of `name`
  // opened and come to rest.
  void open_dialog_for_the_keys(const std::string& name) {
    ASSERT_TRUE(desktop().focus_window("Tervalune Solmere Hub"));
    ASSERT_TRUE(eventually([&] { return page_->execute("return document.hasFocus();") == true; }, 10s));
    ASSERT_TRUE(page_->click_role_when_ready("button", "Download " + name, 30s));
    ASSERT_TRUE(eventually([&] { return page_->find_element(R"([role="dialog"])").has_value() && still(); }, 30s));
  }

  // The window's pixels as they are now.
  std::optional<test_support::Picture> window_picture(test_support::XConnection& x) {
    const auto windows = x.viewable_windows("Tervalune Solmere Hub");
    if (windows.size() != 1) return std::nullopt;
    return x.picture(windows.front());
  }

  // The pixels of the page's box `box` ([left, top, right, bottom] in page pixels) that differ
  // between two pictures of the window.
  static std::size_t differing_pixels(const test_support::Picture& a, const test_support::Picture& b, const json& box) {
    const int left = int(box[0].get<double>()), top = int(box[1].get<double>());
    const int right = std::min(a.width, int(box[2].get<double>())), bottom = std::min(a.height, int(box[3].get<double>()));
    std::size_t differing = 0;
    for (int y = std::max(0, top); y < bottom; ++y)
      for (int x = std::max(0, left); x < right; ++x) {
        const std::size_t at = (std::size_t(y) * std::size_t(a.width) + std::size_t(x)) * 3;
        differing += a.rgb[at] != b.rgb[at] || a.rgb[at + 1] != b.rgb[at + 1] || a.rgb[at + 2] != b.rgb[at + 2];
      }
    return differing;
  }
};

TEST_F(PageLongDescriptions, ACardShowsTheWholeLinesItHasRoomForAndAShortDescriptionAsBefore) {
  start_page_still();
  ASSERT_TRUE(eventually([&] { return images_loaded() && still(); }, 10s));
  save_screenshot("page-long-description-cards.png");

  for (const auto& [id, description] : {std::pair<std::string, std::string>{"lumaro", kLongDescription},
                                        {"tessina", kLongDescription},
                                        {"brassel", kLongWordDescription}}) {
    EXPECT_THAT(layout_faults(card(id)), IsEmpty()) << id;
    // As many lines as the card has room for below the name, each shown whole: the last one
    // ends in the ellipsis.
    const json lines = text_lines(card(id), description);
    ASSERT_TRUE(lines.is_object()) << id << ": no description shown";
    const int fit = int((lines["room"].get<double>() + 0.5) / lines["lineHeight"].get<double>());
    EXPECT_EQ(lines["whole"], fit) << id << ": " << lines;
    EXPECT_EQ(lines["cut"], 0) << id << ": " << lines;
  }
  // The long description takes four lines under a name of one line, two under one of two.
  EXPECT_EQ(text_lines(card("lumaro"), kLongDescription)["whole"], 4);
  EXPECT_EQ(text_lines(card("tessina"), kLongDescription)["whole"], 2);

  // A description that fits is drawn as it was before the cards cut descriptions short: the
  // card's pixels against those with a twin of the paragraph as it was then (a block of its
  // width, in white, with nothing around it) in its place. The twin is first drawn in another
  // colour, so that the pictures are known to be of frames drawn after the change.
  const std::string quennet = card("quennet");
  ASSERT_EQ(text_lines(quennet, kShortDescription)["whole"], 1);
  EXPECT_EQ(text_lines(quennet, kShortDescription)["hidden"], 0);
  auto x = test_support::XConnection::open(xvfb_->display());
  ASSERT_TRUE(x) << x.error();
  const auto now = window_picture(**x);
  ASSERT_TRUE(now);
  ASSERT_EQ(page_->execute("return [innerWidth, innerHeight];"), json::array({now->width, now->height}))
      << "the page does not fill the window: its pixels cannot be found by their page position";
  const json box = page_->execute(
      R"(const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom];)",
      json::array({quennet}));
  ASSERT_TRUE(box.is_array()) << box;
  ASSERT_EQ(page_->execute(R"(
      const card = document.querySelector(arguments[0]);
      const paragraph = [...card.querySelectorAll('p')].find((p) => p.textContent === arguments[1]);
      const twin = document.createElement('p');
      twin.className = 'w-70 max-w-full text-white';
      twin.textContent = paragraph.textContent;
      twin.style.color = 'red';
      twin.id = 'description-as-before';
      const column = paragraph.closest('.flex-col.flex-1');
      [...column.children].at(-1).style.display = 'none';
      column.append(twin);
      return true;)",
                           json::array({quennet, kShortDescription})),
            true);
  std::optional<test_support::Picture> before;
  ASSERT_TRUE(eventually(
      [&] {
        before = window_picture(**x);
        return before && differing_pixels(*now, *before, box) > 0;
      },
      10s))
      << "the twin never showed";
  page_->execute("document.getElementById('description-as-before').style.color = '';");
  std::size_t differing = 0;
  const bool same = eventually(
      [&] {
        before = window_picture(**x);
        differing = before ? differing_pixels(*now, *before, box) : 1;
        return differing == 0;
      },
      10s);
  if (!same) {
    fs::create_directories(HUB_ARTIFACTS_DIR);
    now->save_png(fs::path(HUB_ARTIFACTS_DIR) / "page-short-description-now.png");
    before->save_png(fs::path(HUB_ARTIFACTS_DIR) / "page-short-description-before.png");
  }
  EXPECT_TRUE(same) << differing << " pixels of Quennet's card differ from the paragraph as it was drawn before";
}

TEST_F(PageLongDescriptions, TheDialogShowsTheWholeDescriptionWrappedInsideIt) {
  start_page();
  const std::string dialog = R"([role="dialog"])";
  for (const auto& [name, description, picture] :
       {std::tuple<std::string, std::string, std::string>{"Lumaro", kLongDescription, "page-long-description-dialog.png"},
        {"Brassel", kLongWordDescription, "page-long-word-dialog.png"}}) {
    ASSERT_TRUE(page_->click_role_when_ready("button", "Download " + name, 30s)) << name;
    ASSERT_TRUE(eventually([&] { return page_->find_element(dialog).has_value() && still(); }, 30s)) << name;
    save_screenshot(picture);
    EXPECT_THAT(layout_faults(dialog), IsEmpty()) << name;
    // Every line shows, whole, inside the dialog, and the dialog inside the window.
    const json lines = text_lines(dialog, description);
    ASSERT_TRUE(lines.is_object()) << name << ": no description shown";
    EXPECT_GT(lines["whole"].get<int>(), 1) << name << ": " << lines;
    EXPECT_EQ(lines["cut"], 0) << name << ": " << lines;
    EXPECT_EQ(lines["hidden"], 0) << name << ": " << lines;
    EXPECT_EQ(page_->execute(R"(const r = document.querySelector('[role="dialog"]').getBoundingClientRect();
                                return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;)"),
              true)
        << name;
    ASSERT_TRUE(page_->click_role_when_ready("button", "Close app details"));
    ASSERT_TRUE(eventually([&] { return !page_->find_element(dialog).has_value(); }, 10s)) << name;
  }
}

// Where the text of the paragraph inside `arguments[0]` whose whole text is `arguments[1]`
// shows, once its first line (`arguments[2]` is 'first') or its last ('last') has been
// scrolled into view as far as the boxes around it can scroll: the line's box, whether it lies
// inside the dialog's box and the window, and whether the page at the line's middle is the
// paragraph itself (nothing lies over it).
constexpr const char* kLineInView = R"(
  const root = document.querySelector(arguments[0]);
  // Not the copy kept for assistive technology, in a box of one pixel.
  const holder = root && [...root.querySelectorAll('p')].find((p) => p.textContent === arguments[1] &&
                                                                   p.getBoundingClientRect().width > 2);
  if (!holder) return null;
  holder.scrollIntoView({block: arguments[2] === 'first' ? 'start' : 'end', inline: 'nearest'});
  const range = document.createRange();
  range.selectNodeContents(holder);
  const lines = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
  const line = arguments[2] === 'first' ? lines[0] : lines.at(-1);
  const box = root.getBoundingClientRect(), slack = 0.5;
  const inDialog = line.left >= box.left - slack && line.top >= box.top - slack && line.right <= box.right + slack &&
                   line.bottom <= box.bottom + slack;
  const inWindow = line.left >= 0 && line.top >= 0 && line.right <= innerWidth && line.bottom <= innerHeight;
  const at = document.elementFromPoint((line.left + line.right) / 2, (line.top + line.bottom) / 2);
  return {line: [line.left, line.top, line.right, line.bottom].map(Math.round), inDialog, inWindow,
          hit: at === holder};)";

// The focused element: its name, whether it lies whole inside the dialog `arguments[0]` with
// room for its focus ring (which reaches 4 pixels past its box) and inside the window, and
// whether the page at its middle is the element itself or something in it.
constexpr const char* kFocusedInView = R"(
  const root = document.querySelector(arguments[0]);
  const focused = document.activeElement;
  if (!root || !focused || !root.contains(focused)) return {name: null};
  const r = focused.getBoundingClientRect(), box = root.getBoundingClientRect(), ring = 4;
  const at = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  return {name: focused.getAttribute('aria-label') || focused.textContent.trim(),
          box: [r.left, r.top, r.right, r.bottom].map(Math.round),
          inDialog: r.left - ring >= box.left && r.top - ring >= box.top && r.right + ring <= box.right &&
                    r.bottom + ring <= box.bottom,
          inWindow: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
          hit: !!at && focused.contains(at)};)";

// A dialog whose description fits is drawn as it was before the dialog could scroll: the window's
// pixels, with the keys' focus ring on the Install button, against those with the card's
// scrolling taken off. The card is first drawn with an outline, so that the pictures are known
// to be of frames drawn after the change.
TEST_F(PageLongDescriptions, ADialogWhoseDescriptionFitsIsDrawnAsBefore) {
  start_page_still();
  open_dialog_for_the_keys("Lumaro");
  if (HasFatalFailure()) return;
  page_->execute(R"(document.querySelector('[role="dialog"] [aria-label="Close app details"]').focus();)");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(desktop().run({"key", "--clearmodifiers", "Tab"}));
  ASSERT_TRUE(eventually(
      [&] {
        return page_->execute(R"(const e = document.activeElement;
                                 return e.textContent.trim() === 'Install' && e.matches(':focus-visible');)") == true &&
               still();
      },
      10s));
  ASSERT_EQ(page_->execute(R"(const card = document.querySelector('[role="dialog"] [data-slot="card"]');
                              return card.scrollHeight <= card.clientHeight;)"),
            true)
      << "Lumaro's description does not fit";

  // A picture surely drawn after `style` was given to the card: the card is outlined in red
  // first, and the outline taken off together with the change.
  auto x = test_support::XConnection::open(xvfb_->display());
  ASSERT_TRUE(x) << x.error();
  const json edge = page_->execute(R"(const r = document.querySelector('[role="dialog"] [data-slot="card"]').getBoundingClientRect();
                                      return [Math.round(r.left) - 2, Math.round((r.top + r.bottom) / 2)];)");
  ASSERT_TRUE(edge.is_array()) << edge;
  const auto red_at_edge = [&](const test_support::Picture& picture) {
    const std::size_t at = (std::size_t(edge[1].get<int>()) * std::size_t(picture.width) + std::size_t(edge[0].get<int>())) * 3;
    return picture.rgb[at] == 255 && picture.rgb[at + 1] == 0 && picture.rgb[at + 2] == 0;
  };
  const auto picture_with = [&](const json& style) -> std::optional<test_support::Picture> {
    std::optional<test_support::Picture> picture;
    page_->execute(R"(document.querySelector('[role="dialog"] [data-slot="card"]').style.outline = '3px solid red';)");
    if (!eventually([&] { return (picture = window_picture(**x)) && red_at_edge(*picture); }, 10s)) return std::nullopt;
    page_->execute(R"(Object.assign(document.querySelector('[role="dialog"] [data-slot="card"]').style, {outline: ''}, arguments[0]);)",
                   json::array({style}));
    if (!eventually([&] { return (picture = window_picture(**x)) && !red_at_edge(*picture); }, 10s)) return std::nullopt;
    return picture;
  };
  const auto now = picture_with(json::object());
  ASSERT_TRUE(now) << "the outline never showed or never went";
  const auto before = picture_with({{"overflowY", "visible"}, {"maxHeight", "none"}});
  ASSERT_TRUE(before) << "the outline never showed or never went";
  const std::size_t differing = differing_pixels(*now, *before, json::array({0, 0, now->width, now->height}));
  if (differing != 0) {
    fs::create_directories(HUB_ARTIFACTS_DIR);
    now->save_png(fs::path(HUB_ARTIFACTS_DIR) / "page-fitting-dialog-now.png");
    before->save_png(fs::path(HUB_ARTIFACTS_DIR) / "page-fitting-dialog-before.png");
  }
  EXPECT_EQ(differing, 0u) << "pixels of the window differ from the dialog as it was drawn before";
}

// A description taller than the window: the dialog stays inside the window and scrolls inside
// itself, so that the whole description can be read and the keys reach every control, each
// brought into view when it takes the focus.
TEST_F(PageLongDescriptions, TheDialogOfADescriptionTallerThanTheWindowScrollsInsideIt) {
  start_page();
  const std::string dialog = R"([role="dialog"])";
  open_dialog_for_the_keys("Orvella");
  if (HasFatalFailure()) return;
  save_screenshot("page-very-long-description-dialog.png");

  EXPECT_EQ(page_->execute(R"(const r = document.querySelector('[role="dialog"]').getBoundingClientRect();
                              return [r.left >= 0, r.top >= 0, r.right <= innerWidth, r.bottom <= innerHeight];)"),
            json::array({true, true, true, true}))
      << page_->execute(R"(const r = document.querySelector('[role="dialog"]').getBoundingClientRect();
                           return [r.left, r.top, r.right, r.bottom, innerWidth, innerHeight];)");
  for (const char* which : {"first", "last"}) {
    const json seen = page_->execute(kLineInView, json::array({dialog, kVeryLongDescription, which}));
    ASSERT_TRUE(seen.is_object()) << which << ": no description shown";
    EXPECT_EQ(seen["inDialog"], true) << which << " line: " << seen;
    EXPECT_EQ(seen["inWindow"], true) << which << " line: " << seen;
    EXPECT_EQ(seen["hit"], true) << which << " line: " << seen;
  }

  // From the top of the dialog, the keys go round its controls: each one, as it takes the
  // focus, is brought into view whole and nothing lies over it.
  page_->execute(R"(document.querySelector('[role="dialog"] [aria-label="Close app details"]').focus();)");
  std::vector<std::string> names;
  for (int i = 0; i < 8 && (names.empty() || names.back() != "Close app details"); ++i) {
    ASSERT_TRUE(desktop().run({"key", "--clearmodifiers", "Tab"}));
    json focused;
    std::string name;
    // The focus moves, then the box scrolls to it: wait until it stands still.
    ASSERT_TRUE(eventually(
        [&] {
          const json seen = page_->execute(kFocusedInView, json::array({dialog}));
          const bool same = seen == focused && seen["name"].is_string() &&
                            (names.empty() || seen["name"] != names.back());
          focused = seen;
          return same;
        },
        10s))
        << "the focus went nowhere after " << testing::PrintToString(names) << ": " << focused;
    names.push_back(focused["name"].get<std::string>());
    EXPECT_EQ(focused["inDialog"], true) << focused;
    EXPECT_EQ(focused["inWindow"], true) << focused;
    EXPECT_EQ(focused["hit"], true) << focused;
  }
  EXPECT_THAT(names, testing::Contains("Install"));
  EXPECT_EQ(names.back(), "Close app details") << testing::PrintToString(names);
}

}  // namespace
