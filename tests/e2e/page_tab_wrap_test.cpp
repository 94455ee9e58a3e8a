// The keyboard's way round a page in the real window, started as a user starts it: not through
// WebDriver, whose sessions keep the focus inside the page by themselves, so that a walk through
// them never shows what happens when Tab leaves the page's last control. The keys reach the
// window through the X server, as a user's do.
//
// A small program on the framework reports where its page's focus goes; the hub, under a window
// manager with three applications in its catalogue, is judged by its window's pixels: every stop
// shows a focus ring, and the stop after the last card's button is the first control again.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files.hpp"
#include "hub_fixture.hpp"
#include "vendor_driver_fixture.hpp"
#include "window_manager.hpp"
#include "x_window.hpp"
#include "xdotool.hpp"
#include "xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::eventually;
using test_support::Picture;
using test_support::XConnection;

// How long a key may take to show its effect on a busy machine; only a fault waits this long.
constexpr auto kKeyLimit = 10s;

// ---- the framework: a page that reports its focus -----------------------------------------

class TabStops : public testing::Test {
 protected:
  void start(const std::string& page) {
    auto started = test_support::Xvfb::start();
    ASSERT_TRUE(started) << started.error();
    xvfb_ = std::move(*started);
    probe_ = test_support::start_probe({PROBE_APP, page}, xvfb_->display(), home_.path());
    ASSERT_TRUE(desktop().focus_window("probe")) << err();
    ASSERT_TRUE(eventually([&] { return !reports().empty(); }, 60s)) << "the page did not load\n" << err();
  }

  test_support::Xdotool desktop() const { return test_support::Xdotool(xvfb_->display()); }
  std::string err() const { return test_support::read_file(home_.path() / "probe.stderr"); }

  // Every report of the page so far, in order.
  std::vector<json> reports() const {
    std::vector<json> all;
    std::istringstream lines(test_support::read_file(home_.path() / "probe.stdout"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("report ")) all.push_back(json::parse(line.substr(7), nullptr, false));
    }
    return all;
  }

  // Where the focus went last: the control's name (or null) and whether the page had the keys.
  json last_focus() const {
    json last;
    for (const auto& report : reports())
      if (report.is_object() && report.contains("focused")) last = report;
    return last;
  }

  // The keys `key` reached the page so far.
  int keys_received(const std::string& key) const {
    int count = 0;
    for (const auto& report : reports()) count += report.is_object() && report.value("key", "") == key;
    return count;
  }

  // Presses `key` and gives where the focus rests once it is on `expected` with the page having
  // the keys, or wherever it rests after kKeyLimit.
  json press_and_expect(const std::string& key, const std::string& expected) {
    EXPECT_TRUE(desktop().run({"key", "--clearmodifiers", key}));
    const json wanted = {{"focused", expected}, {"hasFocus", true}};
    eventually([&] { return last_focus() == wanted; }, kKeyLimit);
    return last_focus();
  }

  test_support::TempDir home_;
  std::unique_ptr<test_support::Xvfb> xvfb_;
  std::unique_ptr<test_support::Process> probe_;
};

// Round the three buttons and on: Tab after the last reaches the first, and Shift+Tab before the
// first reaches the last, each with one key and with the page keeping the keys.
TEST_F(TabStops, TabAfterTheLastControlReachesTheFirstAndShiftTabTheLast) {
  start("--tab-stops");
  if (HasFatalFailure()) return;
  struct Step {
    const char* key;
    const char* expected;
  };
  for (const Step& step : {Step{"Tab", "First"}, Step{"shift+Tab", "Third"}, Step{"Tab", "First"},
                           Step{"Tab", "Second"}, Step{"Tab", "Third"}, Step{"Tab", "First"}, Step{"shift+Tab", "Third"},
                           Step{"shift+Tab", "Second"}}) {
    const json wanted = {{"focused", step.expected}, {"hasFocus", true}};
    EXPECT_EQ(press_and_expect(step.key, step.expected), wanted) << "after " << step.key << "\n" << err();
  }
}

