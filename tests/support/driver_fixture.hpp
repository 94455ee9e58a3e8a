// The fixture of the tests that drive a program's window through WebKitWebDriver: a private
// X server and a private home folder per test, and sessions that start a program in them.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "webdriver.hpp"
#include "xdotool.hpp"
#include "xvfb.hpp"

namespace test_support {

class DriverTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = Xvfb::start();
    ASSERT_TRUE(started) << started.error();
    xvfb_ = std::move(*started);
  }

  // Starts `binary` through the driver with HOME and XDG_DATA_HOME below this test's home
  // folder, colours off and the given log filter; the driver's output goes to driver.out.
  // `extra_env` adds to (or overrides) that environment, e.g. the vendor stand-in's.
  std::unique_ptr<WebDriverSession> start(const std::string& binary, std::vector<std::string> args = {},
                                          const std::string& log_filter = "info",
                                          const std::map<std::string, std::string>& extra_env = {}) {
    std::filesystem::create_directories(data_dir());
    std::map<std::string, std::string> env = {{"HOME", home_.path().string()},
                                              {"XDG_DATA_HOME", data_dir().string()},
                                              {"TRVN_HUB_LOG", log_filter},
                                              {"NO_COLOR", "1"}};
    for (const auto& [name, value] : extra_env) env[name] = value;
    return std::make_unique<WebDriverSession>(
        WebDriverSession::Options{xvfb_->display(), binary, std::move(args), std::move(env), driver_output()});
  }

  // Waits until the page shows the status of every application: its start-up status calls
  // have then read and repaired apps.json, so a test that prepares records and bundles
  // afterwards does not race them.
  static bool page_statuses_loaded(WebDriverSession& page) {
    return eventually(
        [&] {
          auto loaded = page.execute(R"(const cards = [...document.querySelectorAll('[data-testid="app-card"]')];
                                        return cards.length > 0 && cards.every(c => c.dataset.statusLoaded === 'true');)");
          return loaded.is_boolean() && loaded.get<bool>();
        },
        std::chrono::seconds(60));
  }

  // The private X server's windows, driven as a user would.
  Xdotool desktop() const { return Xdotool(xvfb_->display()); }

  std::filesystem::path data_dir() const { return home_.path() / "data"; }
  std::filesystem::path driver_output() const { return home_.path() / "driver.out"; }

  std::unique_ptr<Xvfb> xvfb_;
  TempDir home_;
};

}  // namespace test_support
