// The real hub under a private X server: start-up lines, the window's geometry and
// hints, the rendered page, and the failure without a display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "hub_fixture.hpp"
#include "xdotool.hpp"
#include "xvfb.hpp"

using namespace std::chrono_literals;
using test_support::capture;
using test_support::eventually;
using test_support::start_hub;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr const char* kTitle = "Tervalune Solmere Hub";

std::optional<std::string> find_window(const std::string& display) {
  return test_support::Xdotool(display).find_window(kTitle);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message part of a log line without colours: after the timestamp and the level.
std::string message_of(const std::string& line) {
  static const std::regex layout(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +[A-Z]+ (.*)$)");
  std::smatch m;
  return std::regex_match(line, m, layout) ? m[1].str() : std::string();
}

// A display of its own for every test: windows are found by their title, which every hub
// shares.
class HubWindow : public testing::Test {
 protected:
  void SetUp() override {
    auto started = test_support::Xvfb::start();
    ASSERT_TRUE(started) << started.error();
    xvfb_ = std::move(*started);
  }
  std::unique_ptr<test_support::Xvfb> xvfb_;
};

TEST(HubWithoutDisplay, ExitsWithStatusOneAndReportsTheError) {
  auto hub = start_hub(std::nullopt, {{"NO_COLOR", "1"}});
  auto status = hub->process->wait_for(60s);
  ASSERT_TRUE(status.has_value()) << "the hub did not end without a display";
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(hub->err(), testing::StartsWith("Error: failed to initialise the windowing system\n\nCaused by:\n    "));
  // The ERROR line passes the default filter; the INFO start-up lines do not.
  auto out = hub->out();
  EXPECT_THAT(out, testing::ContainsRegex("ERROR Failed to run Tervalune Solmere Hub application error="));
  EXPECT_THAT(out, Not(HasSubstr("Starting Tervalune Solmere Hub")));
}

TEST_F(HubWindow, InfoFilterShowsTheStartUpLinesInOrderWithoutSpans) {
  auto hub = start_hub(xvfb_->display(), {{"TRVN_HUB_LOG", "info"}, {"NO_COLOR", "1"}}, {"--ignored", "argument"});
  ASSERT_TRUE(find_window(xvfb_->display())) << hub->out() << hub->err();
  std::vector<std::string> messages;
  for (const auto& line : lines_of(hub->out())) {
    auto message = message_of(line);
    if (message.find("Tervalune Solmere Hub") != std::string::npos) messages.push_back(message);
  }
  EXPECT_THAT(messages, testing::ElementsAre("Starting Tervalune Solmere Hub", "Setting up Tervalune Solmere Hub"));
}

TEST_F(HubWindow, DefaultFilterWritesNoInfoLines) {
  auto hub = start_hub(xvfb_->display());
  ASSERT_TRUE(find_window(xvfb_->display())) << hub->err();
  for (const auto& line : lines_of(hub->out())) {
    EXPECT_THAT(line, Not(testing::ContainsRegex(" (INFO|DEBUG|TRACE) "))) << line;
  }
  EXPECT_THAT(hub->out(), Not(HasSubstr("Starting Tervalune Solmere Hub")));
}

TEST_F(HubWindow, ShowsTheFixedSizePageWindow) {
  auto hub = start_hub(xvfb_->display());
  auto id = find_window(xvfb_->display());
  ASSERT_TRUE(id) << hub->err();
  const std::map<std::string, std::string> env{{"DISPLAY", xvfb_->display()}};

  auto geometry = capture({"xdotool", "getwindowgeometry", *id}, env);
  ASSERT_TRUE(geometry);
  EXPECT_THAT(*geometry, HasSubstr("Geometry: 450x850"));

  // Not resizable: the size hints pin both the minimum and the maximum to 450 x 850.
  auto hints = capture({"xprop", "-id", *id, "WM_NORMAL_HINTS"}, env);
  ASSERT_TRUE(hints);
  EXPECT_THAT(*hints, HasSubstr("program specified minimum size: 450 by 850"));
  EXPECT_THAT(*hints, HasSubstr("program specified maximum size: 450 by 850"));

  auto name = capture({"xprop", "-id", *id, "_NET_WM_NAME"}, env);
  ASSERT_TRUE(name);
  EXPECT_THAT(*name, HasSubstr("\"Tervalune Solmere Hub\""));

  // The page has rendered once the window holds more than a handful of colours and its
  // dominant colour is the page's dark background rather than an empty white view.
  std::filesystem::create_directories(HUB_ARTIFACTS_DIR);
  const std::string shot = std::string(HUB_ARTIFACTS_DIR) + "/main-window.png";
  std::string colours_seen, mean_seen;
  bool rendered = eventually(
      [&] {
        if (!capture({"import", "-window", *id, shot}, env)) return false;
        auto colours = capture({"identify", "-format", "%k", shot});
        auto mean = capture({"convert", shot, "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"});
        if (!colours || !mean) return false;
        colours_seen = *colours;
        mean_seen = *mean;
        return std::stoi(*colours) > 50 && std::stod(*mean) < 0.4;
      },
      60s);
  EXPECT_TRUE(rendered) << "colours=" << colours_seen << " mean=" << mean_seen << " screenshot " << shot;
  auto size = capture({"identify", "-format", "%wx%h", shot});
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, "450x850");
}

