#include "vendor_standin/vendor.hpp"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <strings.h>
#include <thread>

#include "documents.hpp"
#include "host/host.hpp"
#include "vendor_standin/artifact.hpp"
#include "vendor_standin/authority.hpp"

namespace vendor_standin {
namespace {

namespace manifest = tervalune_solmere_hub::manifest;

// Pieces of a chunked body: small enough that a client sees several of them.
constexpr std::size_t kChunkBytes = 16 * 1024;

// Whole seconds since the epoch on the system clock, as decimal text, placed in the signature's
// comment.
std::string seconds_now() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The '/' is kept as well, so a path's separators survive encoding.
bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// Each byte outside the unreserved set becomes %XY in uppercase hex; e.g. "/a b" becomes "/a%20b".
std::string percent_encoded(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    if (is_unreserved(c)) {
      out += c;
      continue;
    }
    // Cast to unsigned so a byte above 0x7F yields high nibble 8..15 instead of a negative index;
    // e.g. 0xC3 gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

// Raw bytes are returned as given; otherwise the source is a bundle folder packed by
// archive_bundle, whose error passes through unchanged.
std::expected<std::string, std::string> artifact_bytes(const ArtifactSource& source) {
  if (const auto* raw = std::get_if<RawBytes>(&source)) return raw->bytes;
  return archive_bundle(std::get<BundleFolder>(source).path);
}

Response json_response(std::string body) { return Response{.body = std::move(body), .content_type = "application/json"}; }

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Sizes are compared first so that strncasecmp covers the whole name; the first match wins.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

// Shared between the server thread's handlers and the Vendor's public methods; every field from
// mutex on is touched only with mutex held.
struct Vendor::State {
  Authority authority;
  std::optional<SigningKey> key;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  // Signalled when a request is logged, a path is released, or the Vendor stops.
  mutable std::condition_variable changed;
  // Shared, so that a request takes its answer without copying the body.
  std::map<std::string, std::shared_ptr<const Response>, std::less<>> responses;
  // Requests to these paths block in handle until the path is released or given a response that is
  // not held.
  std::set<std::string, std::less<>> held_paths;
  // Every request in arrival order, kept for the Vendor's lifetime.
  std::vector<LoggedRequest> log;
  manifest::AppManifest catalogue;
  bool stopping = false;

  // Waits `interval`; false when the Vendor stops meanwhile.
  bool pause(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex);
    // The predicate is true only once stopping is set, so the negation yields true when the whole
    // interval passed and false when a stop cut it short; other notifications just re-check the
    // predicate.
    return !changed.wait_for(lock, interval, [this] { return stopping; });
  }

  void handle(const httplib::Request& request, httplib::Response& reply);
  void deliver(std::shared_ptr<const Response> answer, httplib::Response& reply);
  // Called with the mutex held.
  void put(std::string_view path, Response response);
  void serve_catalogue();
};

// Logs the request, waits while its path is held, then delivers the matching response, or a 404 or
// 503.
void Vendor::State::handle(const httplib::Request& request, httplib::Response& reply) {
  std::shared_ptr<const Response> answer;
  {
    std::unique_lock lock(mutex);
    LoggedRequest logged{request.method, request.path, {}};
    for (const auto& [name, value] : request.headers) logged.headers.emplace_back(name, value);
    log.push_back(std::move(logged));
    // Wakes wait_for_requests so it can re-count.
    changed.notify_all();

    // put and release notify when a hold ends; the destructor notifies after setting stopping.
    changed.wait(lock, [&] { return stopping || !held_paths.contains(request.path); });
    const auto it = responses.find(request.path);
    // Checked after the wait, so a request freed by shutdown gets 503 rather than its response.
    if (stopping) {
      reply.status = 503;
      reply.set_content("the vendor stand-in is stopping", "text/plain");
      return;
    }
    if (it == responses.end()) {
      reply.status = 404;
      reply.set_content("not found", "text/plain");
      return;
    }
    // Copying the shared pointer keeps this response alive even if put replaces the entry before
    // delivery finishes.
    answer = it->second;
  }
  deliver(std::move(answer), reply);
}

// Sets status and headers, then picks how the body is written from answer's delivery variant.
void Vendor::State::deliver(std::shared_ptr<const Response> answer, httplib::Response& reply) {
  reply.status = answer->status;
  for (const auto& [name, value] : answer->headers) reply.set_header(name, value);
  // The content providers run after this returns; they keep the answer alive.
  const std::shared_ptr<const std::string> body(answer, &answer->body);
  std::visit(
      [&](const auto& delivery) {
        using D = std::decay_t<decltype(delivery)>;
        if constexpr (std::is_same_v<D, AllAtOnce>) {
          // Only an empty 204 is left without content; any other status or any non-empty body is
          // sent whole.
          if (!body->empty() || answer->status != 204) reply.set_content(*body, answer->content_type);
        } else if constexpr (std::is_same_v<D, Chunked>) {
          // Each call writes at most 16 KiB from offset; e.g. a 40 KiB body goes as 16, 16 and 8
          // KiB, then done() once offset reaches the size.
          reply.set_chunked_content_provider(answer->content_type, [body](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size()) {
              sink.done();
              return true;
            }
            return sink.write(body->data() + offset, std::min(kChunkBytes, body->size() - offset));
          });
        } else if constexpr (std::is_same_v<D, Drip>) {
          const Drip drip = delivery;
          reply.set_content_provider(
              body->size(), answer->content_type,
              [this, body, drip](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // The first piece goes at once and each later one waits drip.interval; a stop
                // during the wait ends the connection.
                if (offset > 0 && !pause(drip.interval)) return false;
                // piece_bytes of 0 is treated as 1 so the body still advances; e.g. 10 bytes with
                // piece_bytes 4 go as 4, 4 and 2.
                return sink.write(body->data() + offset, std::min({std::max<std::size_t>(drip.piece_bytes, 1), length}));
              });
        } else if constexpr (std::is_same_v<D, Stall>) {
          const Stall stall = delivery;
          reply.set_content_provider(
              body->size(), answer->content_type,
              [this, body, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // Clamped, so a sent_bytes past the end sends the whole body without pausing.
                const std::size_t sent = std::min(stall.sent_bytes, body->size());
                // Writes are capped so that one of them ends exactly at sent.
                if (offset < sent) return sink.write(body->data() + offset, std::min(length, sent - offset));
                // Returning false closes the connection.
                if (offset == sent && !pause(stall.pause)) return false;
                return sink.write(body->data() + offset, length);
              });
        } else {
          // The declared length is the full size but only the first sent bytes are written, so the
          // client receives a truncated body.
          const std::size_t sent = std::min(delivery.sent_bytes, body->size());
          reply.set_content_provider(body->size(), answer->content_type,
                                     [body, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                       // Returning false closes the connection.
                                       if (offset >= sent) return false;
                                       return sink.write(body->data() + offset, std::min(length, sent - offset));
                                     });
        }
      },
      answer->delivery);
}

// A held response marks its path held; a response that is not held clears any hold and wakes the
// blocked handlers, which then find this new entry.
void Vendor::State::put(std::string_view path, Response response) {
  if (response.held) {
    held_paths.emplace(path);
  } else if (const auto it = held_paths.find(path); it != held_paths.end()) {
    held_paths.erase(it);
    changed.notify_all();
  }
  responses.insert_or_assign(std::string(path), std::make_shared<const Response>(std::move(response)));
}

void Vendor::State::serve_catalogue() {
  // Re-renders the catalogue JSON; called after every change to catalogue so the served document
  // matches it.
  put(kCataloguePath, json_response(documents::catalogue(catalogue)));
}

// ---- Vendor ----

Vendor::Vendor() : state_(std::make_unique<State>()) {}

// Uses the process-wide authority and a freshly generated key; either failure is returned as its
// message.
std::expected<std::unique_ptr<Vendor>, std::string> Vendor::start() {
  auto authority = process_authority();
  if (!authority) return std::unexpected(authority.error());
  auto key = SigningKey::generate();
  if (!key) return std::unexpected(key.error());
  return start(authority->get(), std::move(*key));
}

std::expected<std::unique_ptr<Vendor>, std::string> Vendor::start(const Authority& authority, SigningKey key) {
  std::unique_ptr<Vendor> vendor(new Vendor());
  State& state = *vendor->state_;
  state.authority = authority;
  state.key = std::move(key);
  // The server reads the certificate and key from the paths now stored in state.
  state.server = std::make_unique<httplib::SSLServer>(state.authority.leaf_certificate.c_str(),
                                                      state.authority.leaf_key.c_str());
  if (!state.server->is_valid()) return std::unexpected("the vendor's HTTPS server could not load its certificate");
  // Each piece of a drip leaves when it is written, not when the previous one is acknowledged.
  state.server->set_tcp_nodelay(true);
  // Captures state by reference; this holds because the destructor joins the server thread before
  // State is destroyed.
  state.server->Get(".*", [&state](const httplib::Request& request, httplib::Response& reply) {
    state.handle(request, reply);
  });
  {
    std::lock_guard lock(state.mutex);
    // The catalogue is served from the start, before any app is published.
    state.serve_catalogue();
  }
  // The operating system picks a free port; only loopback is bound.
  state.port = state.server->bind_to_any_port("127.0.0.1");
  if (state.port <= 0) return std::unexpected("the vendor's HTTPS server could not bind to 127.0.0.1");
  // listen_after_bind blocks this thread until stop() is called.
  state.thread = std::thread([&state] { state.server->listen_after_bind(); });
  // stop() only reaches a server that is already running.
  while (!state.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return vendor;
}

// stopping is set under the lock before notifying, so blocked handlers and drip or stall pauses
// all wake and give up before the server stops. The thread is joinable only if start got that far.
Vendor::~Vendor() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  if (state_->thread.joinable()) {
    state_->server->stop();
    state_->thread.join();
  }
}

int Vendor::port() const { return state_->port; }

std::string Vendor::url(std::string_view path) const {
  return "https://localhost:" + std::to_string(state_->port) + percent_encoded(path);
}

std::map<std::string, std::string> Vendor::environment() const {
  // Points a client at this catalogue and at the CA certificate it must accept.
  return {{"TRVN_HUB_MANIFEST_URL", url(kCataloguePath)}, {"SSL_CERT_FILE", state_->authority.ca_certificate.string()}};
}

// The key is set in start, so every Vendor that start returns has one.
const SigningKey& Vendor::signing_key() const { return *state_->key; }

const std::filesystem::path& Vendor::ca_certificate() const { return state_->authority.ca_certificate; }

std::string Vendor::platform_key() {
  const host::Target target = host::build_target();
  // Release OS and architecture joined by a hyphen, used as the platform key in release documents.
  return std::string(target.release_os) + "-" + std::string(target.arch);
}


std::expected<Published, std::string> Vendor::publish_app(const AppRelease& release) {
  auto artifact = artifact_bytes(release.artifact);
  if (!artifact) return std::unexpected(artifact.error());
  // With no artifact_name, bundle "Foo" gives "Foo.app.tar.gz".
  const std::string file_name = release.artifact_name.empty() ? release.bundle_name + ".app.tar.gz" : release.artifact_name;
  Published published{.release_path = "/software/" + release.id + "/updater/latest.json",
                      .artifact_path = "/software/" + release.id + "/releases/" + release.version + "/" + file_name,
                      .artifact = std::move(*artifact)};
  // Signs the artifact bytes; the comment holds the time and the file name, separated by a tab.
  published.signature_file = signing_key().sign(published.artifact, release.signature_form,
                                                "timestamp:" + seconds_now() + "\tfile:" + file_name);
  published.release_document = documents::release({release.version, release.notes, release.pub_date, platform_key(),
                                                   url(published.artifact_path), published.signature_file});

  manifest::AppEntry entry;
  entry.id = release.id;
  entry.display_name = release.display_name;
  entry.description = release.description;
  entry.updater_latest_json_url = url(published.release_path);
  entry.updater_pubkey = signing_key().public_key_base64();
  entry.icon = release.icon;
  entry.coming_soon = release.coming_soon;
  entry.early_access = release.early_access;
  // Detection by bundle name is always set; installation only with a migration strategy, and the
  // identity block only with a bundle id.
  entry.detection.emplace().macos = release.bundle_name;
  if (release.migration_strategy) entry.installation.emplace().macos.emplace().migration_strategy = release.migration_strategy;
  if (release.bundle_id) {
    auto& identity = entry.detection->macos_identity.emplace();
    identity.bundle_id = release.bundle_id;
    identity.bundle_name = release.bundle_name;
  }

  // The lock is taken only after archiving and signing, so those slow steps never block request
  // handlers.
  std::lock_guard lock(state_->mutex);
  state_->put(published.artifact_path, Response{.body = published.artifact});
  state_->put(published.release_path, json_response(published.release_document));
  auto& apps = state_->catalogue.apps;
  // An existing entry with the same id is replaced in place, keeping one entry per id and the
  // catalogue's order.
  const auto same_id = std::find_if(apps.begin(), apps.end(), [&](const auto& app) { return app.id == release.id; });
  if (same_id != apps.end()) {
    *same_id = std::move(entry);
  } else {
    apps.push_back(std::move(entry));
  }
  state_->serve_catalogue();
  return published;
}

// Like publish_app, but it uses a fixed release path and leaves the catalogue unchanged.
std::expected<Published, std::string> Vendor::publish_hub(const HubRelease& release) {
  auto artifact = artifact_bytes(release.artifact);
  if (!artifact) return std::unexpected(artifact.error());
  Published published{.release_path = std::string(kHubReleasePath),
                      .artifact_path = "/software/solmere-hub/releases/" + release.version + "/" + release.artifact_name,
                      .artifact = std::move(*artifact)};
  published.signature_file = signing_key().sign(published.artifact, release.signature_form,
                                                "timestamp:" + seconds_now() + "\tfile:" + release.artifact_name);
  published.release_document = documents::release({release.version, release.notes, release.pub_date, platform_key(),
                                                   url(published.artifact_path), published.signature_file});
  std::lock_guard lock(state_->mutex);
  state_->put(published.artifact_path, Response{.body = published.artifact});
  state_->put(published.release_path, json_response(published.release_document));
  return published;
}

manifest::AppManifest Vendor::catalogue() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so later publishes do not change what the caller holds.
  return state_->catalogue;
}

