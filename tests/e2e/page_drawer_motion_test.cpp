// The settings drawer's way in, in the real window: from the moment it is drawn into the page
// until it stands in its place, every frame the page draws of it lies no farther from its place
// than the frame before, on its first opening and on a later one.
#include <chrono>
#include <cmath>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files.hpp"
#include "hub_fixture.hpp"
#include "vendor_driver_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::eventually;

// From the drawer's insertion on, its box in every frame (by requestAnimationFrame) until it
// has stood still, with no animation left on it, for a few frames; `window.__drawerWay` then
// holds [left, top] per frame, and its place as the last entry.
constexpr const char* kFollowTheDrawer = R"(
  window.__drawerWay = null;
  const way = [];
  let still = 0;
  const follow = (drawer) => {
    const r = drawer.getBoundingClientRect();
    const last = way[way.length - 1];
    way.push([r.left, r.top]);
    const moving = drawer.getAnimations({subtree: true}).some((a) => a.playState === 'running' &&
                                                                        a.effect.getTiming().iterations !== Infinity);
    still = !moving && last && last[0] === r.left && last[1] === r.top ? still + 1 : 0;
    if (still >= 3) window.__drawerWay = way;
    else requestAnimationFrame(() => follow(drawer));
  };
  const appears = new MutationObserver(() => {
    const drawer = document.querySelector('[data-vaul-drawer]');
    if (!drawer) return;
    appears.disconnect();
    follow(drawer);
  });
  appears.observe(document.body, {subtree: true, childList: true});)";

class DrawerMotion : public test_support::VendorDriverTest {
 protected:
  void start_page() {
    publish("1.2.0");
    page_ = start(test_support::hub_executable(), {}, "warn", vendor_->environment());
    ASSERT_TRUE(page_->ok()) << page_->failure();
    ASSERT_TRUE(page_statuses_loaded(*page_)) << test_support::read_file(driver_output());
  }

  // Opens the drawer from the header and gives its way in.
  json open_and_follow() {
    page_->execute(kFollowTheDrawer);
    auto settings = page_->find_by_role("button", "Settings");
    if (!settings || !page_->click(*settings)) return nullptr;
    json way;
    eventually([&] { return (way = page_->execute("return window.__drawerWay;")).is_array(); }, 20s);
    return way;
  }

  bool close_drawer() {
    return page_->click_role_when_ready("button", "Close settings") &&
           eventually([&] { return !page_->find_element("[data-vaul-drawer]").has_value(); }, 10s);
  }

  static void expect_never_away(const json& way) {
    ASSERT_TRUE(way.is_array()) << "the drawer never came to rest";
    ASSERT_GE(way.size(), 3u) << way;
    const double place_left = way.back()[0], place_top = way.back()[1];
    const auto away = [&](const json& at) {
      return std::hypot(at[0].get<double>() - place_left, at[1].get<double>() - place_top);
    };
    EXPECT_GT(away(way.front()), 50) << "it did not slide in: " << way;
    for (std::size_t i = 1; i < way.size(); ++i)
      EXPECT_LE(away(way[i]), away(way[i - 1]) + 0.5) << "frame " << i << " of " << way;
  }

  std::unique_ptr<test_support::WebDriverSession> page_;
};

TEST_F(DrawerMotion, TheSettingsDrawerNeverMovesAwayFromItsPlaceWhileItOpens) {
  start_page();
  const json first = open_and_follow();
  expect_never_away(first);
  ASSERT_TRUE(close_drawer());
  const json later = open_and_follow();
  expect_never_away(later);
  // It comes to rest at the window's right edge.
  EXPECT_EQ(page_->execute(R"(const r = document.querySelector('[data-vaul-drawer]').getBoundingClientRect();
                              return Math.round(r.right) === innerWidth;)"),
            true);
}

}  // namespace
