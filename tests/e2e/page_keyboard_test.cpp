// The keyboard's way through the page in the real window: Tab from the page's start through the
// header and the cards, Enter on a card's button and Tab round its details dialog, Escape, then
// the settings drawer and the feedback form in it. The keys reach the window through the X
// server, as a user's do. Every stop must be a control that shows, with a focus ring the eye can
// tell: the window's pixels around it with the focus, against the same pixels once it is blurred.
// Whatever a key opened, Escape gives the focus back to the control that opened it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
using test_support::Picture;
using test_support::WebDriverSession;
using testing::ElementsAre;

constexpr const char* kHubTitle = "Tervalune Solmere Hub";

// A pixel counts as changed by the ring when its colour moved at least this far (Euclidean, in
// 8-bit RGB; black to white is 441): a ring the eye picks out at a glance, not a shade.
constexpr double kClearDistance = 60.0;
// How far round the control's box a ring may lie, in CSS pixels: an outline 2 px wide, 2 px off
// the box, and the field rings drawn round the box that holds an input.
constexpr int kRingMargin = 8;

// The focused element as the page has it once a frame has been drawn: its name (label, text or
// picture's alternative text), its box, whether it shows at all and why not, and whether anything
// round it is still on its way (a dialog zooming in, the drawer sliding). A page that draws no
// frame gives no answer, and the driver's own script limit ends the look.
constexpr const char* kFocusedStop = R"(
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const element = document.activeElement;
    if (!element || element === document.body || element === document.documentElement) {
      return done({name: '(the document)', faults: ['the focus is on no control'], moving: false,
                   windowFocused: document.hasFocus()});
    }
    const flat = (text) => (text ?? '').replace(/\s+/g, ' ').trim();
    const name = flat(element.getAttribute('aria-label')) ||
                 flat([...(element.labels ?? [])].map((label) => label.textContent).join(' ')) ||
                 flat(element.textContent) || flat(element.querySelector('img')?.alt) ||
                 element.tagName.toLowerCase();
    const r = element.getBoundingClientRect();
    const faults = [];
    if (r.width < 1 || r.height < 1) faults.push('its box is empty');
    if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) faults.push('it lies outside the window');
    for (let e = element; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) < 0.05) {
        faults.push('it is hidden by ' + e.tagName.toLowerCase() + '.' + e.className);
        break;
      }
    }
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !(element.contains(hit) || hit.contains(element))) {
      faults.push('its middle shows ' + (hit ? hit.outerHTML.slice(0, 100) : 'nothing'));
    }
    let moving = false;
    for (let at = element; at; at = at.parentElement) {
      for (const animation of at.getAnimations()) {
        if (animation.playState === 'running' && animation.effect?.getTiming().iterations !== Infinity) moving = true;
      }
    }
    done({name, faults, moving, windowFocused: document.hasFocus(),
          box: [r.left, r.top, r.width, r.height].map(Math.round)});
  }));)";

// What one stop of the keys showed.
struct Stop {
  std::string name;
  std::vector<std::string> faults;  // why it is not a control that shows; none when it is
  std::size_t ring_pixels = 0;      // pixels round it that the focus changed clearly
  std::size_t ring_wanted = 0;      // how many make a ring: the box's perimeter
};

std::string describe(const Stop& stop) {
  std::ostringstream text;
  text << '"' << stop.name << "\": ring " << stop.ring_pixels << " of " << stop.ring_wanted << " px";
  for (const auto& fault : stop.faults) text << "; " << fault;
  return text.str();
}

// The pixels of `before` and `after` within the box that changed by at least kClearDistance.
std::size_t clearly_changed(const Picture& before, const Picture& after, int left, int top, int right, int bottom) {
  if (before.width != after.width || before.height != after.height) return 0;
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, before.width);
  bottom = std::min(bottom, before.height);
  std::size_t changed = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const std::size_t at = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(before.width) + static_cast<std::size_t>(x));
      double sum = 0;
      for (int channel = 0; channel < 3; ++channel) {
        const double d = static_cast<double>(before.rgb[at + channel]) - static_cast<double>(after.rgb[at + channel]);
        sum += d * d;
      }
      if (std::sqrt(sum) >= kClearDistance) ++changed;
    }
  }
  return changed;
}

