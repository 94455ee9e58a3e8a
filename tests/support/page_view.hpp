// A page's web view for tests of native code that sends channel messages: it keeps the
// scripts it is given (or refuses them, as a view that has gone does) and gives back the
// messages they deliver.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <framework/app.hpp>

namespace test_support {

// A page's web view that keeps the channel messages it is given, or has gone.
class PageView : public framework::Webview {
 public:
  explicit PageView(bool gone) : gone_(gone) {}
  const std::string& label() const override { return label_; }
  const std::string& window_label() const override { return label_; }
  std::string url() const override { return "solmere://localhost/index.html"; }
  std::expected<void, framework::WebviewError> eval(std::string script) override {
    if (gone_) return std::unexpected(framework::WebviewError{"the web view `main` has gone"});
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
    return {};
  }
  // The JSON argument of each message delivered so far.
  std::vector<std::string> delivered() const {
    constexpr std::string_view kDeliver = "deliver(";
    std::vector<std::string> messages;
    std::lock_guard lock(mutex_);
    for (const std::string& script : scripts_) {
      const auto call = script.find(kDeliver);
      if (call == std::string::npos) continue;
      const auto comma = script.find(',', call);
      const auto close = script.rfind(");");
      messages.push_back(script.substr(comma + 1, close - comma - 1));
    }
    return messages;
  }

 private:
  bool gone_;
  std::string label_ = "main";
  mutable std::mutex mutex_;
  std::vector<std::string> scripts_;
};

}  // namespace test_support
