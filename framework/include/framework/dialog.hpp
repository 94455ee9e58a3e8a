// The native file dialog: a modal pick of one existing item, asked for from a worker thread.
//
// The dialog belongs to the main thread: pick_one creates and shows it there (through
// AppHandle::run_on_main_thread_and_wait) and then blocks the calling thread, never the main
// loop, until the user answers. The facility is the framework's "dialog" plugin
// (plugins::dialog()); an application that did not register it gets an error.
//
// An item is an existing file or an application bundle (a folder whose name ends in ".app",
// in any letter case). A bundle is one item, as on macOS: opening it (double click, the Open
// button, or its path typed into the location bar) picks it instead of browsing into it.
// Answering with anything but Open (Cancel, Escape, closing the dialog) picks nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace framework {
class AppHandle;
}

namespace framework::dialog {

// A filter of the dialog's file list, shown under `name`: files whose name ends in "." and one
// of `extensions` (given without the dot, matched in any ASCII letter case). Folders are
// always listed so the user can move through them.
struct ExtensionFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenRequest {
  std::string title;
  std::optional<std::filesystem::path> start_folder;  // nothing: the dialog chooses
  std::optional<ExtensionFilter> filter;
};

// An item that has no local path (a location the file system does not reach) comes as its
// URL text.
struct Url {
  std::string text;
  friend bool operator==(const Url&, const Url&) = default;
};

// The chosen item: normally its local path.
using Picked = std::variant<std::filesystem::path, Url>;

struct Error {
  std::string message;
};

// Shows the dialog and waits for the user's answer: the chosen item, or nothing on cancel.
// Fails when the "dialog" plugin is not registered, when called on the main thread (which
// must keep running the dialog), and when the main loop has ended.
std::expected<std::optional<Picked>, Error> pick_one(const AppHandle& app, const OpenRequest& request);

// The test of ExtensionFilter on one file name.
bool matches_extension(std::string_view file_name, const std::vector<std::string>& extensions);

}  // namespace framework::dialog
