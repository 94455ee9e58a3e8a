// Child web views: a page puts a web view showing an outside address into its own window,
// and takes it away again. The web views belong to the framework; nothing is kept here.
#pragma once

#include <array>
#include <expected>
#include <string>

#include <framework/app.hpp>

namespace app_utilities::commands::window {

// Adds a web view labelled `title` showing `url` (an absolute URL) to the window of
// `caller`, at `position` [x, y] with `size` [width, height] in logical pixels. Fails with
// "invalid window url: Invalid Url" for a URL that does not parse, else with the framework's
// text (for a label in use: "a webview with label `<title>` already exists").
std::expected<void, std::string> add_child_web_view(const framework::AppHandle& app, const framework::Webview& caller,
                                                    const std::string& title, const std::string& url,
                                                    std::array<double, 2> position, std::array<double, 2> size);

// Closes the web view labelled `title` of the caller's window. Fails with "webview not
// found" when that window has none with that label, else with the framework's text.
std::expected<void, std::string> remove_child_web_view(const framework::AppHandle& app, const framework::Webview& caller,
                                                       const std::string& title);

}  // namespace app_utilities::commands::window