void Vendor::set_response(std::string_view path, Response response) {
  std::lock_guard lock(state_->mutex);
  state_->put(path, std::move(response));
}

void Vendor::release(std::string_view path) {
  std::lock_guard lock(state_->mutex);
  // Ends the hold but keeps the stored response; a path that was never held is ignored.
  if (const auto it = state_->held_paths.find(path); it != state_->held_paths.end()) state_->held_paths.erase(it);
  // Notifies even when nothing was held; waiting handlers just re-check their predicate.
  state_->changed.notify_all();
}

std::vector<LoggedRequest> Vendor::requests(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<LoggedRequest> matching;
  for (const auto& request : state_->log) {
    // An empty path returns every logged request; results are copies.
    if (path.empty() || request.path == path) matching.push_back(request);
  }
  return matching;
}

std::size_t Vendor::request_count(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  // Counts exact path matches only, so an empty path counts requests whose path is empty, unlike
  // requests().
  return static_cast<std::size_t>(
      std::count_if(state_->log.begin(), state_->log.end(), [&](const auto& request) { return request.path == path; }));
}

bool Vendor::wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // True as soon as count matching requests are logged, at once when count is 0; false on timeout.
  // handle notifies after each request it logs.
  return state_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(state_->log.begin(), state_->log.end(),
                                                  [&](const auto& request) { return request.path == path; })) >= count;
  });
}

}  // namespace vendor_standin
