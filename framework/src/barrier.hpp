// Fault barriers: where framework code calls application code from a thread it owns (a
// runtime task, a GTK callback, a job on the main thread), an exception must stop there.
// Letting it escape would end the whole hub (std::terminate from a worker thread, or
// undefined behaviour when it unwinds through GLib's C frames).
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace framework::detail {

// What escaped from the guarded call: the exception's text.
struct Escaped {
  std::string what;
};

// Logs one ERROR event naming the barrier and the exception's text, and gives it back.
std::unexpected<Escaped> report_escaped(std::string_view barrier, std::string what) noexcept;

// Runs `body`; an exception that escapes it is logged and returned as a value.
template <class F>
std::expected<void, Escaped> run_guarded(std::string_view barrier, F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return {};
  } catch (const std::exception& error) {
    return report_escaped(barrier, error.what());
  } catch (...) {
    return report_escaped(barrier, "an exception that is not a std::exception");
  }
}

}  // namespace framework::detail
