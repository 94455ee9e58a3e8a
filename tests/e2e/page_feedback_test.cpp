// The feedback form in the real window: validation, and the outcomes of a report posted to a
// loopback stand-in of the vendor's feedback service, which answers the CORS preflight of
// the page's origin only. The page posts to the address compiled into it; the test points
// that one address at the stand-in and leaves every other request alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <mutex>
#include <map>
#include <cmath>
#include <optional>
#include <regex>
#include <string_view>
#include <utility>
#include <vector>
#include <thread>

#include "driver_fixture.hpp"
#include "feedback_reports.hpp"
#include "hub_fixture.hpp"
#include "loopback_servers.hpp"
#include "webdriver.hpp"

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::WebDriverSession;
using testing::HasSubstr;

namespace {

class FeedbackService {
 public:
  FeedbackService() {
    auto& server = server_.server();
    server.Options("/", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      ++preflights_;
      if (!allowed_origin_ || request.get_header_value("Origin") != *allowed_origin_) return;
      response.set_header("Access-Control-Allow-Origin", *allowed_origin_);
      response.set_header("Access-Control-Allow-Methods", "POST");
      response.set_header("Access-Control-Allow-Headers", "Content-Type");
      response.status = 204;
    });
    server.Post("/", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(request.body);
      content_types_.push_back(request.get_header_value("Content-Type"));
      if (allowed_origin_ && request.get_header_value("Origin") == *allowed_origin_) {
        response.set_header("Access-Control-Allow-Origin", *allowed_origin_);
      }
      response.status = status_;
      response.reason = reason_;
      response.set_content("body the page does not read", "text/plain");
    });
    server_.start();
  }

  std::string url() const { return server_.url("/"); }
  void allow_origin(const std::string& origin) {
    std::lock_guard lock(mutex_);
    allowed_origin_ = origin;
  }
  void answer(int status, const std::string& reason) {
    std::lock_guard lock(mutex_);
    status_ = status;
    reason_ = reason;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> content_types() {
    std::lock_guard lock(mutex_);
    return content_types_;
  }
  int preflights() {
    std::lock_guard lock(mutex_);
    return preflights_;
  }

 private:
  test_support::PlainTestServer server_;
  std::mutex mutex_;
  std::optional<std::string> allowed_origin_;
  int status_ = 201;
  std::string reason_ = "Created";
  std::vector<std::string> bodies_;
  std::vector<std::string> content_types_;
  int preflights_ = 0;
};

