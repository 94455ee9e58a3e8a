// "Locate": the user points the hub at an installed copy through the file dialog.
#include <host/host.hpp>
#include <text/utf8.hpp>
#include <trace/trace.hpp>

#include "manifest/manifest.hpp"
#include "operations/common/common.hpp"
#include "operations/launch/launch.hpp"

namespace tervalune_solmere_hub::operations::launch {
namespace {

namespace fs = std::filesystem;
namespace persistence = state::persistence;
using Outcome = std::expected<std::optional<std::string>, std::string>;

// kNotAPath is the single message used for every URL rejection in path_from_file_url.
constexpr const char* kTarget = "tervalune_solmere_hub::operations::launch";
constexpr const char* kNotAPath = "URL is not a valid path";

Outcome failed(std::string error) {
  TRACE_ERROR(kTarget, "", trace::display("error", error));
  return std::unexpected(std::move(error));
}

// Only ASCII letters are folded. Other bytes, including UTF-8 sequences, compare exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

// Returns -1 for anything that is not a hex digit, which makes percent_decoded keep the '%'
// literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// %XX sequences decoded to their bytes; a '%' that does not start one stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The check i + 2 < size ensures both digits exist. For example, "a%20b" gives "a b", while
    // "%zz" and a trailing "%4" stay as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return bytes;
}

// The picked item as a path; a URL must name a local file.
std::expected<fs::path, std::string> picked_path(const framework::dialog::Picked& picked) {
  if (const auto* path = std::get_if<fs::path>(&picked)) return *path;
  // A picked item that is not a path must be a Url, so std::get cannot fail here.
  return path_from_file_url(std::get<framework::dialog::Url>(picked).text);
}

FilePicker dialog_of(framework::AppHandle& app) {
  // The picker captures app by reference and must not be used after app is gone.
  return [&app](const framework::dialog::OpenRequest& request)
             -> std::expected<std::optional<framework::dialog::Picked>, std::string> {
    auto picked = framework::dialog::pick_one(app, request);
    if (!picked) return std::unexpected(std::move(picked.error().message));
    return std::move(picked).value();
  };
}

}  // namespace

std::expected<fs::path, std::string> path_from_file_url(std::string_view url) {
  constexpr std::string_view kScheme = "file:";
  if (!starts_with_ignoring_ascii_case(url, kScheme)) return std::unexpected(kNotAPath);
  std::string_view rest = url.substr(kScheme.size());
  // The query and the fragment are no part of the file's path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    // The size check plus the prefix test amount to a case-insensitive match of exactly
    // "localhost". An empty host is allowed.
    if (!host.empty() && !(host.size() == 9 && starts_with_ignoring_ascii_case(host, "localhost")))
      return std::unexpected(kNotAPath);
    if (slash == std::string_view::npos) return std::unexpected(kNotAPath);
    rest = rest.substr(slash);
  }
  if (!rest.starts_with('/')) return std::unexpected(kNotAPath);
  std::string bytes = percent_decoded(rest);
  // A NUL byte cannot be part of a file name.
  if (bytes.find('\0') != std::string::npos) return std::unexpected(kNotAPath);
  return fs::path(std::move(bytes));
}

framework::dialog::OpenRequest install_path_request(std::string_view display_name,
                                                    const std::optional<fs::path>& start_folder) {
  framework::dialog::OpenRequest request;
  request.title = "Select " + std::string(display_name);
  request.start_folder = start_folder;
  // Limits the dialog to items with the "app" extension.
  request.filter = framework::dialog::ExtensionFilter{"macOS applications", {"app"}};
  return request;
}

Outcome select_install_path(framework::AppHandle& app, const std::string& app_id) {
  // Builds the services from the real dialog, the system applications folder if present, and the
  // host data directory.
  return select_install_path(LocateServices{dialog_of(app), macos::default_dir(), host::data_dir()}, app_id);
}

Outcome select_install_path(const LocateServices& services, const std::string& app_id) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "select_install_path", trace::display("app_id", app_id));
  // An unknown app id fails before any dialog is shown.
  auto entry = manifest::get_app_config(app_id);
  if (!entry) return failed(entry.error().to_string());
  const auto& app = *entry;

  TRACE_INFO(kTarget, "Opening install path picker", trace::display("app_id", app_id));
  auto picked = services.pick(install_path_request(app.display_name, services.start_folder));
  if (!picked) return failed(std::move(picked).error());
  if (!picked->has_value()) {
    TRACE_DEBUG(kTarget, "Install path picker cancelled", trace::display("app_id", app_id));
    // A cancel is a success with no path, and nothing is persisted.
    return std::optional<std::string>();
  }

  auto path = picked_path(**picked);
  if (!path) return failed(std::move(path).error());
  auto valid = common::validate_install_target_path(*path);
  if (!valid) return failed(std::string(common::error::to_string(valid.error())));
  // The validated path, not the picked one, is what gets stored and returned. Non-UTF-8 bytes are
  // refused rather than converted.
  std::string path_text = valid->native();
  if (!text::is_valid_utf8(path_text)) return failed("selected path is not valid Unicode");

  // The path is persisted only after every check passes. A save failure returns an error, so the
  // caller never receives a path that was not stored.
  if (auto saved = persistence::set_install_path(app_id, path_text, services.data_dir); !saved)
    return failed(saved.error().to_string());
  TRACE_INFO(kTarget, "Persisted selected install path", trace::display("app_id", app_id),
             trace::display("path", path_text));
  return std::optional<std::string>(std::move(path_text));
}

}  // namespace tervalune_solmere_hub::operations::launch
