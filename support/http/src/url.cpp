#include "http/url.hpp"

#include <memory>

#include <curl/curl.h>

namespace http {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL; empty when the URL has none.
std::string part_of(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string value(text);
  curl_free(text);
  return value;
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
  CurlUrl parsed(curl_url());
  if (!parsed) return std::unexpected(std::string("out of memory"));
  const std::string owned(text);
  // Any scheme is parsed; whether it may be fetched is the caller's decision.
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  Url url;
  url.text_ = part_of(parsed.get(), CURLUPART_URL);
  url.scheme_ = part_of(parsed.get(), CURLUPART_SCHEME);
  url.host_ = part_of(parsed.get(), CURLUPART_HOST);
  url.path_ = part_of(parsed.get(), CURLUPART_PATH);
  return url;
}

std::string Url::last_path_segment() const {
  const auto slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

}  // namespace http
