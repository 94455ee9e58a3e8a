// Pieces of the self-update facility shared between its source files, and open to its tests.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/updater.hpp"

namespace http {
struct RequestLimits;
}

namespace framework::updater::detail {

// What {{bundle_type}} becomes while the running program does not know its bundle type.
inline constexpr std::string_view kUnknownBundleType = "unknown";

// The values an endpoint's placeholders are filled with.
struct PlaceholderValues {
  std::string current_version;
  std::string target;
  std::string arch;
  std::string bundle_type;
};
PlaceholderValues placeholder_values(const semver::Version& current, const Platform& platform);

// The endpoint text with {{name}} and %7B%7Bname%7D%7D replaced by their values.
std::string fill_placeholders(std::string_view endpoint, const PlaceholderValues& values);

// The HTTPS client's limits for one request.
http::RequestLimits request_limits(const TimeLimits& limits, std::uint64_t max_body_bytes);

// Nothing when `url` parses as an absolute https URL naming a host; else why not.
std::optional<std::string> why_not_https(const std::string& url);

// The platform keys a release document is searched for, most specific first.
std::vector<std::string> platform_keys(const Platform& platform);

// RFC 3339 date-time text ("2024-05-01T12:30:00.5+02:00"); nothing when it is not one.
std::optional<PublicationDate> parse_rfc3339(std::string_view text);

// Reads a release document's text into the release it offers this platform. `source` names
// the document in error texts (its URL).
std::expected<Release, Error> read_release_document(std::string_view text, const Platform& platform,
                                                    std::string_view source);

// A minisign check fed piece by piece while a download arrives. The key and the signature
// are read up front, and for a prehashed signature every piece goes into the BLAKE2b-512
// digest as it is added, so the check after the last piece needs no second pass over a body
// of hundreds of megabytes. A legacy signature signs the bytes themselves: it is checked over
// the whole body at the end. Every verdict, bad key and signature text included, comes from
// finish(), with the same texts and in the same order as verify_signature().
class SignatureCheck {
 public:
  SignatureCheck(std::string_view pubkey_base64, std::string_view signature_base64);
  ~SignatureCheck();
  SignatureCheck(SignatureCheck&&) noexcept;
  SignatureCheck& operator=(SignatureCheck&&) noexcept;

  void add(std::span<const std::uint8_t> piece);
  // `whole` is every piece added, in order. Called once.
  std::expected<void, Error> finish(std::span<const std::uint8_t> whole);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace framework::updater::detail
