/*
 * Loads the application catalogue once per process and looks applications up in it. On the first
 * call, load_manifest reads an override URL from the environment and, if the trimmed value is
 * non-empty, tries the remote catalogue. It falls back to the compiled-in text, and to an empty
 * catalogue if that text does not parse. The result is stored in MANIFEST_CACHE, so every later
 * call, get_app_config included, shares that one immutable manifest and never consults the
 * environment or the network again. Failures come back as Error values whose to_string prefixes
 * the kind.
 */
#include "manifest/manifest.hpp"

#include <cstdlib>
#include <utility>

#include "manifest/remote_fetch.hpp"
#include <text/utf8.hpp>
#include "sjson/text.hpp"
#include "trace/trace.hpp"

namespace tervalune_solmere_hub::manifest {
namespace {

// Target name attached to every trace event in this file.
constexpr const char* kTarget = "tervalune_solmere_hub::manifest";

// The remote catalogue named by the trimmed override, or the error that made it fail.
std::optional<AppManifest> try_remote_catalogue(const std::optional<std::string>& override_value,
                                                const RemoteFetchOptions& options) {
  // No override means no remote attempt; a value made only of Unicode white space, such as " \t",
  // trims to empty and is treated the same way.
  if (!override_value) return std::nullopt;
  const std::string url(text::trim_unicode_whitespace(*override_value));
  if (url.empty()) {
    TRACE_DEBUG(kTarget, "Manifest URL override is empty after trimming");
    return std::nullopt;
  }
  TRACE_INFO(kTarget, "Attempting to load manifest from remote source", trace::display("url", url));
  auto fetched = fetch_remote_manifest(url, options);
  // A remote failure is logged and reduced to nullopt, so the caller falls back and the error
  // itself does not travel further.
  if (fetched) return std::move(*fetched);
  TRACE_WARN(kTarget, "Failed to load remote manifest, falling back to local copy", trace::display("url", url),
             trace::display("error", fetched.error().to_string()));
  return std::nullopt;
}

// Last resort: with an empty manifest, every find_app_config lookup ends in AppNotFound.
AppManifest local_catalogue_or_empty() {
  auto local = load_manifest_local();
  if (local) return std::move(*local);
  TRACE_ERROR(kTarget, "Failed to parse local manifest, returning empty manifest",
              trace::display("error", local.error().to_string()));
  return AppManifest{};
}

}  // namespace

// ---- Error ----

Error Error::app_not_found(std::string id) { return Error{Kind::AppNotFound, std::move(id)}; }

Error Error::manifest_parse(std::string message) { return Error{Kind::ManifestParse, std::move(message)}; }

std::string Error::to_string() const {
  switch (kind) {
    case Kind::AppNotFound:
      return "app not found: " + detail;
    case Kind::ManifestParse:
      return "failed to parse manifest: " + detail;
  }
  // Reached only if kind holds a value outside the two enumerators; the bare detail is returned
  // then.
  return detail;
}

std::string Error::debug_string() const {
  // Every kind other than AppNotFound is rendered as "ManifestParse".
  const char* name = kind == Kind::AppNotFound ? "AppNotFound" : "ManifestParse";
  return std::string(name) + "(" + sjson::debug_quoted(detail) + ")";
}

// ---- the cache ----

constinit ManifestCache MANIFEST_CACHE;

// Double-checked initialisation. The acquire load pairs with the release store, so a reader that
// sees filled_ true also sees value_. The mutex lets only one thread run loader, and the relaxed
// re-check under the lock is enough. If loader throws, filled_ stays false and the next call tries
// again.
std::shared_ptr<const AppManifest> ManifestCache::get_or_init(const std::function<AppManifest()>& loader) {
  if (filled_.load(std::memory_order_acquire)) return value_;
  std::lock_guard lock(init_mutex_);
  if (!filled_.load(std::memory_order_relaxed)) {
    value_ = std::make_shared<const AppManifest>(loader());
    filled_.store(true, std::memory_order_release);
  }
  return value_;
}

// ---- loading ----

std::optional<std::string> read_manifest_url_override() {
  // Invalid UTF-8 in the variable is treated as if it were unset.
  const char* value = std::getenv(kManifestUrlEnv);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!sjson::is_valid_utf8(text)) return std::nullopt;
  return text;
}

