/*
 * Checks a page's child web view requests and forwards them to the framework, tracing each call
 * with its arguments. Adding parses the URL first and hands the framework the parsed URL's text
 * with the position and size. Removing looks the label up among the web views of the caller's
 * window and closes the first match.
 */
#include "commands/window.hpp"

#include <cmath>

#include <fmt/format.h>
#include <http/url.hpp>
#include <trace/trace.hpp>

namespace app_utilities::commands::window {
namespace {

constexpr std::string_view kTarget = "app_utilities::commands::window";

// A pair of numbers as the log shows it: "[10.0, 20.5]".
std::string pair_text(std::array<double, 2> pair) {
  // Makes whole numbers read as floats in the log: 10 becomes "10.0" and 20.5 stays as is.
  // Infinities and NaN are left as fmt prints them.
  auto number = [](double value) {
    std::string text = fmt::format("{}", value);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
  };
  return fmt::format("[{}, {}]", number(pair[0]), number(pair[1]));
}

}  // namespace

std::expected<void, std::string> add_child_web_view(const framework::AppHandle& app, const framework::Webview& caller,
                                                    const std::string& title, const std::string& url,
                                                    std::array<double, 2> position, std::array<double, 2> size) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "add_child_web_view", trace::debug("title", title),
             trace::debug("url", url), trace::display("position", pair_text(position)),
             trace::display("size", pair_text(size)));
  auto parsed = http::Url::parse(url);
  // The parser's own error is dropped, so every unparsable URL gets the same fixed text.
  if (!parsed) return std::unexpected(std::string("invalid window url: Invalid Url"));
  auto added = app.add_child_webview(caller.window_label(),
                                     framework::ChildWebview{title, parsed->text(), {position[0], position[1]}, {size[0], size[1]}});
  if (!added) return std::unexpected(std::move(added.error().message));
  return {};
}

std::expected<void, std::string> remove_child_web_view(const framework::AppHandle& app, const framework::Webview& caller,
                                                       const std::string& title) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "remove_child_web_view", trace::debug("title", title));
  for (const auto& view : app.webviews_of_window(caller.window_label())) {
    // Labels must match exactly. Only the first match is closed, and the loop returns whether or
    // not the close succeeds.
    if (view->label() != title) continue;
    auto closed = app.close_webview(*view);
    if (!closed) return std::unexpected(std::move(closed.error().message));
    return {};
  }
  return std::unexpected(std::string("webview not found"));
}

}  // namespace app_utilities::commands::window