class PageFeedback : public test_support::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    start_hub({});
  }

  void start_hub(const std::map<std::string, std::string>& env) {
    page_ = start(test_support::hub_executable(), {}, "warn", env);
    ASSERT_TRUE(page_->ok()) << page_->failure();
    ASSERT_TRUE(eventually([&] { return page_->find_element("header button").has_value(); }, 30s));
    const auto origin = page_->execute("return location.origin;");
    ASSERT_TRUE(origin.is_string());
    service_.allow_origin(origin.get<std::string>());
    point_reports_at(service_.url());
  }

  // Requests for the compiled-in feedback address go to `target` instead.
  void point_reports_at(const std::string& target) { test_support::point_reports_at(*page_, target); }

  void open_form() {
    ASSERT_TRUE(page_->click_role_when_ready("button", "Settings"));
    ASSERT_TRUE(page_->click_role_when_ready("button", "Report bug/feature"));
    ASSERT_TRUE(eventually([&] { return page_->find_element("#title").has_value(); }, 10s));
    record_toasts();
  }

  std::string dialog_text() {
    auto dialog = page_->find_element(R"([role="dialog"] form)");
    return dialog ? page_->text(*dialog) : std::string();
  }

  // Toasts fade after 4 s, which a poll through the driver can miss on a busy machine, so the
  // page itself records the text of every toast it shows from the moment the form opens, and
  // the colours each kind of toast was drawn in.
  void record_toasts() {
    page_->execute(R"(
      window.__toastsSeen = [];
      window.__toastColours = {};
      const note = () => document.querySelectorAll('[data-sonner-toast]').forEach((toast) => {
        const text = toast.textContent;
        if (text && !window.__toastsSeen.includes(text)) window.__toastsSeen.push(text);
        const look = getComputedStyle(toast);
        window.__toastColours[toast.dataset.type] ??= [look.backgroundColor, look.color, look.borderTopColor];
        // Once it has slid in and stands still: what a click at its middle would reach, the
        // toast itself when it lies over everything else there (the drawer and the feedback
        // dialog included).
        window.__toastReach ??= {};
        if (!(toast.dataset.type in window.__toastReach)) {
          window.__toastReach[toast.dataset.type] = "not looked at yet";
          let last = null;
          const measure = () => {
            if (!toast.isConnected) return (window.__toastReach[toast.dataset.type] = "gone");
            const r = toast.getBoundingClientRect();
            const place = JSON.stringify([r.left, r.top, r.width, r.height]);
            const settled = place === last && r.top >= 0 && r.bottom <= innerHeight;
            last = place;
            if (!settled) return setTimeout(measure, 100);
            // An open modal dialog turns pointer events off outside itself, which hit-testing
            // honours: turned on for the toast alone, the hit follows what is drawn on top.
            const before = toast.style.pointerEvents;
            toast.style.pointerEvents = "auto";
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            toast.style.pointerEvents = before;
            window.__toastReach[toast.dataset.type] =
                toast.contains(hit) ? "the toast" : hit ? hit.outerHTML.slice(0, 120) : "nothing";
          };
          setTimeout(measure, 100);
        }
      });
      new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});)");
  }

  bool toast_shows(const std::string& text) {
    return eventually(
        [&] {
          const auto seen = page_->execute("return window.__toastsSeen || [];");
          for (const auto& toast : seen) {
            if (toast.is_string() && toast.get<std::string>().find(text) != std::string::npos) return true;
          }
          return false;
        },
        30s);
  }

  void save_screenshot(const std::string& name) {
    std::this_thread::sleep_for(700ms);  // fades and the next paint
    std::filesystem::create_directories(HUB_ARTIFACTS_DIR);
    std::ofstream(std::string(HUB_ARTIFACTS_DIR) + "/" + name, std::ios::binary) << page_->screenshot_png();
  }

  void save() { ASSERT_TRUE(page_->click_role_when_ready("button", "Save", 30s, R"([role="dialog"])")); }

  FeedbackService service_;
  std::unique_ptr<WebDriverSession> page_;
};

