// Endpoint texts: placeholders, URL checks and the platform keys of a release document.
#include <fmt/format.h>
#include <host/host.hpp>
#include <http/url.hpp>

#include "internal.hpp"

namespace framework::updater {

// The bundle type is left empty, so placeholder_values fills {{bundle_type}} with
// kUnknownBundleType and platform_keys yields only the os-arch key.
Platform Platform::of_build() {
  const host::Target target = host::build_target();
  return Platform{std::string(target.release_os), std::string(target.arch), std::nullopt};
}

namespace detail {
namespace {

// The next search starts just after the inserted value, so a value that itself holds `from` is not
// searched again and the loop ends. For example, replacing "{{arch}}" with "x" in
// "a/{{arch}}/{{arch}}" gives "a/x/x".
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void fill_one(std::string& text, std::string_view name, std::string_view value) {
  // Doubled braces escape themselves in the format, so for "arch" the first pattern is "{{arch}}"
  // and the second is its percent-encoded form "%7B%7Barch%7D%7D".
  replace_all(text, fmt::format("{{{{{}}}}}", name), value);
  replace_all(text, fmt::format("%7B%7B{}%7D%7D", name), value);
}

}  // namespace

PlaceholderValues placeholder_values(const semver::Version& current, const Platform& platform) {
  return PlaceholderValues{current.to_string(), platform.os, platform.arch,
                           platform.bundle_type.value_or(std::string(kUnknownBundleType))};
}

std::string fill_placeholders(std::string_view endpoint, const PlaceholderValues& values) {
  std::string filled(endpoint);
  fill_one(filled, "current_version", values.current_version);
  fill_one(filled, "target", values.target);
  fill_one(filled, "arch", values.arch);
  fill_one(filled, "bundle_type", values.bundle_type);
  return filled;
}

std::optional<std::string> why_not_https(const std::string& url) {
  // Only schemes the client can fetch parse, as with the client itself.
  auto parsed = http::Url::parse(url, http::Url::Schemes::Fetchable);
  if (!parsed) return fmt::format("it is not a URL ({})", parsed.error());
  // A URL that parses with another fetchable scheme, or with none, is refused, and the scheme is
  // named in the text.
  if (parsed->scheme() != "https") {
    return fmt::format("its scheme is {}, and only https is allowed",
                       parsed->scheme().empty() ? std::string("missing") : parsed->scheme());
  }
  if (parsed->host().empty()) return "it names no host";
  return std::nullopt;
}

std::vector<std::string> platform_keys(const Platform& platform) {
  const std::string base = platform.os + "-" + platform.arch;
  // The most specific key comes first. With os "linux", arch "x86_64" and bundle "deb" this gives
  // "linux-x86_64-deb", then "linux-x86_64".
  if (platform.bundle_type) return {base + "-" + *platform.bundle_type, base};
  return {base};
}

}  // namespace detail
}  // namespace framework::updater
