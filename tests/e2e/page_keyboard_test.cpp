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

#include "feedback_reports.hpp"
#include "files.hpp"
#include "hub_fixture.hpp"
#include "sample_bundle.hpp"
#include "vendor_driver_fixture.hpp"
#include "vendor_samples.hpp"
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
// picture's alternative text), its box, whether it shows at all and why not (hidden, outside the
// window, cut off by a box around it that scrolls or clips, covered), and whether anything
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
    for (let e = element.parentElement; e && e !== document.body; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const clip = e.getBoundingClientRect();
      if (r.left < clip.left - 0.5 || r.top < clip.top - 0.5 || r.right > clip.right + 0.5 || r.bottom > clip.bottom + 0.5) {
        faults.push('it is cut off by ' + e.tagName.toLowerCase() + '.' + e.className);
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

// What the stand-in publishes and the home folder holds when the hub starts.
struct Catalogue {
  std::string quennet_description = "A sample application.";
  bool quennet_installed = false;   // a bundle of Quennet 1.0.0 in ~/Applications
  std::string brassel_latest = "1.0.0";  // the installed Brassel is 1.0.0
};

class PageKeyboard : public test_support::VendorDriverTest {
 protected:
  virtual Catalogue catalogue() const { return {}; }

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
    const Catalogue wanted = catalogue();
    auto quennet = test_support::sample_release(artifacts_.path(), "quennet", {.name = "Quennet"}, "1.2.0");
    quennet.description = wanted.quennet_description;
    quennet_ = test_support::publish_release(*vendor_, quennet);
    const test_support::SampleBundle brassel{.name = "Brassel", .bundle_id = "com.tervalune.brassel", .executable = "brassel"};
    test_support::publish_sample(*vendor_, artifacts_.path(), "brassel", brassel, wanted.brassel_latest);
    test_support::write_sample_bundle(home_.path() / "Applications", brassel);
    if (wanted.quennet_installed) test_support::write_sample_bundle(home_.path() / "Applications", {.name = "Quennet"});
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

  // Presses Tab until the focus reaches the control named `target` (at most `limit` times),
  // looking only at where the focus went, not at its ring: the way to an action, whose stops the
  // walks above look at whole. Gives the name of the last stop.
  std::string tab_quickly_to(const std::string& target, int limit) {
    std::string name;
    for (int i = 0; i < limit && name != target; ++i) {
      press("Tab");
      const auto focused = settled_focus();
      name = focused ? (*focused)["name"].get<std::string>() : "(no answer)";
    }
    return name;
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

  // The page's answer to `script` (a synchronous script's body) has become `wanted`.
  bool page_says(const std::string& script, const json& wanted, std::chrono::seconds limit = 60s) {
    return eventually([&] { return page_->execute(script) == wanted; }, limit);
  }

  bool card_installed(const std::string& id, bool installed) {
    return page_says(R"(return document.querySelector('[data-testid="app-card"][data-app-id=")" + id +
                         R"("]')?.dataset.installed ?? 'gone';)",
                     installed ? "true" : "false");
  }

  // Enter on the focused Uninstall: the confirmation asks, and is answered yes.
  void confirm_uninstall() {
    press("Return");
    ASSERT_TRUE(eventually([&] { return page_->alert_text().has_value(); }, 30s)) << "no confirmation";
    ASSERT_TRUE(page_->accept_alert());
  }

  // Where the focus is once an action has ended, as `step` inspects it; the window as the action
  // left it goes to the artifacts as `picture` first.
  std::string stop_after_action(const std::string& picture) {
    if (!settled_focus()) ADD_FAILURE() << "the page did not answer";
    save_window(picture);
    const Stop stop = inspect_stop(std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-end");
    std::fprintf(stderr, "[the action's end] %s\n", describe(stop).c_str());
    EXPECT_TRUE(stop.faults.empty()) << "when the action ended: " << describe(stop);
    return stop.name;
  }

  std::unique_ptr<WebDriverSession> page_;
  vendor_standin::Published quennet_;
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

// Where the keys go on once an action started with Enter has ended: a control that shows, with
// its ring, in the same dialog or place, never a control that removes something, the page's
// body or the dialog's box.

// A description that makes the dialog taller than the window: the dialog's card scrolls, and the
// row of the installed path, which comes once the install ends, pushes the buttons down.
class PageKeyboardTallDialog : public PageKeyboard {
 protected:
  Catalogue catalogue() const override {
    std::string description;
    while (description.size() < 4000) description += "Quennet keeps the tides of every harbour of the coast in one table. ";
    return {.quennet_description = description};
  }
};

// An install ends with the focus on Locate, beside the Uninstall that now stands where Install
// stood, and wholly in view below the new path row.
TEST_F(PageKeyboardTallDialog, AnInstallEndsWithTheFocusOnLocate) {
  ASSERT_EQ(tab_quickly_to("Download Quennet", 8), "Download Quennet");
  step("Return");
  ASSERT_EQ(tab_quickly_to("Install", 4), "Install");
  press("Return");
  ASSERT_TRUE(card_installed("quennet", true));
  ASSERT_TRUE(page_says(R"(return !!document.querySelector('[role="dialog"] button[aria-label^="Installed path: "]');)", true));
  EXPECT_EQ(stop_after_action("page-keyboard-installed.png"), "Locate");
}

class PageKeyboardUpdate : public PageKeyboard {
 protected:
  Catalogue catalogue() const override { return {.brassel_latest = "1.1.0"}; }
};

// An update ends with the focus on Locate, not on the dialog's box that the Update button leaves
// it to when it goes.
TEST_F(PageKeyboardUpdate, AnUpdateEndsWithTheFocusOnLocate) {
  ASSERT_TRUE(page_says(R"(return document.querySelector('[data-app-id="brassel"]')?.textContent.includes('Update') ?? false;)", true));
  ASSERT_EQ(tab_quickly_to("Details of Brassel", 8), "Details of Brassel");
  step("Return");
  ASSERT_EQ(tab_quickly_to("Update", 5), "Update");
  press("Return");
  ASSERT_TRUE(page_says(R"(return document.querySelector('[role="dialog"]')?.textContent.includes('1.1.0 · Up to date') ?? false;)", true));
  ASSERT_TRUE(page_says(R"(return [...document.querySelectorAll('[role="dialog"] button')].some((b) => b.textContent === 'Update');)", false));
  EXPECT_EQ(stop_after_action("page-keyboard-updated.png"), "Locate");
}

// A failed install gives the focus back to Install, to try again.
TEST_F(PageKeyboard, AFailedInstallEndsWithTheFocusOnInstall) {
  // One changed byte in the middle of the artifact: its signature no longer holds.
  std::string tampered = quennet_.artifact;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x5a);
  vendor_->set_response(quennet_.artifact_path, {.body = tampered});
  ASSERT_EQ(tab_quickly_to("Download Quennet", 8), "Download Quennet");
  step("Return");
  ASSERT_EQ(tab_quickly_to("Install", 4), "Install");
  press("Return");
  ASSERT_TRUE(page_says(R"(return !!document.querySelector('[data-testid="install-error"]');)", true));
  ASSERT_TRUE(page_says(R"(return [...document.querySelectorAll('[role="dialog"] button')].some((b) => b.textContent === 'Install' && !b.disabled);)", true));
  EXPECT_EQ(stop_after_action("page-keyboard-install-failed.png"), "Install");
}

class PageKeyboardTwoInstalled : public PageKeyboard {
 protected:
  Catalogue catalogue() const override { return {.quennet_installed = true}; }
};

// In the "Installed" tab, an uninstall takes the card and its dialog away: the keys go on from
// the next card's menu button, and from "All" once no card is left ("Installed" is then
// disabled).
TEST_F(PageKeyboardTwoInstalled, AnUninstallInTheInstalledTabGivesTheFocusToTheNextCardThenToAll) {
  ASSERT_EQ(tab_quickly_to("Installed", 3), "Installed");
  step("Return");
  ASSERT_TRUE(page_says(R"(return document.querySelectorAll('[data-testid="app-card"]').length;)", 2));
  ASSERT_EQ(tab_quickly_to("Details of Quennet", 4), "Details of Quennet");
  step("Return");
  ASSERT_EQ(tab_quickly_to("Uninstall", 3), "Uninstall");
  confirm_uninstall();
  ASSERT_TRUE(page_says(R"(return document.querySelectorAll('[data-testid="app-card"]').length;)", 1));
  ASSERT_EQ(stop_after_action("page-keyboard-uninstalled-one.png"), "Details of Brassel");

  step("Return");
  ASSERT_EQ(tab_quickly_to("Uninstall", 3), "Uninstall");
  confirm_uninstall();
  ASSERT_TRUE(page_says(R"(return document.querySelectorAll('[data-testid="app-card"]').length;)", 0));
  EXPECT_EQ(stop_after_action("page-keyboard-uninstalled-all.png"), "All");
}

// A Save that the feedback service does not take gives the focus back to Save, to try again.
TEST_F(PageKeyboard, AFailedFeedbackSaveEndsWithTheFocusOnSave) {
  const auto refused = test_support::free_loopback_port();
  ASSERT_TRUE(refused);
  test_support::point_reports_at(*page_, "http://127.0.0.1:" + std::to_string(*refused) + "/");
  ASSERT_EQ(tab_quickly_to("Settings", 6), "Settings");
  step("Return");
  ASSERT_EQ(tab_quickly_to("Report bug/feature", 12), "Report bug/feature");
  EXPECT_EQ(step("Return"), "Title");
  ASSERT_TRUE(desktop().run({"type", "--delay", "20", "Crash"}));
  ASSERT_EQ(tab_quickly_to("Message", 1), "Message");
  ASSERT_TRUE(desktop().run({"type", "--delay", "20", "It crashed."}));
  ASSERT_EQ(tab_quickly_to("Save", 4), "Save");
  // The toast goes after a few seconds: the page notes that it came.
  page_->execute(R"(new MutationObserver(() => {
                      const toasts = [...document.querySelectorAll('[data-sonner-toast]')];
                      if (toasts.some((t) => t.textContent.includes('There was an issue with your submission: '))) window.__refused = true;
                    }).observe(document.body, {subtree: true, childList: true, characterData: true});)");
  press("Return");
  ASSERT_TRUE(page_says("return window.__refused === true;", true, 30s));
  ASSERT_TRUE(page_says(R"(return [...document.querySelectorAll('[role="dialog"] button')].some((b) => b.textContent === 'Save' && !b.disabled);)", true));
  EXPECT_EQ(stop_after_action("page-keyboard-feedback-failed.png"), "Save");
}

}  // namespace
