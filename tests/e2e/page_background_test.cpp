// The background's pan in the real window, driven through WebKitWebDriver: it moves while the
// hub's window is the active one, holds still where it stands while another program's window
// has the focus or the hub's window is hidden, and goes on from there once the window is active
// again. The other program is an xmessage window on the same private X server, focused as a
// window manager would focus it; hiding is an unmap, which the toolkit takes for minimising.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "driver_fixture.hpp"
#include "hub_fixture.hpp"
#include "loopback_servers.hpp"
#include "process.hpp"
#include "webdriver.hpp"

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::WebDriverSession;

namespace {

constexpr const char* kHubTitle = "Tervalune Solmere Hub";
constexpr const char* kImage = R"([data-testid="app-background-image"])";

// Where the panning image stands: its offset in CSS pixels, from its transform.
struct Offset {
  int x = 0;
  int y = 0;
};

std::optional<Offset> offset_of(const std::string& transform) {
  static const std::regex kTranslate(R"(translate\((-?\d+(?:\.\d+)?)px, (-?\d+(?:\.\d+)?)px\))");
  std::smatch match;
  if (!std::regex_match(transform, match, kTranslate)) return std::nullopt;
  return Offset{static_cast<int>(std::stod(match[1])), static_cast<int>(std::stod(match[2]))};
}

class PageBackground : public test_support::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // No application at all: the pan needs the page, not its cards, and nothing leaves the machine.
    catalogue_.server().Get("/catalogue.json", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"apps":[]})", "application/json");
    });
    catalogue_.start();
    page_ = start(test_support::hub_executable(), {}, "warn",
                  {{"TRVN_HUB_MANIFEST_URL", catalogue_.url("/catalogue.json")},
                   {"SSL_CERT_FILE", test_support::trusted_test_certificate().certificate.string()}});
    ASSERT_TRUE(page_->ok()) << page_->failure();
    ASSERT_TRUE(eventually([&] { return page_->find_element(kImage).has_value(); }, 60s));
    // The window opens without the focus (no window manager gives it one here): the user's
    // click on it gives it, and the pan starts.
    hub_window_ = desktop().find_window(kHubTitle);
    ASSERT_TRUE(hub_window_);
    focus(*hub_window_);
    ASSERT_TRUE(eventually([&] { return offset_of(transform()).has_value(); }, 10s)) << transform();
  }

  std::string transform() {
    auto value = page_->execute("return document.querySelector(arguments[0])?.style.transform ?? null;",
                                nlohmann::json::array({kImage}));
    return value.is_string() ? value.get<std::string>() : std::string();
  }

  // What the page knows of its window: [has the focus, visibility state].
  nlohmann::json window_state() { return page_->execute("return [document.hasFocus(), document.visibilityState];"); }

  void focus(const std::string& window) { desktop().run({"windowfocus", "--sync", window}); }

  // Waits until the image has taken `steps` steps from where it stands now, and returns where it
  // then stands.
  std::optional<std::string> after_steps(int steps, std::chrono::seconds limit) {
    std::string last = transform();
    int seen = 0;
    const bool moved = eventually(
        [&] {
          const std::string now = transform();
          if (now != last) {
            last = now;
            ++seen;
          }
          return seen >= steps;
        },
        limit);
    return moved ? std::optional(last) : std::nullopt;
  }

  // What the pan says it does: "moving", "held" or "off".
  std::string pan_state() {
    auto value = page_->execute("return document.querySelector(arguments[0])?.dataset.pan ?? null;",
                                nlohmann::json::array({kImage}));
    return value.is_string() ? value.get<std::string>() : std::string();
  }

  // Where the image stands once the page has acted on the window going away: a step already
  // under way then may still land, but none after the pan says it holds.
  std::optional<std::string> held_transform() {
    if (!eventually([&] { return pan_state() == "held"; }, 30s)) return std::nullopt;
    return transform();
  }

  // True when the image stands at `held` at every look over `span`.
  bool stands_still_at(const std::string& held, std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      if (transform() != held) return false;
      std::this_thread::sleep_for(250ms);
    }
    return transform() == held;
  }

  // The first place the image steps to from `held`, once the window is active again, must lie a
  // step or two from it: the pan goes on from where it stood, not from where it would stand had
  // it gone on meanwhile (several steps further at this point of its travel).
  void expect_goes_on_from(const std::string& held) {
    std::string now;
    ASSERT_TRUE(eventually(
        [&] {
          now = transform();
          return now != held;
        },
        20s))
        << "the image never moved again from " << held;
    const auto before = offset_of(held), after = offset_of(now);
    ASSERT_TRUE(before && after) << held << " then " << now;
    EXPECT_LE(std::abs(after->y - before->y), 4) << held << " then " << now;
    EXPECT_LE(std::abs(after->x - before->x), 4) << held << " then " << now;
  }

  void save_screen(const std::string& name) {
    std::filesystem::create_directories(HUB_ARTIFACTS_DIR);
    desktop().save_screen(std::string(HUB_ARTIFACTS_DIR) + "/" + name);
  }

  test_support::TlsTestServer catalogue_;
  std::unique_ptr<WebDriverSession> page_;
  std::optional<std::string> hub_window_;
};