class PageKeyboard : public test_support::VendorDriverTest {
 protected:
  void SetUp() override {
    VendorDriverTest::SetUp();
    if (HasFatalFailure()) return;
    // The desktop asks for no animations, which the page honours: the background and the glass
    // panels' edge light hold still, so that between two pictures only the focus changes.
    for (const char* toolkit : {"gtk-3.0", "gtk-4.0"}) {
      fs::create_directories(home_.path() / ".config" / toolkit);
      std::ofstream(home_.path() / ".config" / toolkit / "settings.ini") << "[Settings]\ngtk-enable-animations=0\n";
    }
    // Quennet is not installed, so its card has the download button; Brassel is, so its card has
    // the open and the menu button.
    publish("1.2.0");
    test_support::publish_sample(*vendor_, artifacts_.path(), "brassel",
                                 {.name = "Brassel", .bundle_id = "com.tervalune.brassel", .executable = "brassel"},
                                 "1.0.0");
    test_support::write_sample_bundle(home_.path() / "Applications",
                                      {.name = "Brassel", .bundle_id = "com.tervalune.brassel", .executable = "brassel"});
    page_ = start(test_support::hub_executable(), {}, "warn", vendor_->environment());
    ASSERT_TRUE(page_->ok()) << page_->failure();
    ASSERT_TRUE(page_statuses_loaded(*page_)) << test_support::read_file(driver_output());
    ASSERT_EQ(page_->execute("return matchMedia('(prefers-reduced-motion: reduce)').matches;"), true);
    ASSERT_TRUE(page_->set_script_timeout(30s));

    // The user's click on the window gives it the focus (no window manager does here); the
    // pointer then rests in a corner, over nothing that reacts to it.
    ASSERT_TRUE(desktop().focus_window(kHubTitle));
    ASSERT_TRUE(desktop().run({"mousemove", "--sync", "0", "0"}));
    ASSERT_TRUE(eventually([&] { return page_->execute("return document.hasFocus();") == true; }, 10s));
  }

  void press(const std::string& key) { ASSERT_TRUE(desktop().run({"key", "--clearmodifiers", key})); }

  // The focused element once it stands where it will stay, or nothing when the page never
  // answered.
  std::optional<json> settled_focus() {
    json last, seen;
    const bool settled = eventually(
        [&] {
          auto reply = page_->execute_async(kFocusedStop);
          if (!reply.contains("value") || !reply["value"].is_object() || !reply["value"].contains("name")) return false;
          seen = reply["value"];
          const bool same = last.is_object() && seen.value("box", json()) == last.value("box", json()) &&
                            seen["name"] == last["name"];
          last = seen;
          return same && seen["moving"] == false;
        },
        20s);
    if (!seen.is_object()) return std::nullopt;
    (void)settled;  // a control that never stands still is judged as it stands
    return seen;
  }

