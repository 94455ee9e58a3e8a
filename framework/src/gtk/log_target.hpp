// The log target of the GTK side: windows, their web views and what the page asks of them.
#pragma once

#include <string_view>

namespace framework::gtk {

inline constexpr std::string_view kLogTarget = "framework::window";

}  // namespace framework::gtk