TEST_F(PageBackground, HoldsStillWhileAnotherWindowHasTheFocusAndGoesOnFromWhereItStood) {
  EXPECT_EQ(window_state(), nlohmann::json::array({true, "visible"}));
  // A few steps in, the pan moves about once a second.
  ASSERT_TRUE(after_steps(4, 60s)) << transform();
  EXPECT_EQ(pan_state(), "moving");

  test_support::Process other({.argv = {"xmessage", "-geometry", "400x200+470+20", "Another program has the focus."},
                               .env_set = {{"DISPLAY", xvfb_->display()}},
                               .env_unset = {},
                               .stdout_path = {},
                               .stderr_path = home_.path() / "xmessage.err"});
  const auto other_window = desktop().find_window("xmessage");
  ASSERT_TRUE(other_window);
  focus(*other_window);
  ASSERT_TRUE(eventually([&] { return window_state() == nlohmann::json::array({false, "visible"}); }, 10s))
      << window_state();
  const auto held_at = held_transform();
  ASSERT_TRUE(held_at) << pan_state();
  const std::string held = *held_at;
  save_screen("page-background-focus-elsewhere-0s.png");
  EXPECT_TRUE(stands_still_at(held, 8s)) << held << " then " << transform();
  save_screen("page-background-focus-elsewhere-8s.png");

  focus(*hub_window_);
  ASSERT_TRUE(eventually([&] { return window_state() == nlohmann::json::array({true, "visible"}); }, 10s))
      << window_state();
  expect_goes_on_from(held);
}

TEST_F(PageBackground, HoldsStillWhileTheWindowIsHiddenAndGoesOnOnceShownAgain) {
  ASSERT_TRUE(after_steps(4, 60s)) << transform();
  EXPECT_EQ(pan_state(), "moving");

  desktop().run({"windowunmap", "--sync", *hub_window_});
  ASSERT_TRUE(eventually([&] { return window_state() == nlohmann::json::array({false, "hidden"}); }, 10s))
      << window_state();
  const auto held_at = held_transform();
  ASSERT_TRUE(held_at) << pan_state();
  const std::string held = *held_at;
  EXPECT_TRUE(stands_still_at(held, 8s)) << held << " then " << transform();

  desktop().run({"windowmap", "--sync", *hub_window_});
  focus(*hub_window_);
  ASSERT_TRUE(eventually([&] { return window_state() == nlohmann::json::array({true, "visible"}); }, 10s))
      << window_state();
  expect_goes_on_from(held);
}

}  // namespace
