// Endpoint texts: placeholders, URL checks and the platform keys of a release document.
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <host/host.hpp>

#include "internal.hpp"

namespace framework::updater {

Platform Platform::of_build() {
  const host::Target target = host::build_target();
  return Platform{std::string(target.release_os), std::string(target.arch), std::nullopt};
}

namespace detail {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

CurlText url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return CurlText(nullptr);
  return CurlText(text);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void fill_one(std::string& text, std::string_view name, std::string_view value) {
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
  CurlUrl parsed(curl_url());
  if (!parsed) return "out of memory";
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return fmt::format("it is not a URL ({})", curl_url_strerror(rc));
  }
  const CurlText scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (!scheme || curl_strequal(scheme.get(), "https") == 0) {
    return fmt::format("its scheme is {}, and only https is allowed", scheme ? scheme.get() : "missing");
  }
  const CurlText host = url_part(parsed.get(), CURLUPART_HOST);
  if (!host || *host.get() == '\0') return "it names no host";
  return std::nullopt;
}

std::vector<std::string> platform_keys(const Platform& platform) {
  const std::string base = platform.os + "-" + platform.arch;
  if (platform.bundle_type) return {base + "-" + *platform.bundle_type, base};
  return {base};
}

}  // namespace detail
}  // namespace framework::updater
