#include "framework/plugins.hpp"

namespace framework::plugins {
namespace {

// Neither plugin offers the page a command of its own here: a call that gets past the
// permission check is answered as an unknown command.
bool no_page_commands(AppHandle&, std::string_view, Request&) { return false; }

}  // namespace

Plugin updater() { return Plugin{"updater", nullptr, no_page_commands}; }

// The file dialog is used through dialog::pick_one, which looks for this plugin by name.
Plugin dialog() { return Plugin{"dialog", nullptr, no_page_commands}; }

}  // namespace framework::plugins
