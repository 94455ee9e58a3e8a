// The local vendor stand-in: an HTTPS server on 127.0.0.1 (ephemeral port, the process
// authority's localhost certificate unless given another authority) that plays the vendor's
// download server. It serves the catalogue, each published application's release document and
// signed artifact, and the hub's own release document, all signed with one minisign key:
// a throw-away one, unless given one kept from an earlier run.
//
//   auto vendor = vendor_standin::Vendor::start();            // std::expected<unique_ptr<Vendor>, std::string>
//   auto quennet = (*vendor)->publish_app({.id = "quennet", .display_name = "Quennet",
//       .bundle_name = "Quennet", .version = "1.2.0",
//       .artifact = vendor_standin::BundleFolder{bundle_path}});
//   child environment: (*vendor)->environment()  ->  TRVN_HUB_MANIFEST_URL, SSL_CERT_FILE
//
// Any path can be given a fixed answer instead (status, body, headers, and how the body is
// delivered: all at once, chunked, in slow pieces, cut short, stalled for a while, or held until
// released). Every request is logged. The server thread stops, and every held, dripping or
// stalled answer is let go, when the Vendor is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "manifest/model.hpp"
#include "vendor_standin/authority.hpp"
#include "vendor_standin/minisign.hpp"

namespace vendor_standin {

// ---- how a body is delivered ----

// The whole body with its Content-Length.
struct AllAtOnce {};
// Chunked transfer encoding: no Content-Length, so the client learns no total.
struct Chunked {};
// Content-Length announced; then pieces of `piece_bytes`, one every `interval`.
struct Drip {
  std::size_t piece_bytes = 1024;
  std::chrono::milliseconds interval{50};
};
// Content-Length of the whole body announced, but only its first `sent_bytes` are sent before
// the connection is closed.
struct CutShort {
  std::size_t sent_bytes = 0;
};
// Content-Length of the whole body announced; its first `sent_bytes` are sent, then nothing for
// `pause` (or until the Vendor's end, which closes the connection), then the rest.
struct Stall {
  std::size_t sent_bytes = 0;
  std::chrono::milliseconds pause{0};
};
using Delivery = std::variant<AllAtOnce, Chunked, Drip, CutShort, Stall>;

// A fixed answer for one path.
struct Response {
  int status = 200;
  std::string body{};
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers{};
  Delivery delivery = AllAtOnce{};
  // Nothing is sent (not even the status line) until release(path) or the Vendor's end.
  bool held = false;
};

// One request as the server saw it.
struct LoggedRequest {
  std::string method{};
  std::string path{};  // decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers{};
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// ---- publishing ----

// An artifact made from a bundle folder (archive_bundle) ...
struct BundleFolder {
  std::filesystem::path path{};  // the ".app" folder
};
// ... or taken byte for byte (signed all the same), e.g. for bad-artifact cases.
struct RawBytes {
  std::string bytes{};
};
using ArtifactSource = std::variant<BundleFolder, RawBytes>;

struct AppRelease {
  std::string id{};
  std::string display_name{};
  std::string bundle_name{};  // without ".app": the artifact's file name and the catalogue's detection
  std::string version{};
  ArtifactSource artifact{};
  std::optional<std::string> bundle_id{};  // the catalogue's macOS identity, when given
  std::string description = "A sample application.";
  bool coming_soon = false;
  bool early_access = false;
  std::optional<std::string> notes{};
  std::string pub_date = "2026-01-15T12:00:00Z";
  SignatureForm signature_form = SignatureForm::Prehashed;
  std::optional<std::string> icon{};  // the catalogue's icon path, e.g. "/icons/quennet.svg"
  // The artifact's file name; "<bundle_name>.app.tar.gz" when empty. A release that comes as
  // another kind of installer names itself so (e.g. "Quennet.msi").
  std::string artifact_name{};
  // The catalogue's macOS migration strategy for this application, when it asks for one.
  std::optional<tervalune_solmere_hub::manifest::MigrationStrategy> migration_strategy{};
};

struct HubRelease {
  std::string version{};
  ArtifactSource artifact{};
  std::string artifact_name = "Tervalune Solmere Hub.app.tar.gz";
  std::optional<std::string> notes{};
  std::string pub_date = "2026-01-15T12:00:00Z";
  SignatureForm signature_form = SignatureForm::Prehashed;
};

// What a publication put on the server.
struct Published {
  std::string release_path{};    // the release document, e.g. "/software/quennet/updater/latest.json"
  std::string artifact_path{};   // e.g. "/software/quennet/releases/1.2.0/Quennet.app.tar.gz"
  std::string artifact{};        // the artifact's bytes
  std::string signature_file{};  // the minisign signature file's text for them
  std::string release_document{};
};

class Vendor {
 public:
  // Where the catalogue and the hub's own release document are served.
  static constexpr std::string_view kCataloguePath = "/catalogue.json";
  static constexpr std::string_view kHubReleasePath = "/software/solmere-hub/updater/latest.json";

  // A running server with an empty catalogue ({"apps":[]}) and a fresh signing key. Makes the
  // process authority on first use (and so trusts it in this process).
  static std::expected<std::unique_ptr<Vendor>, std::string> start();
  // The same with a given authority's localhost certificate and a given key, e.g. ones kept
  // from an earlier run; this process's trust is left as it is.
  static std::expected<std::unique_ptr<Vendor>, std::string> start(const Authority& authority, SigningKey key);
  ~Vendor();
  Vendor(const Vendor&) = delete;
  Vendor& operator=(const Vendor&) = delete;

  int port() const;
  // "https://localhost:<port><path>", the path percent-encoded where needed.
  std::string url(std::string_view path) const;
  // For a child process: TRVN_HUB_MANIFEST_URL (the catalogue) and SSL_CERT_FILE (the CA).
  std::map<std::string, std::string> environment() const;
  const SigningKey& signing_key() const;
  const std::filesystem::path& ca_certificate() const;

  // Signs the artifact, serves it and a release document for this build's platform key
  // (host::build_target(): "<release_os>-<arch>") at /software/<id>/updater/latest.json, and
  // adds (or replaces, by id) the catalogue entry pointing at them with this vendor's key. The
  // catalogue is served anew, replacing a fixed answer given to its path.
  std::expected<Published, std::string> publish_app(const AppRelease& release);
  // The same for the hub's own release document (kHubReleasePath); no catalogue entry.
  std::expected<Published, std::string> publish_hub(const HubRelease& release);
  // The catalogue as it is served now.
  tervalune_solmere_hub::manifest::AppManifest catalogue() const;

  // Replaces what `path` answers (a published document or artifact included). An answer that is
  // not held lets requests still held on that path go on with it.
  void set_response(std::string_view path, Response response);
  // Lets every held request of `path` go on, and answers later ones without holding.
  void release(std::string_view path);

  // The requests of `path` so far, in arrival order; every request, when `path` is empty.
  std::vector<LoggedRequest> requests(std::string_view path = {}) const;
  std::size_t request_count(std::string_view path) const;
  // Waits until `path` has had at least `count` requests; false when `timeout` ran out first.
  bool wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const;

  // The platform key of this build, as release documents name it.
  static std::string platform_key();

 private:
  struct State;
  Vendor();
  std::unique_ptr<State> state_;
};

}  // namespace vendor_standin