TEST_F(PageFeedback, InvalidInputNeverReachesTheService) {
  open_form();
  save();
  EXPECT_TRUE(eventually([&] { return dialog_text().find("Title is required") != std::string::npos; }, 10s))
      << dialog_text();
  EXPECT_THAT(dialog_text(), HasSubstr("Message is required"));
  EXPECT_TRUE(page_->find_element("#title").has_value());  // still open

  ASSERT_TRUE(page_->click_when_ready("#can-contact"));
  ASSERT_TRUE(page_->type_when_ready("#title", "Crash"));
  ASSERT_TRUE(page_->type_when_ready("textarea", "It crashed."));
  ASSERT_TRUE(page_->type_when_ready("#email", "ada@example"));
  save();
  EXPECT_TRUE(eventually([&] { return dialog_text().find("Name is required") != std::string::npos; }, 10s))
      << dialog_text();
  EXPECT_THAT(dialog_text(), HasSubstr("Email must be a valid email address"));
  EXPECT_THAT(dialog_text(), testing::Not(HasSubstr("Title is required")));
  save_screenshot("page-feedback-invalid.png");
  EXPECT_TRUE(service_.bodies().empty());
  EXPECT_EQ(service_.preflights(), 0);

  // Escape closes the form and leaves the settings drawer open.
  ASSERT_TRUE(page_->type_when_ready("#title", "\uE00C"));
  EXPECT_TRUE(eventually([&] { return !page_->find_element("#title").has_value(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(page_->find_by_role("dialog", "Settings").has_value());
}

TEST_F(PageFeedback, AServerErrorKeepsTheFormAndCreatedEmptiesIt) {
  open_form();
  ASSERT_TRUE(page_->type_when_ready("#title", "Crash"));
  ASSERT_TRUE(page_->type_when_ready("textarea", "It crashed."));

  service_.answer(500, "Internal Server Error");
  save();
  EXPECT_TRUE(toast_shows("There was an issue with your submission: Internal Server Error"));
  EXPECT_EQ(page_->execute("return document.querySelector('#title').value;"), "Crash");
  ASSERT_EQ(service_.bodies().size(), 1u);
  EXPECT_GE(service_.preflights(), 1);
  EXPECT_EQ(service_.content_types().front(), "application/json");
  const auto sent = nlohmann::json::parse(service_.bodies().front());
  EXPECT_EQ(sent["title"], "Crash");
  EXPECT_EQ(sent["message"], "It crashed.");
  EXPECT_EQ(sent["fields"]["appName"], "Solmere Hub");
  EXPECT_EQ(sent["fields"]["appVersion"], "0.5.2");
  EXPECT_EQ(sent["fields"]["name"], "");
  EXPECT_EQ(sent["fields"]["email"], "");
  // The platform text is the diagnostics record with every application's status.
  const auto platform = nlohmann::json::parse(sent["fields"]["platform"].get<std::string>());
  EXPECT_EQ(platform["appVersion"], "0.5.2");
  EXPECT_TRUE(platform["apps"].is_array());
  EXPECT_FALSE(sent.contains("diagnostics"));

  service_.answer(201, "Created");
  save();
  EXPECT_TRUE(toast_shows("Successfully submitted. Thank you!"));
  EXPECT_TRUE(eventually([&] { return !page_->find_element("#title").has_value(); }, 10s));
  save_screenshot("page-feedback-sent.png");
  ASSERT_TRUE(page_->click_role_when_ready("button", "Report bug/feature"));
  ASSERT_TRUE(eventually([&] { return page_->find_element("#title").has_value(); }, 10s));
  EXPECT_EQ(page_->execute("return document.querySelector('#title').value;"), "");
  EXPECT_EQ(service_.bodies().size(), 2u);
}

TEST_F(PageFeedback, AnUnreachableServiceIsReported) {
  std::string refused;
  {
    test_support::PlainTestServer gone;
    refused = gone.url("/");
  }
  point_reports_at(refused);
  open_form();
  ASSERT_TRUE(page_->type_when_ready("#title", "Crash"));
  ASSERT_TRUE(page_->type_when_ready("textarea", "It crashed."));
  save();
  EXPECT_TRUE(toast_shows("There was an issue with your submission: "));
  EXPECT_EQ(page_->execute("return document.querySelector('#title').value;"), "Crash");
}

// The toasts in a light and in a dark system theme, which the web view follows: drawn in the
// kit's translucent colours either way, over the drawer they report on.
class PageToasts : public PageFeedback, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    start_hub({{"GTK_THEME", GetParam()}});
  }

  bool dark() const { return std::string_view(GetParam()).ends_with(":dark"); }
  std::string theme() const { return dark() ? "dark" : "light"; }

  // Background, text and border colour of the first toast of `type`, as the page drew it.
  nlohmann::json colours_of(const std::string& type) {
    nlohmann::json colours;
    eventually(
        [&] {
          colours = page_->execute("return (window.__toastColours || {})[arguments[0]] ?? null;", nlohmann::json::array({type}));
          return colours.is_array();
        },
        30s);
    return colours;
  }

  // The same three colours for a toast whose text is `tone`: the tone mixed 18 % into the
  // normal translucent background, the tone itself, and the tone at half strength.
  nlohmann::json kit_colours(const std::string& tone) {
    return page_->execute(R"(
      const probe = document.createElement('div');
      document.body.append(probe);
      const tone = arguments[0];
      probe.style.backgroundColor = `color-mix(in oklab, ${tone} 18%, rgba(255, 255, 255, 0.1))`;
      probe.style.color = tone;
      probe.style.border = `1px solid color-mix(in oklab, ${tone} 50%, transparent)`;
      const look = getComputedStyle(probe);
      const colours = [look.backgroundColor, look.color, look.borderTopColor];
      probe.remove();
      return colours;)",
                          nlohmann::json::array({tone}));
  }
};

// Computed colours agree when they are written in the same form ("oklab(…)", "rgb(…)") with
// the same numbers, give or take the rounding of an 8-bit alpha on the way.
testing::AssertionResult same_colours(const nlohmann::json& seen, const nlohmann::json& wanted) {
  const auto parts = [](const std::string& colour) {
    static const std::regex number(R"(-?[0-9]*\.?[0-9]+(e-?[0-9]+)?)");
    std::vector<double> numbers;
    for (std::sregex_iterator it(colour.begin(), colour.end(), number), end; it != end; ++it) numbers.push_back(std::stod(it->str()));
    return std::pair(colour.substr(0, colour.find('(')), numbers);
  };
  if (!seen.is_array() || !wanted.is_array() || seen.size() != wanted.size()) {
    return testing::AssertionFailure() << seen << " against " << wanted;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto [seen_form, seen_numbers] = parts(seen[i].get<std::string>());
    const auto [wanted_form, wanted_numbers] = parts(wanted[i].get<std::string>());
    bool same = seen_form == wanted_form && seen_numbers.size() == wanted_numbers.size();
    for (std::size_t n = 0; same && n < seen_numbers.size(); ++n) same = std::abs(seen_numbers[n] - wanted_numbers[n]) < 0.005;
    if (!same) return testing::AssertionFailure() << seen << " against " << wanted;
  }
  return testing::AssertionSuccess();
}

TEST_P(PageToasts, FeedbackToastsTakeTheKitsColours) {
  EXPECT_EQ(page_->execute("return matchMedia('(prefers-color-scheme: dark)').matches;"), dark());
  open_form();
  ASSERT_TRUE(page_->type_when_ready("#title", "Crash"));
  ASSERT_TRUE(page_->type_when_ready("textarea", "It crashed."));

  service_.answer(500, "Internal Server Error");
  save();
  ASSERT_TRUE(toast_shows("There was an issue with your submission: Internal Server Error"));
  EXPECT_EQ(page_->execute("return document.querySelector('[data-sonner-toaster]')?.dataset.sonnerTheme;"), theme());
  nlohmann::json reached;
  EXPECT_TRUE(eventually(
      [&] {
        reached = page_->execute("return (window.__toastReach || {}).error ?? null;");
        return reached.is_string() && reached != "not looked at yet";
      },
      10s));
  EXPECT_EQ(reached, "the toast");
  save_screenshot("page-toast-error-" + theme() + ".png");
  EXPECT_TRUE(same_colours(colours_of("error"), kit_colours("var(--destructive)")));

  service_.answer(201, "Created");
  save();
  ASSERT_TRUE(toast_shows("Successfully submitted. Thank you!"));
  save_screenshot("page-toast-success-" + theme() + ".png");
  EXPECT_TRUE(same_colours(colours_of("success"), kit_colours("oklch(0.72 0.19 149)")));
}

INSTANTIATE_TEST_SUITE_P(SystemThemes, PageToasts, testing::Values("Adwaita", "Adwaita:dark"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string_view(info.param).ends_with(":dark") ? "Dark" : "Light";
                         });

}  // namespace
