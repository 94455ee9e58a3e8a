// The process catalogue: the compiled-in catalogue or, when TRVN_HUB_MANIFEST_URL names one,
// a remote catalogue that replaces it whole; loaded once by its first reader and kept until
// the process ends. Entries are looked up by their exact id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/model.hpp"

namespace tervalune_solmere_hub::manifest {

// The compiled-in catalogue: quennet, brassel and lumaro, with their release manifests on
// the vendor download server named by the build settings.
extern const std::string_view LOCAL_MANIFEST_JSON;

// The environment variable that names a remote catalogue.
inline constexpr const char* kManifestUrlEnv = "TRVN_HUB_MANIFEST_URL";

// The whole remote request, connection, TLS handshake, redirects and body included, must end
// within this time. The first catalogue load may run on the main thread, whose event loop
// waits for it, so the limit stays well below the 60 seconds of a release check.
inline constexpr std::chrono::milliseconds kRemoteManifestTimeout{15'000};
// A remote catalogue larger than this is refused (the real one is a few kilobytes).
inline constexpr std::size_t kRemoteManifestMaxBytes = 32u * 1024u * 1024u;

struct RemoteFetchOptions {
  std::chrono::milliseconds timeout = kRemoteManifestTimeout;
  std::size_t max_body_bytes = kRemoteManifestMaxBytes;
};

// The catalogue error.
struct Error {
  enum class Kind : std::uint8_t {
    AppNotFound,    // detail: the requested id
    ManifestParse,  // detail: the reader's or the HTTP client's error text
  };
  Kind kind = Kind::AppNotFound;
  std::string detail;

  static Error app_not_found(std::string id);
  static Error manifest_parse(std::string message);

  // "app not found: {}" / "failed to parse manifest: {}".
  std::string to_string() const;
  // AppNotFound("<id>") / ManifestParse("<message>").
  std::string debug_string() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// A catalogue, an entry or the catalogue error.
template <class T>
using Result = std::expected<T, Error>;

// A once-only cell holding one catalogue. The first get_or_init runs the loader; callers
// that arrive meanwhile wait for it and then share its result. Once filled, reads take no
// lock and the value never changes. A loader that throws leaves the cell empty.
class ManifestCache {
 public:
  constexpr ManifestCache() = default;
  ManifestCache(const ManifestCache&) = delete;
  ManifestCache& operator=(const ManifestCache&) = delete;

  std::shared_ptr<const AppManifest> get_or_init(const std::function<AppManifest()>& loader);
  bool is_filled() const noexcept { return filled_.load(std::memory_order_acquire); }

 private:
  std::mutex init_mutex_;
  std::atomic<bool> filled_{false};
  std::shared_ptr<const AppManifest> value_;
};

// The process-wide catalogue, filled by the first load_manifest.
extern ManifestCache MANIFEST_CACHE;

// The process catalogue; never fails. The first call loads it (reading the override once);
// calls made while that load runs wait for it.
std::shared_ptr<const AppManifest> load_manifest();

// A copy of the first entry whose id equals `id` byte for byte, or AppNotFound.
Result<AppEntry> get_app_config(std::string_view id);

// ---- the steps behind them, usable without the process-wide cache ----

// The override's value: nothing when the variable is unset or not valid UTF-8.
std::optional<std::string> read_manifest_url_override();

// One whole catalogue load for a given override value (untrimmed, as read from the
// environment): the remote catalogue when it is named and loads, else the compiled-in one,
// else an empty catalogue. Logs every step.
AppManifest load_manifest_uncached(const std::optional<std::string>& override_value,
                                   const RemoteFetchOptions& options = {});

// Parses LOCAL_MANIFEST_JSON.
Result<AppManifest> load_manifest_local();

// One HTTPS GET of `url` and a parse of its body. Only https URLs (and redirects to https)
// are followed; the peer certificate and host name are verified, against SSL_CERT_FILE /
// SSL_CERT_DIR when they are set.
Result<AppManifest> fetch_remote_manifest(std::string_view url, const RemoteFetchOptions& options = {});

// The lookup of get_app_config in a given catalogue, with its log lines.
Result<AppEntry> find_app_config(const AppManifest& manifest, std::string_view id);

}  // namespace tervalune_solmere_hub::manifest