// A page with nothing to focus: Tab leaves its focus where it was, and the page receives the key
// once more at most (it is given back once), not over and over.
TEST_F(TabStops, APageWithNothingToFocusGetsTabBackOnceAndNoMore) {
  start("--no-tab-stops");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(desktop().run({"key", "--clearmodifiers", "Tab"}));
  // Each key comes after the ones before it; whatever the Tab set going is reported before
  // the third "a" is.
  for (int marker = 1; marker <= 3; ++marker) {
    ASSERT_TRUE(desktop().run({"key", "--clearmodifiers", "a"}));
    ASSERT_TRUE(eventually([&] { return keys_received("a") == marker; }, kKeyLimit)) << err();
  }
  EXPECT_GE(keys_received("Tab"), 1);
  EXPECT_LE(keys_received("Tab"), 2);
  EXPECT_TRUE(probe_->wait_for(0ms) == std::nullopt) << "the program ended\n" << err();
}

// ---- the hub under a window manager ---------------------------------------------------------

constexpr const char* kHubTitle = "Tervalune Solmere Hub";

// A pixel counts as changed by a ring when its colour moved at least this far (Euclidean, in
// 8-bit RGB; black to white is 441): a ring the eye picks out at a glance, not a shade.
constexpr double kClearDistance = 60.0;

// How far in from the edge of the box round a ring its pixels lie: an outline 2 px wide, 2 px
// off the control, and the soft edge the painting gives it.
constexpr int kRingDepth = 6;

// Whether `focused` shows a ring against `unfocused`: the pixels that changed clearly are at
// least as many as the perimeter of the box they lie in (an outline 2 px wide gives about twice
// that; no change gives nothing), and they lie along its edge, leaving the control inside it as
// it was (a card drawn, or anything else that is not a ring, changes its inside too).
bool shows_ring(const Picture& focused, const Picture& unfocused) {
  const auto change = focused.changed_from(unfocused, kClearDistance);
  const auto perimeter = static_cast<std::size_t>(2 * (change.box.width() + change.box.height()));
  if (change.pixels == 0 || change.pixels < perimeter) return false;
  const auto inside = focused.changed_from(unfocused, kClearDistance, change.box.inset(kRingDepth));
  return inside.pixels * 10 <= change.pixels;
}

bool same_picture(const Picture& a, const Picture& b) { return a.changed_from(b, kClearDistance).pixels == 0; }