  // The page as the driver's screenshot draws it now, decoded to RGB: a picture of the state the
  // page is in, not of the last frame the window happens to show.
  std::optional<Picture> screenshot() {
    const std::string png = page_->screenshot_png();
    if (png.empty()) return std::nullopt;
    const fs::path file = home_.path() / "screenshot.png";
    std::ofstream(file, std::ios::binary) << png;
    const auto ppm = test_support::capture({"convert", file.string(), "-depth", "8", "ppm:-"});
    if (!ppm) return std::nullopt;
    std::istringstream in(*ppm);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    in.get();  // the one blank after the header
    if (magic != "P6" || maximum != 255 || width <= 0 || height <= 0) return std::nullopt;
    Picture picture{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    in.read(reinterpret_cast<char*>(picture.rgb.data()), static_cast<std::streamsize>(picture.rgb.size()));
    if (!in) return std::nullopt;
    return picture;
  }

  // Inspects the focused element: that it shows, and that its ring does, by the pixels round it
  // with the focus against those once it is blurred (both pictures go to the artifacts under
  // `label` when they show no ring). The focus is then put back where it was, and the walk goes
  // on from there.
  Stop inspect_stop(const std::string& label) {
    Stop stop;
    auto focused = settled_focus();
    if (!focused) {
      stop.name = "(no answer)";
      stop.faults.push_back("the page did not answer");
      return stop;
    }
    stop.name = (*focused)["name"].get<std::string>();
    for (const auto& fault : (*focused)["faults"]) stop.faults.push_back(fault.get<std::string>());
    if ((*focused)["windowFocused"] != true) stop.faults.push_back("the page does not have the keys");
    if (!focused->contains("box")) return stop;

    const auto with_focus = screenshot();
    // The driver's screenshot shows what the page last drew: it is taken once a frame has been
    // drawn without the focus.
    page_->execute_async(R"(window.__heldFocus = document.activeElement;
                            document.activeElement.blur();
                            requestAnimationFrame(() => requestAnimationFrame(() => done(true)));)");
    const auto without_focus = screenshot();
    page_->execute("window.__heldFocus.focus({preventScroll: true});");
    if (page_->execute("return document.activeElement === window.__heldFocus;") != true) {
      stop.faults.push_back("the focus could not be put back");
    }
    if (!with_focus || !without_focus) {
      stop.faults.push_back("no picture of the window");
      return stop;
    }
    const auto box = (*focused)["box"];
    const int left = box[0].get<int>(), top = box[1].get<int>();
    const int width = box[2].get<int>(), height = box[3].get<int>();
    stop.ring_wanted = static_cast<std::size_t>(2 * (width + height));
    stop.ring_pixels = clearly_changed(*with_focus, *without_focus, left - kRingMargin, top - kRingMargin,
                                       left + width + kRingMargin, top + height + kRingMargin);
    if (stop.ring_pixels < stop.ring_wanted) {
      stop.faults.push_back("no ring the eye can see");
      save(*with_focus, "page-keyboard-" + label + "-focused.png");
      save(*without_focus, "page-keyboard-" + label + "-blurred.png");
    }
    return stop;
  }

  // Presses `key`, then inspects where the focus went and gives the stop's name; each fault of
  // the stop fails the test.
  std::string step(const std::string& key) {
    press(key);
    const Stop stop = inspect_stop(std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                                   std::to_string(++stops_));
    std::fprintf(stderr, "[%s] %s\n", key.c_str(), describe(stop).c_str());
    EXPECT_TRUE(stop.faults.empty()) << "after " << key << ": " << describe(stop);
    return stop.name;
  }

  // Presses Tab until the focus reaches the control named `target` (at most `limit` times), and
  // gives the names of the stops on the way, `target` last.
  std::vector<std::string> tab_to(const std::string& target, int limit) {
    std::vector<std::string> names;
    for (int i = 0; i < limit && (names.empty() || names.back() != target); ++i) names.push_back(step("Tab"));
    return names;
  }

  // Presses `key`, then Tab until the focus is back where the key put it, and gives the names of
  // the stops, that one first and last; the window as it then is goes to the artifacts.
  std::vector<std::string> press_and_go_round(const std::string& key, const std::string& picture) {
    std::vector<std::string> names{step(key)};
    const auto round = tab_to(names.front(), 12);
    names.insert(names.end(), round.begin(), round.end());
    save_window(picture);
    return names;
  }

  void save(const Picture& picture, const std::string& name) {
    fs::create_directories(HUB_ARTIFACTS_DIR);
    picture.save_png(fs::path(HUB_ARTIFACTS_DIR) / name);
  }

  void save_window(const std::string& name) {
    if (auto picture = screenshot()) save(*picture, name);
  }

  std::unique_ptr<WebDriverSession> page_;
  int stops_ = 0;
};

// From the page's start round the page: the header's buttons, then each card's buttons in the
// cards' order, and on to the first again with no stop between.
TEST_F(PageKeyboard, TheKeysGoRoundThePageFromItsStart) {
  EXPECT_THAT(press_and_go_round("Tab", "page-keyboard-page.png"),
              ElementsAre("All", "Installed", "Settings", "Download Quennet", "Open Brassel", "Details of Brassel", "All"));
}

// A card's button opens its dialog with Enter; the keys go round the dialog's controls; Escape
// closes it and gives the focus back to the button, from where the keys go on.
TEST_F(PageKeyboard, ADetailsDialogGivesTheFocusBackToTheCardsButton) {
  ASSERT_EQ(tab_to("Download Quennet", 8).back(), "Download Quennet");
  EXPECT_THAT(press_and_go_round("Return", "page-keyboard-dialog.png"),
              ElementsAre("Close app details", "Locate", "Install", "Close app details"));
  EXPECT_EQ(step("Escape"), "Download Quennet");
  EXPECT_EQ(step("Tab"), "Open Brassel");
}

// Enter on Settings opens the drawer with the focus on its first control; the keys go round the
// drawer, not on through the page behind it; Escape gives the focus back to Settings.
TEST_F(PageKeyboard, TheSettingsDrawerTakesTheFocusAndGivesItBack) {
  ASSERT_EQ(tab_to("Settings", 6).back(), "Settings");
  EXPECT_THAT(press_and_go_round("Return", "page-keyboard-drawer.png"),
              ElementsAre("Close settings", "Animate background", "Background default", "Background option2",
                          "Report bug/feature", "Close settings"));
  EXPECT_EQ(step("Escape"), "Settings");
}

// The feedback form, opened with Enter on its button in the drawer: round its fields and buttons,
// then Escape back to the button, and Escape again back to Settings.
TEST_F(PageKeyboard, TheFeedbackFormGivesTheFocusBackToItsButtonAndTheDrawerToSettings) {
  ASSERT_EQ(tab_to("Settings", 6).back(), "Settings");
  step("Return");
  ASSERT_EQ(tab_to("Report bug/feature", 12).back(), "Report bug/feature");
  EXPECT_THAT(press_and_go_round("Return", "page-keyboard-form.png"),
              ElementsAre("Title", "Message", "If needed, may we contact you?", "Dismiss", "Save", "Close", "Title"));
  EXPECT_EQ(step("Escape"), "Report bug/feature");
  EXPECT_EQ(step("Escape"), "Settings");
}

}  // namespace