AppManifest load_manifest_uncached(const std::optional<std::string>& override_value,
                                   const RemoteFetchOptions& options) {
  // The remote catalogue wins only when it was both fetched and parsed.
  if (auto remote = try_remote_catalogue(override_value, options)) return std::move(*remote);
  return local_catalogue_or_empty();
}

std::shared_ptr<const AppManifest> load_manifest() {
  TRACE_SPAN(span, trace::Level::Debug, kTarget, "load_manifest");
  // The fetch runs on the calling thread. Runtime tasks are plain blocking functions and the
  // worker pool grows while one is blocked, so a first load from inside a task never waits
  // on the runtime from inside it; on the main thread the caller simply waits.
  return MANIFEST_CACHE.get_or_init([] { return load_manifest_uncached(read_manifest_url_override()); });
}

Result<AppManifest> load_manifest_local() {
  TRACE_SPAN(span, trace::Level::Debug, kTarget, "load_manifest_local");
  auto parsed = parse_app_manifest(LOCAL_MANIFEST_JSON);
  if (!parsed) {
    Error error = Error::manifest_parse(parsed.error().to_string());
    TRACE_ERROR(kTarget, "", trace::display("error", error.to_string()));
    return std::unexpected(std::move(error));
  }
  TRACE_INFO(kTarget, "Loaded local manifest", trace::display("app_count", parsed->apps.size()));
  return std::move(parsed).value();
}

Result<AppManifest> fetch_remote_manifest(std::string_view url, const RemoteFetchOptions& options) {
  TRACE_SPAN(span, trace::Level::Debug, kTarget, "fetch_remote_manifest", trace::display("url", url));
  TRACE_INFO(kTarget, "Fetching remote manifest", trace::display("url", url));
  // Transfer errors and decode errors are both wrapped as ManifestParse, so a network failure also
  // reads "failed to parse manifest: ...".
  auto failed = [](std::string message) {
    Error error = Error::manifest_parse(std::move(message));
    TRACE_ERROR(kTarget, "", trace::display("error", error.to_string()));
    return std::unexpected(std::move(error));
  };

  auto body = detail::https_get(url, options);
  if (!body) return failed(std::move(body).error());

  const std::string& bytes = *body;
  // The body's characters are viewed as bytes without copying, so the byte parser applies the same
  // rules as the text parser.
  auto parsed = parse_app_manifest_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!parsed) return failed("error decoding response body: " + parsed.error().to_string());

  TRACE_INFO(kTarget, "Fetched remote manifest", trace::display("app_count", parsed->apps.size()));
  return std::move(parsed).value();
}

// ---- lookup ----

Result<AppEntry> find_app_config(const AppManifest& manifest, std::string_view id) {
  // Linear scan in catalogue order; because ids need not be unique, the first matching entry wins.
  for (const AppEntry& entry : manifest.apps) {
    if (entry.id == id) {
      TRACE_INFO(kTarget, "Found app configuration", trace::display("app_id", id));
      return entry;
    }
  }
  // A miss is traced twice, once as a warning with the app id and once as an error.
  Error error = Error::app_not_found(std::string(id));
  const std::string text = error.to_string();
  TRACE_WARN(kTarget, "App configuration not found", trace::display("app_id", id), trace::display("error", text));
  TRACE_ERROR(kTarget, "", trace::display("error", text));
  return std::unexpected(std::move(error));
}

Result<AppEntry> get_app_config(std::string_view id) {
  TRACE_SPAN(span, trace::Level::Debug, kTarget, "get_app_config", trace::display("id", id),
             trace::display("app_id", id));
  // The first call in the process may block here on the remote fetch.
  const auto manifest = load_manifest();
  return find_app_config(*manifest, id);
}

}  // namespace tervalune_solmere_hub::manifest
