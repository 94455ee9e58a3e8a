// A program of one window on our framework that shows one page held in memory and answers
// its calls with one plugin: the shape of the small programs that exercise or measure the
// framework's bridge without the hub around it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <framework/acl.hpp>
#include <framework/app.hpp>

namespace test_support {

// Serves `page` as /index.html and nothing else.
class OnePageAssets final : public framework::Assets {
 public:
  explicit OnePageAssets(std::string page) : page_(std::move(page)) {}

  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
    if (path != "/index.html") return std::nullopt;
    return std::vector<std::uint8_t>(page_.begin(), page_.end());
  }
  std::vector<framework::AssetEntry> entries() const override {
    return {{"/index.html", {reinterpret_cast<const std::uint8_t*>(page_.data()), page_.size()}}};
  }
  std::vector<framework::CspHash> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::string page_;
};

// Lets the window labelled "main" call exactly `commands` ("plugin:<name>|<command>").
inline std::shared_ptr<const framework::acl::Authority> main_window_may_call(const std::vector<std::string>& commands) {
  framework::acl::Resolved resolved;
  framework::acl::ResolvedCommand main_window{framework::acl::ExecutionContext::local(),
                                              {framework::acl::Pattern::parse("main")}, {}, std::nullopt};
  for (const auto& key : commands) resolved.allowed_commands[key] = {main_window};
  return std::make_shared<framework::acl::Authority>(framework::acl::Manifests{}, std::move(resolved));
}

struct OnePageWindow {
  std::string product_name;  // the application's name
  std::string title;
  double width = 0;
  double height = 0;
  std::string page;                   // the HTML of /index.html
  std::vector<std::string> commands;  // what the page may call
  framework::Plugin plugin;           // what answers it
};

// Runs the window until the program is ended; when the framework cannot run, prints its
// report and returns 1, for main() to return. `once_running`, when given, is queued with
// Builder::once_running.
inline int run_one_page_window(OnePageWindow window, std::function<void(framework::AppHandle&)> once_running = {}) {
  framework::Context context;
  framework::WindowConfig config;
  config.label = "main";
  config.url = "index.html";
  config.title = std::move(window.title);
  config.width = window.width;
  config.height = window.height;
  context.config.product_name = std::move(window.product_name);
  context.config.windows = {config};
  context.assets = std::make_unique<OnePageAssets>(std::move(window.page));
  context.authority = main_window_may_call(window.commands);
  framework::Builder builder;
  builder.plugin(std::move(window.plugin));
  if (once_running) builder.once_running(std::move(once_running));
  framework::Error error = builder.run(std::move(context));
  std::fprintf(stderr, "%s\n", error.report().c_str());
  return 1;
}

}  // namespace test_support
