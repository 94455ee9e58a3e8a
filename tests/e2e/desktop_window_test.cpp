// What a desktop window is expected to do, in the real window under a private X server: the
// hub ends on Ctrl+Q and Ctrl+W exactly as on its close button; it shows the page's dark
// background from its first frame; and the page's own alert and confirmation dialogs (in a
// small program on the framework, as nothing drives the hub's page without WebDriver, which
// keeps WebKit's own dialogs) are the application's: titled with its name, transient for its
// window and modal, and answered as the user answers them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "hub_fixture.hpp"
#include "x_window.hpp"
#include "xdotool.hpp"
#include "xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::XConnection;
using testing::Contains;
using testing::HasSubstr;

constexpr const char* kHubTitle = "Tervalune Solmere Hub";

class DesktopWindow : public testing::Test {
 protected:
  void SetUp() override {
    auto started = test_support::Xvfb::start();
    ASSERT_TRUE(started) << started.error();
    xvfb_ = std::move(*started);
    auto connected = XConnection::open(xvfb_->display());
    ASSERT_TRUE(connected) << connected.error();
    x_ = std::move(*connected);
  }

  // The one viewable window titled `title`, once there is one.
  std::optional<std::uint32_t> window_titled(const std::string& title, std::chrono::milliseconds limit = 60s) {
    std::optional<std::uint32_t> found;
    eventually(
        [&] {
          auto windows = x_->viewable_windows(title);
          if (windows.size() == 1) found = windows.front();
          return found.has_value();
        },
        limit);
    return found;
  }

  test_support::Xdotool xdotool() const { return test_support::Xdotool(xvfb_->display()); }

  static std::string hex(std::uint32_t window) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", window);
    return text;
  }

  static void save(const test_support::Picture& picture, const std::string& name) {
    fs::create_directories(HUB_ARTIFACTS_DIR);
    EXPECT_TRUE(picture.save_png(fs::path(HUB_ARTIFACTS_DIR) / name)) << name;
  }

  std::unique_ptr<test_support::Xvfb> xvfb_;
  std::unique_ptr<XConnection> x_;
};

// ---- closing ------------------------------------------------------------------------------

struct ClosingWay {
  const char* name;
  const char* keys;  // pressed in the focused window; none: the close button's request
};

class ClosingTheHub : public DesktopWindow, public testing::WithParamInterface<ClosingWay> {};

// The close button is the reference: each way ends the process as it does, with status 0
// and its window gone.
TEST_P(ClosingTheHub, EndsTheHubAsItsCloseButtonDoes) {
  auto hub = test_support::start_hub(xvfb_->display(), {{"NO_COLOR", "1"}});
  auto window = window_titled(kHubTitle);
  ASSERT_TRUE(window) << hub->err();
  ASSERT_TRUE(xdotool().run({"windowfocus", "--sync", hex(*window)}));
  if (GetParam().keys != nullptr) {
    ASSERT_TRUE(xdotool().run({"key", GetParam().keys}));
  } else {
    ASSERT_TRUE(x_->request_close(*window));
  }
  auto status = hub->process->wait_for(30s);
  ASSERT_TRUE(status) << "the hub is still running after " << GetParam().name << "\n" << hub->err();
  EXPECT_EQ(*status, 0) << hub->err();
  EXPECT_TRUE(x_->viewable_windows(kHubTitle).empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosingTheHub,
                         testing::Values(ClosingWay{"the close button", nullptr}, ClosingWay{"Ctrl+Q", "ctrl+q"},
                                         ClosingWay{"Ctrl+W", "ctrl+w"}));

// ---- the first frames ---------------------------------------------------------------------

// Looks at the window as often as the server answers, from the moment it is mapped until
// the page has drawn its content (text and pictures: many colours). A frame in which a
// quarter of the window is light is a flash: the page is dark throughout.
TEST_F(DesktopWindow, TheHubShowsThePagesDarkBackgroundFromItsFirstFrame) {
  constexpr double kLight = 0.5;
  auto hub = test_support::start_hub(xvfb_->display(), {{"NO_COLOR", "1"}});
  std::optional<test_support::Picture> first, brightest, last, page;
  double brightest_share = -1.0;
  int frames = 0;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!page && std::chrono::steady_clock::now() < deadline && !hub->process->wait_for(0ms)) {
    auto windows = x_->viewable_windows(kHubTitle);
    auto picture = windows.empty() ? std::nullopt : x_->picture(windows.front());
    if (!picture) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (picture->colours(200) >= 50) {
      page = std::move(picture);
      break;
    }
    ++frames;
    const double share = picture->share_lighter_than(kLight);
    if (!first) first = picture;
    if (share > brightest_share) {
      brightest_share = share;
      brightest = picture;
    }
    last = std::move(picture);
  }
  ASSERT_TRUE(page) << "the page did not draw within 90 s\n" << hub->err();
  save(*page, "start-page-drawn.png");
  ASSERT_GT(frames, 0) << "the page was already drawn when the window was first seen: nothing to judge";
  save(*first, "start-first-frame.png");
  save(*brightest, "start-brightest-frame.png");
  save(*last, "start-last-frame-before-the-page.png");
  EXPECT_LT(brightest_share, 0.25) << "of " << frames << " frames before the page, the lightest was light in "
                                   << brightest_share * 100 << "% of the window (start-brightest-frame.png)";
}