class HubTabStops : public test_support::VendorDriverTest {
 protected:
  void SetUp() override {
    VendorDriverTest::SetUp();
    if (HasFatalFailure()) return;
    auto manager = test_support::WindowManager::start(xvfb_->display());
    ASSERT_TRUE(manager) << manager.error();
    window_manager_ = std::move(*manager);
    auto connected = XConnection::open(xvfb_->display());
    ASSERT_TRUE(connected) << connected.error();
    x_ = std::move(*connected);

    // The three applications of the demo, none installed: each card has its download button.
    publish("1.0.0");
    for (const auto& [id, name] : {std::pair{"brassel", "Brassel"}, std::pair{"lumaro", "Lumaro"}}) {
      test_support::publish_sample(*vendor_, artifacts_.path(), id, {.name = name}, "1.0.0");
    }
    // The desktop asks for no animations, which the page honours: between two pictures only
    // the focus changes.
    const fs::path config = home_.path() / "config";
    fs::create_directories(config / "gtk-3.0");
    std::ofstream(config / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-enable-animations=0\n";
    auto environment = vendor_->environment();
    environment["XDG_CONFIG_HOME"] = config.string();
    environment["TRVN_HUB_LOG"] = "info";
    environment["NO_COLOR"] = "1";
    hub_ = test_support::start_hub(xvfb_->display(), environment);

    // The cards are on the page once it asks about the last one; they are drawn soon after.
    ASSERT_TRUE(eventually([&] { return hub_->out().find("app_id=lumaro") != std::string::npos; }, 60s))
        << hub_->out() << hub_->err();
    const auto id = desktop().find_window(kHubTitle);
    ASSERT_TRUE(id) << hub_->err();
    window_ = static_cast<std::uint32_t>(std::stoul(*id));
    // The user's click on the window; the pointer then rests outside it, over nothing that
    // reacts to it.
    ASSERT_TRUE(desktop().run({"windowactivate", "--sync", *id}));
    ASSERT_TRUE(desktop().run({"mousemove", "--sync", "0", "0"}));
  }

  test_support::Xdotool desktop() const { return test_support::Xdotool(xvfb_->display()); }

  // The window once the page has drawn its content (text and pictures: many colours) and it
  // has looked the same for a second since: the cards are drawn too.
  std::optional<Picture> look_when_drawn() {
    std::optional<Picture> last;
    auto same_since = std::chrono::steady_clock::now();
    eventually(
        [&] {
          auto now = x_->picture(window_);
          if (!now) return false;
          if (!last || !same_picture(*now, *last)) same_since = std::chrono::steady_clock::now();
          last = std::move(now);
          return last->colours(200) >= 50 && std::chrono::steady_clock::now() - same_since >= 1s;
        },
        60s);
    return last;
  }

  // The window once it looks the same twice in a row and `wanted` holds for it; else as it
  // looks after kKeyLimit.
  std::optional<Picture> look_once(const std::function<bool(const Picture&)>& wanted) {
    std::optional<Picture> last;
    eventually(
        [&] {
          auto now = x_->picture(window_);
          if (!now) return false;
          const bool still = last && same_picture(*now, *last);
          last = std::move(now);
          return still && wanted(*last);
        },
        kKeyLimit);
    return last;
  }

  void save(const Picture& picture, const std::string& name) {
    fs::create_directories(HUB_ARTIFACTS_DIR);
    EXPECT_TRUE(picture.save_png(fs::path(HUB_ARTIFACTS_DIR) / name)) << name;
  }

  std::unique_ptr<test_support::WindowManager> window_manager_;
  std::unique_ptr<XConnection> x_;
  std::unique_ptr<test_support::HubRun> hub_;
  std::uint32_t window_ = 0;
};

// From the page's start: All, Settings and each card's download button, every stop with a ring;
// Tab after the last card's button reaches All again, with no stop between; and Shift+Tab from
// All reaches the last card's button.
TEST_F(HubTabStops, EveryStopShowsItsRingAndTabAfterTheLastCardReachesAll) {
  const auto start = look_when_drawn();
  ASSERT_TRUE(start) << hub_->err();

  // A stop is where the focus rests after a key: a picture that stays with a ring, or, when none
  // comes, the picture the key left. (A page slow to draw its cards leaves `start` without
  // them: each stop then takes the whole limit, and is judged all the same below.)
  auto stop_after = [&](const std::string& key, const Picture& before, const std::string& name) {
    EXPECT_TRUE(desktop().run({"key", "--clearmodifiers", key}));
    auto stop = look_once([&](const Picture& now) { return !same_picture(now, before) && shows_ring(now, *start); });
    if (stop) save(*stop, name);
    return stop;
  };

  // The stops up to the one the keys came back to.
  std::vector<Picture> stops;
  bool came_back = false;
  for (int key = 1; key <= 8 && !came_back; ++key) {
    auto stop = stop_after("Tab", stops.empty() ? *start : stops.back(),
                           "page-tab-wrap-stop-" + std::to_string(key) + ".png");
    ASSERT_TRUE(stop) << hub_->err();
    came_back = !stops.empty() && same_picture(*stop, stops.front());
    if (!came_back) stops.push_back(std::move(*stop));
  }
  ASSERT_FALSE(stops.empty());
  auto back = stop_after("shift+Tab", stops.front(), "page-tab-wrap-shift-tab-from-all.png");
  ASSERT_TRUE(back) << hub_->err();

  // The page with no control focused, drawn for certain now: a click on its background takes
  // the focus from the control, and the pointer then goes.
  ASSERT_TRUE(desktop().run({"mousemove", "--sync", "--window", std::to_string(window_), "225", "830", "click", "1"}));
  ASSERT_TRUE(desktop().run({"mousemove", "--sync", "0", "0"}));
  const auto unfocused = look_when_drawn();
  ASSERT_TRUE(unfocused) << hub_->err();
  save(*unfocused, "page-tab-wrap-unfocused.png");

  for (std::size_t at = 0; at < stops.size(); ++at) {
    EXPECT_TRUE(shows_ring(stops[at], *unfocused))
        << "Tab " << at + 1 << " stopped where no ring shows (page-tab-wrap-stop-" << at + 1 << ".png)";
  }
  EXPECT_TRUE(came_back) << "the keys did not come back to the first stop";
  // All, Settings (Installed is disabled with nothing installed) and the three cards' buttons.
  EXPECT_EQ(stops.size(), 5u) << "stops before the keys came back to the first one";
  EXPECT_TRUE(shows_ring(*back, *unfocused)) << "Shift+Tab from All stopped where no ring shows";
  ASSERT_GE(stops.size(), 5u);
  EXPECT_TRUE(same_picture(*back, stops[4])) << "Shift+Tab from All did not reach the last card's button "
                                                "(page-tab-wrap-shift-tab-from-all.png against page-tab-wrap-stop-5.png)";
}

}  // namespace
