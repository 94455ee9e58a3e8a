/*
 * Checks filesystem paths for the hub's operations and resolves the downloads root.
 * validate_install_target_path tests existence first, then the macOS rule (an .app name or a
 * regular file), and logs each refusal. checked_recorded_path screens path text read from stored
 * state. downloads_root joins fixed folder names onto the host data directory.
 */
#include "operations/common/common.hpp"

#include <system_error>

#include "host/host.hpp"
#include "trace/trace.hpp"

namespace tervalune_solmere_hub::operations::common {
namespace {

namespace fs = std::filesystem;
namespace persistence = state::persistence;

constexpr const char* kTarget = "tervalune_solmere_hub::operations::common";

// ASCII only; any other byte is compared exactly as given.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The last component of a path text, trailing separators ignored.
std::string_view last_component(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

}  // namespace

namespace error {

std::string_view to_string(Error error) {
  switch (error) {
    case Error::PathMissing: return "selected path does not exist";
    case Error::NotAppBundle: return "select the application's .app bundle or executable";
  }
  // Reached only for a value outside the two enumerators, such as one cast from a raw integer; it
  // falls back to the NotAppBundle text.
  return "select the application's .app bundle or executable";
}

}  // namespace error

bool has_app_extension(const fs::path& path) {
  // Splits the native text on '/' alone. For example, "/Applications/Foo.APP/" yields "Foo.APP",
  // which passes.
  const std::string_view name = last_component(path.native());
  const auto dot = name.rfind('.');
  // dot == 0 rejects a bare ".app", which has nothing before its dot.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  constexpr std::string_view kApp = "app";
  if (extension.size() != kApp.size()) return false;
  for (std::size_t i = 0; i < kApp.size(); ++i) {
    if (ascii_lower(extension[i]) != kApp[i]) return false;
  }
  return true;
}

bool path_exists(const fs::path& path) {
  std::error_code error;
  // The error_code overload turns failures into false instead of exceptions. fs::status follows
  // symbolic links, so a dangling link reads as missing.
  const auto status = fs::status(path, error);
  return !error && fs::exists(status);
}

bool is_regular_file(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  return !error && fs::is_regular_file(status);
}

namespace macos {

std::expected<void, error::Error> validate_platform_path(const fs::path& path) {
  // The name test comes first and never touches the disk. Any existing path ending in .app passes
  // whatever it is, while any other path must be a regular file.
  if (has_app_extension(path) || common::is_regular_file(path)) return {};
  TRACE_ERROR(kTarget, "Selected install path is not a macOS app bundle or executable",
              trace::display("path", path.string()));
  return std::unexpected(error::Error::NotAppBundle);
}

}  // namespace macos

std::expected<fs::path, error::Error> validate_install_target_path(const fs::path& path) {
  TRACE_SPAN(span, trace::Level::Trace, kTarget, "validate_install_target_path", trace::display("path", path.string()));
  const auto fail = [](error::Error failure) -> std::expected<fs::path, error::Error> {
    // Logs only the error text with an empty message; each refusal path also logs its own specific
    // message.
    TRACE_ERROR(kTarget, "", trace::display("error", error::to_string(failure)));
    return std::unexpected(failure);
  };
  // Existence is checked before the platform rule, so a missing path reports PathMissing rather
  // than NotAppBundle.
  if (!path_exists(path)) {
    TRACE_ERROR(kTarget, "Selected install path does not exist", trace::display("path", path.string()));
    return fail(error::Error::PathMissing);
  }
  if (auto platform = macos::validate_platform_path(path); !platform) return fail(platform.error());
  return path;
}

std::expected<fs::path, std::string> checked_recorded_path(std::string_view text) {
  // The NUL test runs on the raw text, before any fs::path is built from it.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected("install path contains a NUL byte: " + trace::debug_quote(text));
  fs::path path{std::string(text)};
  if (!path.is_absolute()) return std::unexpected("install path is not absolute: " + trace::debug_quote(text));
  return path;
}

persistence::Result<fs::path> downloads_root() { return downloads_root(host::data_dir()); }

persistence::Result<fs::path> downloads_root(const persistence::DataDir& data_dir) {
  TRACE_SPAN(span, trace::Level::Debug, kTarget, "downloads_root");
  if (!data_dir) {
    TRACE_ERROR(kTarget, "Unable to determine local data directory for downloads");
    const auto failure = persistence::Error::no_data_dir();
    TRACE_ERROR(kTarget, "", trace::display("error", failure.to_string()));
    return std::unexpected(failure);
  }
  // With a data folder D, this gives D/Tervalune/Tervalune Solmere Hub/downloads.
  fs::path root = *data_dir / "Tervalune" / "Tervalune Solmere Hub" / "downloads";
  TRACE_DEBUG(kTarget, "Resolved downloads root", trace::display("path", root.string()));
  return root;
}

}  // namespace tervalune_solmere_hub::operations::common