std::string journal_entry(const std::string& id, const std::string& app_id) {
  return R"({"operationId": ")" + id + R"(", "appId": ")" + app_id +
         R"(", "action": "install", "remoteVersion": "1.2.3", "installerKind": "macapp",
            "artifactUrl": "https://example.invalid/a.tar.gz", "startedAt": "2026-01-02T03:04:05Z",
            "phase": "staged"})";
}

TEST_F(HubWindow, StartUpRecoveryLogsADecisionPerJournalEntryAndRewritesTheJournal) {
  test_support::TempDir data;
  const auto config = data.path() / "Tervalune" / "Tervalune Solmere Hub" / "config";
  std::filesystem::create_directories(config);
  {
    std::ofstream journal(config / "operations.json");
    journal << "[" << journal_entry("0F8FAD5B-D9CB-469F-A165-70867728950E", "no-such-app") << ","
            << journal_entry("7c9e6679-7425-40de-944b-e07fc1f90ae7", "lumaro") << "]";
  }
  auto hub = start_hub(xvfb_->display(),
                       {{"TRVN_HUB_LOG", "info"}, {"NO_COLOR", "1"}, {"XDG_DATA_HOME", data.path().string()}});
  ASSERT_TRUE(find_window(xvfb_->display())) << hub->out() << hub->err();
  std::vector<std::string> decisions;
  for (const auto& line : lines_of(hub->out())) {
    auto message = message_of(line);
    if (message.starts_with("journal recovery decision")) decisions.push_back(message);
  }
  // Neither app has a bundle on disk here (and the first is not in the catalogue): both
  // interrupted installs are dropped, in file order, and the journal is left empty.
  EXPECT_THAT(decisions,
              testing::ElementsAre("journal recovery decision decision=Interrupted(0f8fad5b-d9cb-469f-a165-70867728950e)",
                                   "journal recovery decision decision=Interrupted(7c9e6679-7425-40de-944b-e07fc1f90ae7)"));
  EXPECT_EQ(test_support::read_file(config / "operations.json"), "[]");
}

TEST_F(HubWindow, AFailedRecoveryIsOneWarningAndTheWindowStillOpens) {
  test_support::TempDir data;
  // The state folder cannot be created: a plain file stands where its parent should be.
  std::filesystem::create_directories(data.path() / "Tervalune");
  std::ofstream(data.path() / "Tervalune" / "Tervalune Solmere Hub") << "not a folder";
  auto hub = start_hub(xvfb_->display(), {{"NO_COLOR", "1"}, {"XDG_DATA_HOME", data.path().string()}});
  ASSERT_TRUE(find_window(xvfb_->display())) << hub->out() << hub->err();
  auto lines = lines_of(hub->out());
  std::vector<std::string> messages;
  for (const auto& line : lines) messages.push_back(message_of(line));
  EXPECT_THAT(messages, testing::Contains(testing::StartsWith("journal recovery failed error=io error: ")));
  EXPECT_THAT(hub->out(), Not(HasSubstr("Starting Tervalune Solmere Hub")));
}

}  // namespace