// ---- work queued for once the loop runs ---------------------------------------------------

// A job queued with Builder::once_running runs on the main thread once the loop runs, when the
// window's page view has been made.
TEST_F(DesktopWindow, AJobQueuedForOnceRunningFindsTheWindowMade) {
  test_support::TempDir home;
  auto probe = test_support::start_probe({PROBE_APP}, xvfb_->display(), home.path());
  const auto out = [&] { return test_support::read_file(home.path() / "probe.stdout"); };
  ASSERT_TRUE(eventually([&] { return out().find("once running:") != std::string::npos; }, 60s))
      << test_support::read_file(home.path() / "probe.stderr");
  EXPECT_THAT(out(), HasSubstr("once running: main view open, on the main thread\n"));
}

// ---- the page's dialogs -------------------------------------------------------------------

class PageDialogs : public DesktopWindow {
 protected:
  void SetUp() override {
    DesktopWindow::SetUp();
    if (HasFatalFailure()) return;
    probe_ = test_support::start_probe({PROBE_APP, "--dialogs"}, xvfb_->display(), home_.path());
    window_ = window_titled("probe");
    ASSERT_TRUE(window_) << err();
  }

  std::string out() const { return test_support::read_file(home_.path() / "probe.stdout"); }
  std::string err() const { return test_support::read_file(home_.path() / "probe.stderr"); }
  bool reported(const std::string& line) {
    return eventually([&] { return out().find("report " + line + "\n") != std::string::npos; }, 30s);
  }

  // The dialog, once open: titled with the application's name (not the window's "probe"),
  // transient for the page's window and modal.
  std::optional<std::uint32_t> open_dialog() {
    auto dialog = window_titled("Probe Application");
    if (!dialog) return std::nullopt;
    EXPECT_EQ(x_->transient_for(*dialog), window_);
    EXPECT_THAT(x_->net_wm_state(*dialog), Contains("_NET_WM_STATE_MODAL"));
    return dialog;
  }

  // Presses `key` in the dialog, as its user would.
  void answer(std::uint32_t dialog, const std::string& key) {
    ASSERT_TRUE(xdotool().run({"windowfocus", "--sync", hex(dialog)}));
    ASSERT_TRUE(xdotool().run({"key", key}));
  }

  void save_screen(const std::string& name) {
    fs::create_directories(HUB_ARTIFACTS_DIR);
    // Waits for the dialog's first paint.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(xdotool().save_screen(fs::path(HUB_ARTIFACTS_DIR) / name));
  }

  test_support::TempDir home_;
  std::unique_ptr<test_support::Process> probe_;
  std::optional<std::uint32_t> window_;
};

TEST_F(PageDialogs, AreTheApplicationsOwnModalDialogsAndReturnTheUsersAnswer) {
  auto first = open_dialog();
  ASSERT_TRUE(first) << err();
  save_screen("page-confirm-dialog.png");
  answer(*first, "Escape");
  EXPECT_TRUE(reported(R"({"first":false})")) << out() << err();

  auto second = open_dialog();
  ASSERT_TRUE(second) << out() << err();
  answer(*second, "Return");
  EXPECT_TRUE(reported(R"({"second":true})")) << out() << err();

  auto notice = open_dialog();
  ASSERT_TRUE(notice) << out() << err();
  answer(*notice, "Return");
  EXPECT_TRUE(reported(R"({"notice":"closed"})")) << out() << err();
  EXPECT_TRUE(eventually([&] { return x_->viewable_windows("Probe Application").empty(); }, 10s));

  // The window itself is left as it was, and still closes.
  ASSERT_TRUE(xdotool().run({"windowfocus", "--sync", hex(*window_)}));
  ASSERT_TRUE(xdotool().run({"key", "ctrl+w"}));
  auto status = probe_->wait_for(30s);
  ASSERT_TRUE(status) << err();
  EXPECT_EQ(*status, 0) << err();
}

}  // namespace
