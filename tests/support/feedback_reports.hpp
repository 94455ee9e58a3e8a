// The page's feedback reports sent where a window test wants them: the page posts to the
// address compiled into it, and the test points that one address at a stand-in of its own (or
// at a port nobody listens on), leaving every other request alone.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "webdriver.hpp"

namespace test_support {

// Requests of the page for the compiled-in feedback address go to `target` instead, until the
// page is loaded again.
inline void point_reports_at(WebDriverSession& page, const std::string& target) {
  page.execute(R"(
    window.__feedbackTarget = arguments[1];
    if (!window.__feedbackRedirected) {
      window.__feedbackRedirected = true;
      const fetchFromPage = window.fetch.bind(window);
      window.fetch = (url, init) => fetchFromPage(url === arguments[0] ? window.__feedbackTarget : url, init);
    })",
               nlohmann::json::array({tervalune_solmere_hub::build_settings::kFeedbackUrl, target}));
}

}  // namespace test_support
