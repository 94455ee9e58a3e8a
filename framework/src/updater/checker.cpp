// The release check: settings, the checker's builder, and asking the endpoints in turn.
#include <fmt/format.h>
#include <http/client.hpp>

#include "framework/app.hpp"
#include "internal.hpp"

namespace framework::updater {
namespace {

// Every settings failure has Kind::Settings and one prefix: settings_error("there is no endpoint")
// reads 'the "updater" settings cannot be used: there is no endpoint'.
Error settings_error(std::string why) {
  return Error{Error::Kind::Settings, "the \"updater\" settings cannot be used: " + std::move(why)};
}

// A missing key gives an empty list rather than an error, and build() is what rejects it. The
// first entry that is not a string fails the whole read instead of being skipped.
std::expected<std::vector<std::string>, Error> endpoints_of(const nlohmann::json& settings) {
  std::vector<std::string> endpoints;
  const auto found = settings.find("endpoints");
  if (found == settings.end()) return endpoints;
  if (!found->is_array()) return std::unexpected(settings_error("\"endpoints\" is not an array"));
  for (const auto& endpoint : *found) {
    if (!endpoint.is_string()) return std::unexpected(settings_error("an endpoint is not a string"));
    endpoints.push_back(endpoint.get<std::string>());
  }
  return endpoints;
}

// Follows the same rules as endpoints_of: an absent key means no headers, and the first value that
// is not a string fails the read, naming its header.
std::expected<std::vector<Header>, Error> headers_of(const nlohmann::json& settings) {
  std::vector<Header> headers;
  const auto found = settings.find("headers");
  if (found == settings.end()) return headers;
  if (!found->is_object()) return std::unexpected(settings_error("\"headers\" is not an object"));
  for (const auto& [name, value] : found->items()) {
    if (!value.is_string()) return std::unexpected(settings_error("header \"" + name + "\" is not a string"));
    headers.emplace_back(name, value.get<std::string>());
  }
  return headers;
}

// Each endpoint as it will be fetched must be an https URL.
std::expected<void, Error> check_endpoints(const std::vector<std::string>& endpoints,
                                           const detail::PlaceholderValues& values) {
  for (const auto& endpoint : endpoints) {
    // The https test runs on the URL after the version and platform are filled in, so a
    // placeholder that expands into another scheme fails too. The message names the unfilled
    // template.
    if (const auto why = detail::why_not_https(detail::fill_placeholders(endpoint, values))) {
      return std::unexpected(
          Error{Error::Kind::InvalidEndpoint, fmt::format("the endpoint {} cannot be used: {}", endpoint, *why)});
    }
  }
  return {};
}

// A remote version that does not parse as semver is never newer, so check() reports no update
// instead of an error.
bool default_comparator(const semver::Version& current, const Release& remote) {
  const auto remote_version = semver::parse(remote.version);
  return remote_version && *remote_version > current;
}

bool is_success(long status) { return status >= 200 && status <= 299; }
// check() tests for 204 before the success range: it means no update and ends the search without
// trying later endpoints.
constexpr long kNoContent = 204;

// Both kinds are Network. Only an oversized body gets its own message, which names the cap.
Error fetch_error(const http::Error& error, const std::string& url) {
  if (error.kind == http::Error::Kind::BodyTooLarge) {
    return Error{Error::Kind::Network, fmt::format("the release document from {} is larger than {} bytes", url,
                                                   kMaxReleaseDocumentBytes)};
  }
  return Error{Error::Kind::Network, "could not fetch the release document: " + error.message};
}

}  // namespace

namespace detail {

// The body cap is the caller's: kMaxReleaseDocumentBytes for the check and kMaxArtifactBytes for a
// download.
http::RequestLimits request_limits(const TimeLimits& limits, std::uint64_t max_body_bytes) {
  return http::RequestLimits{.timeout = limits.whole,
                             .connect_timeout = limits.connect,
                             .speed_floor = {.bytes_per_second = limits.floor.bytes_per_second,
                                             .period = limits.floor.period},
                             .max_body_bytes = max_body_bytes};
}

}  // namespace detail

// Each key is optional, but a present key of the wrong type fails the read. The keys are checked
// in the order endpoints, pubkey, headers, so only the first problem is reported.
std::expected<Settings, Error> Settings::from_config(const Config& config) {
  const auto found = config.plugins.find("updater");
  if (found == config.plugins.end()) return std::unexpected(settings_error("the application has none"));
  const nlohmann::json& settings = *found;
  if (!settings.is_object()) return std::unexpected(settings_error("they are not an object"));

  Settings read;
  auto endpoints = endpoints_of(settings);
  if (!endpoints) return std::unexpected(std::move(endpoints).error());
  read.endpoints = std::move(*endpoints);
  if (const auto pubkey = settings.find("pubkey"); pubkey != settings.end()) {
    if (!pubkey->is_string()) return std::unexpected(settings_error("\"pubkey\" is not a string"));
    read.pubkey = pubkey->get<std::string>();
  }
  auto headers = headers_of(settings);
  if (!headers) return std::unexpected(std::move(headers).error());
  read.headers = std::move(*headers);
  return read;
}

CheckerBuilder::CheckerBuilder(Settings settings, semver::Version current_version, Platform platform)
    : settings_(std::move(settings)),
      current_version_(std::move(current_version)),
      platform_(std::move(platform)),
      comparator_(default_comparator) {}

std::expected<CheckerBuilder, Error> CheckerBuilder::for_app(const AppHandle& app) {
  auto settings = Settings::from_config(app.config());
  if (!settings) return std::unexpected(std::move(settings).error());
  return CheckerBuilder(std::move(*settings), app.package_info().version);
}

// Validation comes before the assignment, so a rejected list leaves the earlier endpoints in
// place.
std::expected<void, Error> CheckerBuilder::set_endpoints(std::vector<std::string> endpoints) {
  auto checked = check_endpoints(endpoints, detail::placeholder_values(current_version_, platform_));
  if (!checked) return checked;
  settings_.endpoints = std::move(endpoints);
  return {};
}

void CheckerBuilder::set_pubkey(std::string pubkey) { settings_.pubkey = std::move(pubkey); }

// An empty comparator restores the default instead of being stored, so check() can always call
// comparator_.
void CheckerBuilder::set_version_comparator(VersionComparator comparator) {
  comparator_ = comparator ? std::move(comparator) : VersionComparator(default_comparator);
}

// A single set of limits covers both the check and the artifact download that each release
// carries.
void CheckerBuilder::set_time_limits(TimeLimits limits) {
  check_limits_ = limits;
  download_limits_ = limits;
}

// from_config does not validate endpoints, so they are checked here. The builder is consumed, and
// its fields are moved into the checker.
std::expected<Checker, Error> CheckerBuilder::build() && {
  if (settings_.endpoints.empty()) return std::unexpected(settings_error("there is no endpoint"));
  auto checked = check_endpoints(settings_.endpoints, detail::placeholder_values(current_version_, platform_));
  if (!checked) return std::unexpected(std::move(checked).error());

  Checker checker;
  checker.endpoints_ = std::move(settings_.endpoints);
  checker.pubkey_ = std::move(settings_.pubkey);
  checker.headers_ = std::move(settings_.headers);
  checker.current_version_ = std::move(current_version_);
  checker.platform_ = std::move(platform_);
  checker.comparator_ = std::move(comparator_);
  checker.check_limits_ = check_limits_;
  checker.download_limits_ = download_limits_;
  return checker;
}

// Tries the endpoints in order and stops at the first useful answer: a 204, a release that is not
// newer, or a newer release. A transport error, a non-2xx status or an unreadable document moves
// on and keeps only the latest error. For example, if A times out and B answers 500, B's status
// error is returned.
std::expected<std::optional<Release>, Error> Checker::check() const {
  const detail::PlaceholderValues values = detail::placeholder_values(current_version_, platform_);
  const http::RequestLimits limits = detail::request_limits(check_limits_, kMaxReleaseDocumentBytes);
  // This error is returned as it stands only when there is no endpoint to try.
  Error last_error{Error::Kind::Settings, "there is no endpoint"};

  for (const auto& endpoint : endpoints_) {
    const std::string url = detail::fill_placeholders(endpoint, values);
    std::string body;
    const http::BodyReceiver collect = [&body](std::string_view piece, const http::Progress&) {
      body.append(piece);
      return http::Flow::Continue;
    };
    auto completed = http::get_streamed(url, limits, collect, headers_);
    if (!completed) {
      last_error = fetch_error(completed.error(), url);
      continue;
    }
    if (completed->status == kNoContent) return std::nullopt;
    if (!is_success(completed->status)) {
      last_error = Error{Error::Kind::Network, fmt::format("could not fetch the release document: status {} for url ({})",
                                                           completed->status, url)};
      continue;
    }
    auto release = detail::read_release_document(body, platform_, url);
    if (!release) {
      last_error = std::move(release).error();
      continue;
    }
    // The release carries the checker's key, headers and download limits, so download() fetches
    // the artifact under the same settings.
    release->pubkey = pubkey_;
    release->headers = headers_;
    release->limits = download_limits_;
    // A false result from the comparator means the release is not wanted, which is reported as no
    // update.
    if (!comparator_(current_version_, *release)) return std::nullopt;
    return std::move(*release);
  }
  return std::unexpected(std::move(last_error));
}

}  // namespace framework::updater
